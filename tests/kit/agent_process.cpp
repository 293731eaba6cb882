/*
 * Starts programs for the tests and gives them a port, a folder and an environment of their own.
 * Agent takes a port from reservePort and a home from TempDir, builds the environment and hands
 * both to ChildProcess, which spawns the program in its own process group. Two reader threads then
 * copy its output into strings guarded by lock_ and signal changed_, on which the waiting methods
 * sleep. waitExit collects the exit status once and keeps it in status_, which running() and the
 * destructor rely on.
 */
#include "kit/agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace zavivede::testing {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The name must be followed directly by '=', so PATH does not match "PATHS=x". The size check
// keeps the index inside the string.
bool holdsVariable(const std::vector<std::string>& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [name](const std::string& variable) {
    return variable.size() > name.size() && variable.starts_with(name) && variable[name.size()] == '=';
  });
}

// The environment a test gave, with the suite's mark and the test's name
// added when the test runs under CTest.
std::vector<std::string> markedEnvironment(std::vector<std::string> env) {
  const char* mark = std::getenv(ZV_SUITE_MARK_VARIABLE);
  if (!mark) return env;
  if (!holdsVariable(env, ZV_SUITE_MARK_VARIABLE)) env.push_back(std::string(ZV_SUITE_MARK_VARIABLE) + "=" + mark);
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // There is no current test while global set-up runs, so the name is left out then. A value the
  // test gave itself is kept.
  if (test && !holdsVariable(env, ZV_STARTED_BY_VARIABLE)) {
    env.push_back(std::string(ZV_STARTED_BY_VARIABLE) + "=" + test->test_suite_name() + "." + test->name());
  }
  return env;
}

}  // namespace

// Each port has a file whose lock marks it as taken, so test processes running side by side get
// different ports. The search starts at a random port and wraps around, which keeps them from all
// trying the same ones first.
uint16_t reservePort() {
  // Ports from 20000 up to the first ephemeral one.
  unsigned ephemeral = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u", &ephemeral) != 1) ephemeral = 32768;
    std::fclose(range);
  }
  // The range keeps at least 1000 ports: if ephemeral ports begin at 1024, last is 20999. With the
  // default of 32768 it is 32767.
  const unsigned first = 20000, last = std::max(ephemeral, first + 1000) - 1;
  const std::string dir = (std::filesystem::temp_directory_path() / "zavivede-test-ports").string();
  std::filesystem::create_directories(dir);
  unsigned start = first + std::random_device{}() % (last - first + 1);
  for (unsigned n = 0; n <= last - first; ++n) {
    unsigned port = first + (start - first + n) % (last - first + 1);
    // O_CLOEXEC keeps the lock out of spawned programs, which would otherwise hold it after the
    // test process ends. Two opens of one file conflict even within a process, so a second call
    // here passes over a port already given out.
    FileDescriptor lock(::open((dir + "/" + std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Held by someone who does not take part in the locking (a server the
    // machine runs), or still in TIME_WAIT from a test process that ended and
    // let its lock go: pass it by. The probe binds without SO_REUSEADDR, as a
    // test's plain listener does, so both see the port the same way.
    FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(static_cast<uint16_t>(port));
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
    // The lock stays held until the process ends.
    (void)lock.release();
    return static_cast<uint16_t>(port);
  }
  throw std::runtime_error("no port left to reserve");
}

bool isListening(uint16_t port) {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

ChildProcess::ChildProcess(const ProcessOptions& options) {
  struct Pipe {
    FileDescriptor read, write;
  };
  // Both ends close on exec. The dup2 actions below make copies without that flag, so the child
  // keeps just its descriptors 1 and 2.
  auto makePipe = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
  };
  Pipe outPipe = makePipe(), errPipe = makePipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe.write.get(), 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  // The child starts with default signal handling whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child the leader of a new group whose id is its pid, which lets the
  // destructor reach its descendants through -pid_.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> argvStore;
  argvStore.push_back(options.argv0.value_or(options.program));
  argvStore.insert(argvStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Pointers are taken once the vector is complete, since growing it could move the strings. The
  // same holds for envStore, and both must live until posix_spawn returns.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = markedEnvironment(options.env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the readers would never see the end of the output.
  outPipe.write.reset();
  errPipe.write.reset();
  if (rc != 0) throw std::runtime_error("cannot start " + options.program);
  // Set before the threads start, as each of them counts it down when its stream ends.
  streamsOpen_ = options.closedOutput ? 1 : 2;
  if (options.closedOutput) {
    // With no reader left, the child's writes to standard output fail as on a broken pipe.
    outPipe.read.reset();
  } else {
    outReader_ = std::thread([this, fd = std::move(outPipe.read)]() mutable { readLoop(std::move(fd), &out_); });
  }
  errReader_ = std::thread([this, fd = std::move(errPipe.read)]() mutable { readLoop(std::move(fd), &err_); });
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    waitExit(10s);
  }
  // Grandchildren that kept the pipes open must not hold the readers.
  ::kill(-pid_, SIGKILL);
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void ChildProcess::readLoop(FileDescriptor fd, std::string* sink) {
  char buffer[4096];
  for (;;) {
    // The read blocks outside the lock, so out() and the waiting methods stay usable while the
    // child is silent.
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard guard(lock_);
    sink->append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  std::lock_guard guard(lock_);
  --streamsOpen_;
  changed_.notify_all();
}

std::string ChildProcess::out() const {
  std::lock_guard guard(lock_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard guard(lock_);
  return err_;
}

bool ChildProcess::waitFor(const std::string* sink, std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  // Searches everything received so far, so a text that came before the call counts. It returns
  // false on timeout, and does not give up early when the stream ends.
  return changed_.wait_for(guard, timeout, [&] { return sink->find(text) != std::string::npos; });
}

bool ChildProcess::waitForOut(std::string_view text, std::chrono::milliseconds timeout) const {
  return waitFor(&out_, text, timeout);
}

bool ChildProcess::waitForErr(std::string_view text, std::chrono::milliseconds timeout) const {
  return waitFor(&err_, text, timeout);
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The readers may still hold the child's last bytes: a caller that
      // reads out() next must find them there.
      std::unique_lock guard(lock_);
      changed_.wait_for(guard, 2s, [this] { return streamsOpen_ == 0; });
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool ChildProcess::running() {
  if (status_) return false;
  // A timeout of zero still polls once, so this call may reap the child and store its status.
  return !waitExit(0ms).has_value();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zavivede-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X in place.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The path is empty after release(), which leaves the folder to the caller. Errors are ignored
  // because a destructor must not throw.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::release() { return std::exchange(path_, {}); }

Agent::Agent(AgentOptions options) {
  // A port of 0 asks for a reserved one; any other is used as given.
  port_ = options.port ? options.port : reservePort();
  if (options.home) {
    home_ = *options.home;
  } else {
    ownedHome_ = std::make_unique<TempDir>();
    home_ = ownedHome_->path();
  }
  ProcessOptions process;
  process.program = options.program.empty() ? ZV_AGENT_BINARY : options.program;
  process.argv0 = options.argv0;
  process.workingDirectory = options.workingDirectory.empty() ? home_ : options.workingDirectory;
  // The test's own variables come first: the first occurrence of a name wins.
  process.env = options.env;
  const char* path = std::getenv("PATH");
  process.env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  process.env.push_back("HOME=" + home_);
  process.env.push_back("KX_VIRODI_API_PORT=" + std::to_string(port_));
  process_ = std::make_unique<ChildProcess>(process);
}

// The constructor returns as soon as the program is spawned, so a test has to call this before it
// connects. An agent that has already ended is not noticed, and the full timeout passes.
bool Agent::waitListening(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (isListening(port_)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace zavivede::testing
