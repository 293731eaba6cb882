#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "base/file_descriptor.h"

// Runs outside programs (lsof, kill, rm, launchctl, the browser opener) the
// way the agent needs them: found on the search path, given an argument list,
// never through a shell, so no argument can change what is run.
namespace zavivede::platform {

enum class Capture {
  none,    // standard output is hidden
  output,  // standard output is returned to the caller
};

struct CommandOutcome {
  // What the program wrote on standard output, when the caller asked for it.
  std::string output;
  // Set when the program could not be started or did not end with status 0;
  // the text holds the start failure or the exit status.
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Starts `program` (a name looked up on PATH, or a path) with `args` as argv[1..],
// waits for it to end and reports how it went. Standard input is empty and
// standard error is always hidden. The child starts with default signal
// handling, whatever the calling thread blocks.
CommandOutcome runCommand(std::string_view program, const std::vector<std::string>& args,
                          Capture capture = Capture::none);

// A program started and not yet waited for.
struct StartedCommand {
  std::string program;
  pid_t pid = -1;
  // Becomes readable once the program has ended (a pidfd), so that a loop
  // can watch for it instead of a thread waiting.
  FileDescriptor ended;
};

// Starts `program` as runCommand does (standard output hidden) and returns
// without waiting for it.
Result<StartedCommand> startCommand(std::string_view program, const std::vector<std::string>& args);

// Waits for a started program and reports how it ended; at once when its
// `ended` descriptor has become readable.
CommandOutcome finishCommand(StartedCommand& command);

}  // namespace zavivede::platform
