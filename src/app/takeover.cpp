#include "app/takeover.h"

#include <chrono>
#include <thread>

#include "base/console.h"
#include "base/text.h"
#include "app/server.h"
#include "menubar/launch_agent.h"
#include "platform/command_runner.h"

namespace zavivede {
namespace {

// lsof ends the line of a listening TCP socket with its state; client
// connections show ESTABLISHED and the like instead.
bool isListening(std::string_view line) {
  std::string_view trimmed = trim(line);
  constexpr std::string_view kState = "(LISTEN)";
  return trimmed.size() >= kState.size() && trimmed.substr(trimmed.size() - kState.size()) == kState;
}

// `kill` reads an argument such as "-1" as "every process"; only a plain
// process number may reach it.
bool isProcessId(std::string_view pid) {
  if (pid.empty() || pid.size() > 10 || pid.front() == '0') return false;
  for (char c : pid) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A terminated copy takes a moment to exit and close its socket; the re-check
// waits that long for it before it counts the copy as one that survived.
constexpr std::chrono::milliseconds kListenersGoneWait = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kListenersPoll = std::chrono::milliseconds(25);

// The lines of the processes still listening on the port once they are gone
// or the wait is over, whichever comes first.
std::vector<std::string> listenersAfterTermination(const std::string& port) {
  auto deadline = std::chrono::steady_clock::now() + kListenersGoneWait;
  for (;;) {
    std::vector<std::string> listeners = findProcessesByPort(port);
    if (listeners.empty() || std::chrono::steady_clock::now() >= deadline) return listeners;
    std::this_thread::sleep_for(kListenersPoll);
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
  if (!isProcessId(pid)) {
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

bool serveWithTakeover(ApiServer& api) {
  if (!api.serve() || api.stopped()) return true;

  std::string port = api.context().apiPort();
  std::vector<std::string> processes = findProcessesByPort(port);
  if (processes.empty()) {
    console::line("No processes found listening on the port " + port + ".");
    return true;
  }

  for (const std::string& line : processes) {
    console::line(line);
    std::vector<std::string> fields = splitFields(line);
    std::string name = fields.empty() ? std::string() : fields[0];
    terminateProcess(fields.size() > 1 ? fields[1] : std::string());

    OlderInstallation older = olderInstallation(name);
    menubar::App launchAgent{older.launchAgent, ""};
    (void)launchAgent.Disable();
    if (older.launchAgent == menubar::kOwnJobName) {
      // The older copy shared this agent's own login item, which the menu bar
      // writes at the same time; write it again so the agent still starts at
      // login whichever of the two acted last.
      (void)menubar::App{menubar::kOwnJobName, menubar::kOwnJobName}.Enable();
    }
    if (older.application) {
      if (auto removed = platform::runCommand("rm", {*older.application}); !removed.ok()) {
        console::line(removed.error->message);
      }
    }
  }

  std::vector<std::string> survivors = listenersAfterTermination(port);
  if (!survivors.empty()) {
    console::line("This Procces could not be killed");
    for (const std::string& line : survivors) console::line(line);
    return true;
  }
  // Quit while the older copy was being ended: no new listener.
  if (api.stopped()) return true;

  console::line("Starting a new process");
  auto error = api.serve();
  if (!error) return true;
  console::log(error->message);
  return false;
}

void onExit() { console::text("BY"); }

}  // namespace zavivede
