#pragma once

#include <memory>
#include <string>

#include "platform/session_bus.h"
#include "support/agent_process.h"

namespace zavivede::testing {

// A session bus of the test's own: dbus-daemon on the socket "bus" in a
// temporary folder, so that the folder can also stand as XDG_RUNTIME_DIR, and
// ended with its owner. Its configuration names no service folder, so it
// starts nothing on demand: what a program asks of a service that is not
// there fails at once, and nothing it started outlives the bus. Its limits
// are dbus-daemon's own: 32 MB a message, which a desktop's session bus
// raises.
class PrivateBus {
 public:
  // `limits`: extra <limit> lines for the configuration.
  explicit PrivateBus(const std::string& limits = "");

  std::string address() const { return "unix:path=" + socketPath(); }
  std::string socketPath() const { return dir_.path() + "/bus"; }
  const std::string& runtimeDir() const { return dir_.path(); }

  // Ends the daemon as the end of a session does, and waits until it is gone.
  void stop();

  // A fresh client connection to this bus.
  platform::Bus connect() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace zavivede::testing
