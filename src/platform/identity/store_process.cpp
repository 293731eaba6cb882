#include "platform/identity/store_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/spawn_setup.h"

extern char** environ;

namespace zavivede::platform {
namespace {

std::string describeStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return fmt::format("exit status {}", info.si_status);
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    return fmt::format("signal: {}", ::strsignal(info.si_status));
  }
  return fmt::format("wait code {}", info.si_code);
}

}  // namespace

void HelperProcess::kill() const {
  // A pidfd names its process for good: once it was reaped the signal goes
  // nowhere.
  if (ended_) ::syscall(SYS_pidfd_send_signal, ended_.get(), SIGKILL, nullptr, 0);
}

bool HelperProcess::ended() const {
  if (!ended_) return true;
  // Readable once the process has ended, reaped or not.
  pollfd watch{ended_.get(), POLLIN, 0};
  return ::poll(&watch, 1, 0) > 0;
}

std::string HelperProcess::reap(std::chrono::milliseconds wait) {
  if (reaped_ || !ended_) return "already reaped";
  pollfd watch{ended_.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    // A process stuck in the kernel (a token's driver that never returns)
    // does not end even on SIGKILL: it is left to the system, which reaps it
    // with the agent.
    return fmt::format("it did not end within {} ms of SIGKILL", wait.count());
  }
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PIDFD, static_cast<id_t>(ended_.get()), &info, WEXITED);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return fmt::format("it cannot be waited for: {}", std::strerror(errno));
  reaped_ = true;
  return describeStatus(info);
}

Result<StartedHelper> startHelper(const std::string& program, const std::vector<std::string>& arguments) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail(fmt::format("cannot make a socket pair: {}", std::strerror(errno)));
  }
  FileDescriptor ours(ends[0]);
  FileDescriptor theirs(ends[1]);
  // dup2 onto its own number would leave the close-on-exec flag set.
  if (theirs.get() == kStoreHelperSocket) {
    theirs.reset(::fcntl(theirs.release(), F_DUPFD_CLOEXEC, kStoreHelperSocket + 1));
    if (!theirs) return fail(fmt::format("cannot move the helper's socket: {}", std::strerror(errno)));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), kStoreHelperSocket);
  // Not the agent's listener, its connections or its files: a helper stuck
  // in a module must hold nothing of the agent's.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, kStoreHelperSocket + 1);

  setup.withDefaultSignals();

  std::vector<std::string> store;
  store.reserve(arguments.size() + 1);
  // The name the process shows until it names itself.
  store.push_back("zavivede");
  store.insert(store.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(store.size() + 1);
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
  FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!ended) {
    int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(fmt::format("cannot watch the helper: {}", std::strerror(error)));
  }
  return StartedHelper{std::move(ours), HelperProcess(pid, std::move(ended))};
}

}  // namespace zavivede::platform
