#include "platform/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file_descriptor.h"

namespace zavivede::platform {
namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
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

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture == Capture::output) {
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);

  // The menu bar blocks the termination signals in every thread so that one
  // thread can wait for them; a child must not inherit that.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
  writeEnd.reset();
  if (rc != 0) {
    outcome.error = Error(fmt::format("cannot start {}: {}", name, std::strerror(rc)));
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

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    outcome.error = Error(fmt::format("{}: cannot wait for the process: {}", name, std::strerror(errno)));
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    outcome.error = Error(describeStatus(status));
  }
  return outcome;
}

}  // namespace zavivede::platform
