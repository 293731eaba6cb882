// The suite's last test: names every process the suite started that is
// still running once every other test has ended.
//
//   stray_check NAME=VALUE [--started-by VARIABLE] [--wait SECONDS]
//
// A process is the suite's when its environment holds NAME=VALUE (CTest gives
// it to every test, and the test kit passes it on to every process a test
// starts: tests/kit/agent_process.cpp) and it started no earlier than the
// program that runs this check (ctest), so that what an earlier run left is
// not taken for this run's. One that is still ending is waited for, up to
// SECONDS (default 20), on its end itself (a pidfd for each), never on a
// clock: the check passes as soon as the last one is gone.
//
// Exits 0 when none is left; 1 when some are, after naming each on standard
// output with the value of VARIABLE in its environment (the test that started
// it); 2 when it cannot look. While it waits, it says on standard error what
// it waits for.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Process {
  pid_t pid = 0;
  std::string name, commandLine, startedBy;
};

// A file of /proc, at most `limit` bytes of it; unset when it cannot be read
// (the process is gone, or not ours to read).
std::optional<std::string> readProcFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[16384];
  ssize_t n = 0;
  while (content.size() < limit && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  if (content.size() > limit) content.resize(limit);
  return content;
}

struct Stat {
  char state = '?';
  unsigned long long startTicks = 0;  // clock ticks since boot
};

// /proc/PID/stat: the name, in parentheses, may hold anything, so the fields
// are counted from its last ')'.
std::optional<Stat> readStat(pid_t pid) {
  auto text = readProcFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ") ": state (field 3) ... starttime (field 22).
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  Stat stat;
  stat.state = fields[0][0];
  stat.startTicks = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return stat;
}

// The entries of a NUL-separated list (environ, cmdline).
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    size_t end = list.find('\0');
    out.push_back(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return out;
}

// Outside text as one printable line of bounded length.
std::string printable(std::string_view text, size_t limit = 300) {
  std::string out;
  for (unsigned char c : text.substr(0, limit)) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

std::vector<Process> processesOfTheSuite(std::string_view mark, std::string_view startedByVariable,
                                         unsigned long long since) {
  std::vector<Process> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid(), parent = ::getppid();
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long number = std::strtol(entry->d_name, &end, 10);
    if (number <= 0 || *end != '\0') continue;
    pid_t pid = static_cast<pid_t>(number);
    if (pid == self || pid == parent) continue;
    auto stat = readStat(pid);
    // A zombie has ended; its parent, or init, only has yet to reap it.
    if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->startTicks < since) continue;
    std::string base = "/proc/" + std::to_string(pid);
    auto environment = readProcFile(base + "/environ", 4 << 20);
    if (!environment) continue;
    Process process{.pid = pid};
    bool marked = false;
    for (std::string_view variable : entries(*environment)) {
      marked = marked || variable == mark;
      if (!startedByVariable.empty() && variable.size() > startedByVariable.size() &&
          variable.starts_with(startedByVariable) && variable[startedByVariable.size()] == '=') {
        process.startedBy = variable.substr(startedByVariable.size() + 1);
      }
    }
    if (!marked) continue;
    std::string name = readProcFile(base + "/comm", 64).value_or("?");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    process.name = name;
    std::string arguments = readProcFile(base + "/cmdline", 4096).value_or("");
    std::string commandLine;
    for (std::string_view argument : entries(arguments)) {
      commandLine += (commandLine.empty() ? "" : " ") + std::string(argument);
    }
    process.commandLine = commandLine;
    found.push_back(std::move(process));
  }
  ::closedir(proc);
  return found;
}

int usage() {
  std::fprintf(stderr, "usage: stray_check NAME=VALUE [--started-by VARIABLE] [--wait SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mark, startedBy;
  double waitSeconds = 20;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--started-by" && i + 1 < argc) {
      startedBy = argv[++i];
    } else if (arg == "--wait" && i + 1 < argc) {
      char* end = nullptr;
      waitSeconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(waitSeconds >= 0)) return usage();
    } else if (mark.empty() && arg.find('=') != std::string_view::npos && arg.front() != '=') {
      mark = arg;
    } else {
      return usage();
    }
  }
  if (mark.empty()) return usage();

  auto parent = readStat(::getppid());
  if (!parent) {
    std::fprintf(stderr, "stray_check: cannot read when the run began (/proc/%d/stat)\n", ::getppid());
    return 2;
  }

  using namespace std::chrono;
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(waitSeconds));
  for (;;) {
    std::vector<Process> left = processesOfTheSuite(mark, startedBy, parent->startTicks);
    if (left.empty()) return 0;
    auto now = steady_clock::now();
    if (now >= deadline) {
      std::printf("%zu process%s that the suite started %s still running:\n", left.size(),
                  left.size() == 1 ? "" : "es", left.size() == 1 ? "is" : "are");
      std::string pids;
      for (const Process& process : left) {
        std::printf("  pid %d (%s), started by %s: %s\n", process.pid, printable(process.name).c_str(),
                    process.startedBy.empty() ? "a test not named" : printable(process.startedBy).c_str(),
                    printable(process.commandLine).c_str());
        pids += " " + std::to_string(process.pid);
      }
      std::printf("(to end them: kill%s)\n", pids.c_str());
      return 1;
    }

    // Each process's end wakes the wait; then the next look finds who is
    // still there, and any process one of them started on its way out.
    std::vector<pollfd> ends;
    for (const Process& process : left) {
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
      if (fd >= 0) {
        ends.push_back({fd, POLLIN, 0});
      } else if (errno != ESRCH) {
        std::fprintf(stderr, "stray_check: cannot wait for process %d: %s\n", process.pid, std::strerror(errno));
        for (const pollfd& end : ends) ::close(end.fd);
        return 2;
      }
    }
    if (!ends.empty()) {
      std::fprintf(stderr, "stray_check: waiting for %zu process%s of the suite to end\n", ends.size(),
                   ends.size() == 1 ? "" : "es");
      auto wait = duration_cast<milliseconds>(deadline - now) + 1ms;
      ::poll(ends.data(), ends.size(), static_cast<int>(std::min<long long>(wait.count(), 1 << 30)));
      for (const pollfd& end : ends) ::close(end.fd);
    }
  }
}
