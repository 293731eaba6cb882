#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_descriptor.h"

// The helper process that holds the user's store, as the agent starts and
// ends it.
namespace zavivede::platform {

// The hidden argument that makes the agent's executable the store's helper.
// It is not an option for users: --help does not name it.
inline constexpr const char* kStoreHelperArgument = "--store-helper";

// Where the helper finds its end of the socket pair.
inline constexpr int kStoreHelperSocket = 3;

// A helper started and not yet waited for.
class HelperProcess {
 public:
  HelperProcess() = default;
  HelperProcess(pid_t pid, FileDescriptor ended) : pid_(pid), ended_(std::move(ended)) {}
  HelperProcess(HelperProcess&&) = default;
  HelperProcess& operator=(HelperProcess&&) = default;

  pid_t pid() const { return pid_; }

  // Sends SIGKILL through the process's own descriptor, so that a number the
  // system gave to another process meanwhile is never hit. Safe to repeat,
  // from any thread, also once the process was reaped.
  void kill() const;

  // Whether the process has ended (reaped or not), asked without waiting.
  bool ended() const;

  // Waits for the end of the process, at most `wait`, and reaps it: how it
  // ended ("signal: Killed", "exit status 1"), or why it could not be told.
  std::string reap(std::chrono::milliseconds wait);

 private:
  pid_t pid_ = -1;
  FileDescriptor ended_;  // a pidfd: readable once the process has ended
  bool reaped_ = false;
};

// A running helper and the agent's end of its socket pair.
struct StartedHelper {
  FileDescriptor socket;
  HelperProcess process;
};

// Starts `program` with `arguments` as argv[1..], the process environment,
// standard input and output and standard error on /dev/null (the helper's
// lines come through the socket), the other end of a new socket pair as
// descriptor kStoreHelperSocket and no other descriptor of the agent. The
// child starts with default signal handling and nothing blocked, whatever the
// calling thread blocks.
Result<StartedHelper> startHelper(const std::string& program, const std::vector<std::string>& arguments);

// The agent's own executable as the system keeps it for the running process:
// the helper is the same build even after the file was replaced on disk.
inline constexpr const char* kOwnExecutable = "/proc/self/exe";

}  // namespace zavivede::platform
