#include "app/takeover.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/console.h"
#include "base/text.h"
#include "app/server.h"
#include "menubar/launch_agent.h"
#include "platform/command_runner.h"
#include "platform/executable_path.h"
#include "platform/process_facts.h"

namespace zavivede {
namespace {

// lsof ends the line of a listening TCP socket with its state; client
// connections show ESTABLISHED and the like instead.
bool isListening(std::string_view line) {
  std::string_view trimmed = trim(line);
  constexpr std::string_view kState = "(LISTEN)";
  return trimmed.size() >= kState.size() && trimmed.substr(trimmed.size() - kState.size()) == kState;
}

// A terminated copy takes a moment to exit and close its socket; the re-check
// waits that long for it before it counts the copy as one that survived.
constexpr std::chrono::milliseconds kListenersGoneWait = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kListenersPoll = std::chrono::milliseconds(25);

bool isOneOf(const std::string& pid, const std::vector<std::string>& pids) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The lines of the processes still listening on the port once the terminated
// ones are gone or the wait is over, whichever comes first. Programs that
// were left running are not waited for.
std::vector<std::string> listenersAfterTermination(const std::string& port, const std::vector<std::string>& terminated) {
  auto deadline = std::chrono::steady_clock::now() + kListenersGoneWait;
  for (;;) {
    std::vector<std::string> listeners = findProcessesByPort(port);
    bool terminatedStillThere = std::any_of(listeners.begin(), listeners.end(), [&](const std::string& line) {
      std::vector<std::string> fields = splitFields(line);
      return fields.size() > 1 && isOneOf(fields[1], terminated);
    });
    if (!terminatedStillThere || std::chrono::steady_clock::now() >= deadline) return listeners;
    std::this_thread::sleep_for(kListenersPoll);
  }
}

// The executable's file name this agent is built and installed as.
constexpr std::string_view kAgentExecutable = "zavivede";

// Read from the kernel, so that neither a name the process gave itself nor
// lsof's cut of the command to 9 characters can make a stranger a copy.
bool runsThisAgent(const std::string& pid) {
  auto executable = platform::processExecutable(pid);
  if (!executable) return false;
  std::string_view file = *executable;
  file = file.substr(file.rfind('/') + 1);
  if (file == kAgentExecutable) return true;
  auto own = platform::executablePath();
  return own && *own == *executable;
}

// Users other than ours with a socket listening on the port.
std::vector<uid_t> otherUsersListening(const std::string& port) {
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return {};
  std::vector<uid_t> uids = platform::listenerUids(number);
  std::erase(uids, ::geteuid());
  return uids;
}

// Of a terminated copy, its login item and the application of an older installation.
void removeOlderInstallation(std::string_view name) {
  OlderInstallation older = olderInstallation(name);
  if (older.launchAgent == menubar::kOwnJobName) {
    // The older copy shared this agent's own login item, which the menu bar
    // writes at the same time: write it again (rather than remove it) so the
    // agent still starts at login whichever of the two acted last, and keep
    // an entry the user switched off.
    (void)menubar::App{menubar::kOwnJobName, menubar::kOwnJobName}.EnableKeepingUserChoice();
  } else {
    menubar::App launchAgent{older.launchAgent, ""};
    (void)launchAgent.Disable();
  }
  if (older.application) {
    if (auto removed = platform::runCommand("rm", {*older.application}); !removed.ok()) {
      console::line(removed.error->message);
    }
  }
}

}  // namespace

std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = line.find_first_not_of(kBlanks, at);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(kBlanks, start);
    if (end == std::string_view::npos) end = line.size();
    fields.emplace_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

std::vector<std::string> listeningLines(std::string_view lsofOutput) {
  std::vector<std::string> lines;
  for (std::string_view line : split(lsofOutput, '\n')) {
    if (!trim(line).empty() && line.find("PID") == std::string_view::npos && isListening(line)) lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> findProcessesByPort(const std::string& port) {
  // A failure (lsof exits with 1 when it finds nothing) leaves what was read.
  auto outcome = platform::runCommand("lsof", {"-i", ":" + port}, platform::Capture::output);
  return listeningLines(outcome.output);
}

void terminateProcess(const std::string& pid) {
  console::line("Terminating process with PID " + pid + "...");
  // `kill` reads an argument such as "-1" as "every process"; only a plain
  // process number may reach it.
  if (!platform::isProcessId(pid)) {
    console::line("invalid process id \"" + pid + "\"");
  } else if (auto outcome = platform::runCommand("kill", {pid}); !outcome.ok()) {
    console::line(outcome.error->message);
  }
  console::line("Process with PID " + pid + " terminated.");
}

OlderInstallation olderInstallation(std::string_view processName) {
  if (processName.find("Torva") != std::string_view::npos) {
    return {"TorvaOnlinePlugin", std::string("/Applications/") + "TorvaOnlineAssinaturasPlugin.app"};
  }
  if (processName.find("Virodi") != std::string_view::npos) return {menubar::kOwnJobName, std::nullopt};
  return {std::string(processName), std::nullopt};
}

PortHolder classifyHolder(std::string_view processName, const std::string& pid, std::optional<uid_t> owner) {
  if (owner && *owner != ::geteuid()) return PortHolder::otherUser;
  if (processName.find("Torva") != std::string_view::npos || processName.find("Virodi") != std::string_view::npos) {
    return PortHolder::copy;
  }
  if (runsThisAgent(pid)) return PortHolder::copy;
  return PortHolder::unrelated;
}

std::string unrelatedHolderText(std::string_view port, std::string_view name, std::string_view pid) {
  return fmt::format("port {} is held by {} (PID {}), which is not a copy of this agent; it was left running", port,
                     name, pid);
}

std::string otherUserHolderText(std::string_view port, unsigned uid) {
  return fmt::format("port {} is held by a program of another user (uid {})", port, uid);
}

std::string survivorText(std::string_view port, std::string_view name, std::string_view pid) {
  return fmt::format("port {} is still held by {} (PID {}), a copy of this agent that did not end when asked to", port,
                     name, pid);
}

bool serveWithTakeover(ApiServer& api, const CannotServe& cannotServe) {
  auto tell = [&](const std::string& reason) {
    if (cannotServe) cannotServe(reason);
  };
  auto firstError = api.serve();
  if (!firstError || api.stopped()) return true;

  std::string port = api.context().apiPort();
  std::vector<std::string> processes = findProcessesByPort(port);
  std::vector<uid_t> otherUsers = otherUsersListening(port);
  if (processes.empty() && otherUsers.empty()) {
    console::line("No processes found listening on the port " + port + ".");
    tell(fmt::format("the agent cannot listen on port {} ({}) and no program was found holding it", port,
                     firstError->message));
    return true;
  }

  // What the user is told, one sentence for each holder left on the port.
  std::vector<std::string> reasons;
  bool leftRunning = false;
  std::vector<std::string> terminated;
  for (const std::string& line : processes) {
    console::line(line);
    std::vector<std::string> fields = splitFields(line);
    std::string name = fields.empty() ? std::string() : fields[0];
    std::string pid = fields.size() > 1 ? fields[1] : std::string();
    std::optional<uid_t> owner = platform::processOwner(pid);
    switch (classifyHolder(name, pid, owner)) {
      case PortHolder::otherUser:
        std::erase(otherUsers, *owner);
        console::line(otherUserHolderText(port, *owner));
        reasons.push_back(otherUserHolderText(port, *owner));
        leftRunning = true;
        break;
      case PortHolder::unrelated:
        // The kernel's name is longer than lsof's column and is what ps shows.
        reasons.push_back(unrelatedHolderText(port, printable(platform::processName(pid).value_or(name)), pid));
        console::line(reasons.back());
        leftRunning = true;
        break;
      case PortHolder::copy:
        terminateProcess(pid);
        terminated.push_back(pid);
        removeOlderInstallation(name);
        break;
    }
  }
  // Sockets lsof could not show: another user's processes are hidden from it.
  for (uid_t uid : otherUsers) {
    console::line(otherUserHolderText(port, uid));
    reasons.push_back(otherUserHolderText(port, uid));
  }
  leftRunning = leftRunning || !otherUsers.empty();

  std::vector<std::string> survivors = listenersAfterTermination(port, terminated);
  if (leftRunning || !survivors.empty()) {
    console::line("This Procces could not be killed");
    for (const std::string& line : survivors) {
      console::line(line);
      std::vector<std::string> fields = splitFields(line);
      if (fields.size() > 1 && isOneOf(fields[1], terminated)) {
        reasons.push_back(survivorText(port, printable(platform::processName(fields[1]).value_or(fields[0])),
                                       fields[1]));
      }
    }
    // A listener that came after the takeover looked.
    if (reasons.empty()) reasons.push_back(fmt::format("port {} is held by another program", port));
    tell(fmt::format("{}", fmt::join(reasons, "; ")));
    return true;
  }
  // Quit while the older copy was being ended: no new listener.
  if (api.stopped()) return true;

  console::line("Starting a new process");
  auto error = api.serve();
  if (!error) return true;
  console::log(error->message);
  tell(fmt::format("the agent cannot listen on port {} after the older copy ended ({}); it quits", port,
                   error->message));
  return false;
}

void onExit() { console::text("BY"); }

}  // namespace zavivede
