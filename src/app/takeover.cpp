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
#include "base/translation.h"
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

// What the user is told, one paragraph for each holder of the port, each
// naming what happened and the one thing to do about it. The summary is the
// same for every holder: the port is in use. A notification server shows a
// few lines of the body (xfce4-notifyd six lines of some 25 characters) and
// cuts the rest, so a paragraph says it in two short sentences, and what only
// a help desk needs (an error's words) comes last.
class Notice {
 public:
  explicit Notice(std::string port) : port_(std::move(port)) {}

  void unrelatedHolder(std::string_view name, std::string_view pid) {
    add(_f("{1} (PID {2}) holds port {0}. Close {1}, then start ZaVivede again.", port_, name, pid));
  }
  void otherUser(unsigned uid) {
    add(_f("A program of another user (uid {1}) holds port {0}. That user must close it first; then start "
           "ZaVivede again.",
           port_, uid));
  }
  void survivor(std::string_view name, std::string_view pid) {
    add(_f("{0} (PID {1}), an older ZaVivede, did not end when asked to. End it with kill -KILL {1}, then start "
           "ZaVivede again.",
           name, pid));
  }
  void unknownHolder() {
    add(_f("Another program holds port {}. Close it, then start ZaVivede again.", port_));
  }
  bool empty() const { return paragraphs_.empty(); }

  CannotServeNotice portInUse() const {
    // TRANSLATORS: a notification's title; keep it within about 22
    // characters, as notification servers cut longer ones.
    return {_("ZaVivede: port in use"), fmt::format("{}", fmt::join(paragraphs_, "\n"))};
  }

 private:
  // A process that listens on two addresses is on two of lsof's lines; the
  // user needs to read about it once.
  void add(std::string paragraph) {
    if (std::find(paragraphs_.begin(), paragraphs_.end(), paragraph) == paragraphs_.end()) {
      paragraphs_.push_back(std::move(paragraph));
    }
  }

  std::string port_;
  std::vector<std::string> paragraphs_;
};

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
    console::line(_f("invalid process id \"{}\"", pid));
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
  return _f("port {} is held by {} (PID {}), which is not a copy of this agent; it was left running", port, name, pid);
}

std::string otherUserHolderText(std::string_view port, unsigned uid) {
  return _f("port {} is held by a program of another user (uid {})", port, uid);
}

bool serveWithTakeover(ApiServer& api, const CannotServe& cannotServe) {
  auto tell = [&](const CannotServeNotice& notice) {
    if (cannotServe) cannotServe(notice);
  };
  auto firstError = api.serve();
  if (!firstError || api.stopped()) return true;

  std::string port = api.context().apiPort();
  std::vector<std::string> processes = findProcessesByPort(port);
  std::vector<uid_t> otherUsers = otherUsersListening(port);
  if (processes.empty() && otherUsers.empty()) {
    console::line("No processes found listening on the port " + port + ".");
    tell({_("ZaVivede is offline"),
          _f("Port {} could not be opened, and no program holds it. Start ZaVivede again in a moment. ({})", port,
             firstError->message)});
    return true;
  }

  Notice notice(port);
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
        notice.otherUser(*owner);
        leftRunning = true;
        break;
      case PortHolder::unrelated: {
        // The kernel's name is longer than lsof's column and is what ps shows.
        std::string shown = printable(platform::processName(pid).value_or(name));
        console::line(unrelatedHolderText(port, shown, pid));
        notice.unrelatedHolder(shown, pid);
        leftRunning = true;
        break;
      }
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
    notice.otherUser(uid);
  }
  leftRunning = leftRunning || !otherUsers.empty();

  std::vector<std::string> survivors = listenersAfterTermination(port, terminated);
  if (leftRunning || !survivors.empty()) {
    console::line("This Procces could not be killed");
    for (const std::string& line : survivors) {
      console::line(line);
      std::vector<std::string> fields = splitFields(line);
      if (fields.size() > 1 && isOneOf(fields[1], terminated)) {
        notice.survivor(printable(platform::processName(fields[1]).value_or(fields[0])), fields[1]);
      }
    }
    // A listener that came after the takeover looked.
    if (notice.empty()) notice.unknownHolder();
    tell(notice.portInUse());
    return true;
  }
  // Quit while the older copy was being ended: no new listener.
  if (api.stopped()) return true;

  console::line("Starting a new process");
  auto error = api.serve();
  if (!error) return true;
  console::log(error->message);
  tell({_("ZaVivede has quit"),
        _f("ZaVivede ended its older copy but could not open port {} itself, and has quit. Start it again. ({})",
           port, error->message)});
  return false;
}

void onExit() { console::text("BY"); }

}  // namespace zavivede
