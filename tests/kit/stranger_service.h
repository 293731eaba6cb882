#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/agent_process.h"

namespace zavivede::testing {

// A listener on 127.0.0.1 that another user of the machine runs: the
// helper stranger_service, started as nobody (uid 65534) through setpriv.
// It says what reaches it: each connection it took, each read of bytes, each
// close by the other side.
class StrangerService {
 public:
  // Why a stranger's service cannot be started here (starting one as
  // another user takes root and setpriv); nothing when it can.
  static std::optional<std::string> unavailable();

  // port 0: a free one. `accepting` false: it never takes a connection from
  // its queue. Throws when it does not listen.
  explicit StrangerService(uint16_t port = 0, bool accepting = true);

  static constexpr uid_t kUid = 65534;

  uint16_t port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What it said, one line per event ("accepted", "received N", "closed").
  std::string said() const;
  bool waitFor(std::string_view text) const { return process_->waitForOut(text); }
  // Whether any byte ever reached it.
  bool received() const { return said().find("received ") != std::string::npos; }

 private:
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace zavivede::testing
