#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/identity/nss_identity_store.h"
#include "platform/identity/store_process.h"
#include "platform/identity/store_protocol.h"

// One running helper of the user's store as the agent talks to it: calls
// over the socket pair, each answered in turn, and the helper's end.
namespace zavivede::platform {

// A module the helper said a call was running.
struct ModuleAtWork {
  RegisteredModule module;
  ModuleStep step = ModuleStep::loading;
};

// How a helper ended, for the calls it failed and for the log.
struct HelperEnd {
  // "signal: Segmentation fault", "it did not answer for 10000 ms", ...
  std::string how;
  // Ended by the agent that no longer needed it (quit): nobody's fault.
  bool quit = false;
  // The modules that were running when it ended: those of the calls in
  // flight, or only the one of the call that waited too long.
  std::vector<ModuleAtWork> running;
};

// The sentence a failed call gives, and the log line of the end.
std::string describeEnd(const HelperEnd& end);

// Safe for concurrent calls: they go out one after the other and their
// answers come back as the helper gives them. The channel has no thread of
// its own: one of the calls that wait reads the helper's frames for all of
// them, and hands the reading on when its own answer is in, so that a lone
// call reads its answer itself, with no other thread to wake.
//
// The helper is a stranger: a frame of the wrong kind, for a call that does
// not wait, past a bound, or one that does not read as its kind must, ends
// it. So does a call that hears nothing from the helper for a whole step:
// the helper speaks at every step of its work (a module loaded, a token
// listed, an identity sent, a signature made), so a step of silence is a
// module that hangs. An ended helper is killed and reaped, and every call
// in flight fails.
class StoreChannel {
 public:
  StoreChannel(StartedHelper helper, std::chrono::milliseconds step, uint64_t instance);
  ~StoreChannel();
  StoreChannel(const StoreChannel&) = delete;
  StoreChannel& operator=(const StoreChannel&) = delete;

  // Which helper of its store this is, counting from 1.
  uint64_t instance() const { return instance_; }
  pid_t pid() const { return pid_; }

  // Sends the request and gives the frames that answer it, the last one
  // ending it (failed, or its kind's answer). Fails when the helper ended
  // before the answer was all there, saying how.
  Result<std::vector<store::Frame>> call(store::Kind kind, std::span<const uint8_t> body);

  // The helper's answer reads as no answer of its kind may: it is ended.
  void refuse(const std::string& reason);

  // From now on a call that still waits at `when` fails, and the helper is
  // ended then (nobody's fault: the agent quits).
  void endCallsBy(std::chrono::steady_clock::time_point when);

  // Ends the helper (nobody's fault) and waits until it is reaped.
  void stop();

  // Whether the helper ended, or is being ended; also one that died while no
  // call waited.
  bool over() const;

  // How it ended: given once, to the first who asks once it has.
  std::optional<HelperEnd> takeEnd();

 private:
  struct Pending;

  // Reads one frame, or the end, as the one reader, waiting at most until
  // `until`; called and left with the lock held.
  void readOne(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point until);
  // Takes one frame in; a reason when the frame may not come.
  std::optional<std::string> take(store::Frame& frame, std::vector<std::string>& lines);
  // Reaps the helper once its end of the socket is closed, and tells every
  // call; called and left with the lock held.
  void finish(std::unique_lock<std::mutex>& guard);
  void endLocked(HelperEnd cause);
  // A call that stops reading lets another one read.
  void handOnLocked();
  std::vector<ModuleAtWork> runningLocked() const;

  const std::chrono::milliseconds step_;
  const uint64_t instance_;
  const pid_t pid_;
  FileDescriptor socket_;
  FileDescriptor wake_;    // an eventfd: the reader looks at the time again
  HelperProcess process_;  // reaped by whoever reads the end

  mutable std::mutex lock_;
  std::condition_variable endedChanged_;  // for stop()
  bool reading_ = false;              // a call reads for all
  bool finishing_ = false;            // the end was read: the helper is being reaped
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;
  uint32_t nextCall_ = 1;
  std::optional<HelperEnd> cause_;  // set when the agent ends it
  bool ended_ = false;              // reaped, every call told
  std::optional<HelperEnd> end_;
  bool endTaken_ = false;
  std::chrono::steady_clock::time_point endBy_ = std::chrono::steady_clock::time_point::max();
  size_t logLines_ = 0;

  std::mutex writing_;  // one frame at a time on the socket
};

}  // namespace zavivede::platform
