#include "platform/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/file_descriptor.h"
#include "platform/spawn_setup.h"

namespace zavivede::platform {
namespace {

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

// Starts the program with standard input empty, standard error hidden and
// standard output on `output` (hidden when it is -1); the error text names
// the program.
Result<pid_t> spawn(const std::string& name, const std::vector<std::string>& args, int output) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, output, 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);

  setup.withDefaultSignals();

  std::vector<std::string> store;
  store.reserve(args.size() + 1);
  store.push_back(name);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(store.size() + 1);
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, name.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", name, std::strerror(rc)));
  return pid;
}

std::optional<Error> waitFor(const std::string& name, pid_t pid) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return Error(fmt::format("{}: cannot wait for the process: {}", name, std::strerror(errno)));
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return Error(describeStatus(status));
  return std::nullopt;
}

}  // namespace

CommandOutcome runCommand(std::string_view program, const std::vector<std::string>& args, Capture capture) {
  CommandOutcome outcome;
  std::string name(program);

  FileDescriptor readEnd, writeEnd;
  if (capture == Capture::output) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      outcome.error = Error(fmt::format("{}: cannot make a pipe: {}", name, std::strerror(errno)));
      return outcome;
    }
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
  }

  auto pid = spawn(name, args, writeEnd.get());
  writeEnd.reset();
  if (!pid) {
    outcome.error = pid.error();
    return outcome;
  }

  if (capture == Capture::output) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n > 0) {
        outcome.output.append(buffer, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    readEnd.reset();
  }

  outcome.error = waitFor(name, *pid);
  return outcome;
}

Result<StartedCommand> startCommand(std::string_view program, const std::vector<std::string>& args) {
  StartedCommand command;
  command.program = std::string(program);
  auto pid = spawn(command.program, args, -1);
  if (!pid) return std::unexpected(pid.error());
  command.pid = *pid;
  command.ended.reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (!command.ended) {
    // Nothing to watch it with: it is waited for here, as runCommand would.
    int error = errno;
    (void)waitFor(command.program, *pid);
    return fail(fmt::format("{}: cannot watch the process: {}", command.program, std::strerror(error)));
  }
  return command;
}

CommandOutcome finishCommand(StartedCommand& command) {
  CommandOutcome outcome;
  if (command.pid > 0) outcome.error = waitFor(command.program, std::exchange(command.pid, -1));
  command.ended.reset();
  return outcome;
}

}  // namespace zavivede::platform
