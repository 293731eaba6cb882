#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file_descriptor.h"

namespace zavivede::testing {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that is free and stays this test process's own
// while it runs: no other test process can get it (each holds a lock file per
// port it takes) and no socket bound to port 0 can either (the port is chosen
// below the system's range of ephemeral ports). An agent started on it can
// take it over without ever meeting another test's process there.
uint16_t reservePort();

// Whether something accepts connections on 127.0.0.1:port.
bool isListening(uint16_t port);

struct ProcessOptions {
  std::string program;                // path of the executable
  std::vector<std::string> args;      // argv[1..]
  std::optional<std::string> argv0;   // name the process is started under (default: program)
  std::vector<std::string> env;       // the whole environment, "NAME=value" (and the suite's mark: ChildProcess)
  std::string workingDirectory;       // empty: the tests' own
  // Standard output goes to a pipe that nobody reads: its reading end is
  // closed as soon as the process starts, so every write to it fails.
  bool closedOutput = false;
};

// A child process with both output streams captured, killed and reaped when
// the owner goes away, with its process group.
//
// It carries the suite's mark on (ZV_SUITE_MARK_VARIABLE, which CTest gives
// every test: tests/CMakeLists.txt) and the name of the test that started it
// (ZV_STARTED_BY_VARIABLE), whatever environment the test gives it, and so
// does everything it starts in turn unless it clears its environment: the
// suite's last test names every process of the suite still running then.
class ChildProcess {
 public:
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until the stream holds the text; false on time-out.
  bool waitForOut(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
  bool waitForErr(std::string_view text, std::chrono::milliseconds timeout = 10s) const;

  void signal(int sig) const;
  // Exit status (or 128 + signal); unset on time-out. Once it is known, what
  // the child wrote is all in out() and err() (unless a grandchild keeps the
  // streams open: then what came within a short while).
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
  bool running();

 private:
  void readLoop(FileDescriptor fd, std::string* sink);
  bool waitFor(const std::string* sink, std::string_view text, std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int streamsOpen_ = 0;  // readers not yet at the end of their stream
  std::thread outReader_;
  std::thread errReader_;
};

// The agent binary started with a chosen environment on a chosen port.
struct AgentOptions {
  std::string program;                 // the agent's executable; empty: the one built with the tests
  uint16_t port = 0;                   // 0: a free one
  std::vector<std::string> env;        // added to a minimal environment (PATH, HOME)
  std::optional<std::string> home;     // HOME; default: a fresh temporary folder
  std::optional<std::string> argv0;
  std::string workingDirectory;
};

class TempDir;

class Agent {
 public:
  explicit Agent(AgentOptions options = {});

  uint16_t port() const { return port_; }
  const std::string& home() const { return home_; }
  ChildProcess& process() { return *process_; }
  // Waits until the API accepts connections.
  bool waitListening(std::chrono::milliseconds timeout = 10s) const;

 private:
  uint16_t port_;
  std::string home_;
  std::unique_ptr<TempDir> ownedHome_;
  std::unique_ptr<ChildProcess> process_;
};

// A fresh temporary folder, removed with its content when the owner goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string release();

 private:
  std::string path_;
};

}  // namespace zavivede::testing
