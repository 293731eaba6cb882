#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/server.h"

// Start-up of the local API with the port takeover: when the port is held by
// an older copy of the agent, that copy is terminated, the login items and the
// application of older installations are removed, and the API starts again.
// Any other program on the port, and any program of another user, is left
// running and named; the agent then goes on without its API.
namespace zavivede {

// What the user is told when the agent cannot serve, in the user's language:
// `summary` in a few words, short enough for a notification's title (a
// notification server cuts a long one); `detail`, what happened and the one
// thing the user can do about it, a paragraph for each holder of the port.
struct CannotServeNotice {
  std::string summary;
  std::string detail;
};
using CannotServe = std::function<void(const CannotServeNotice& notice)>;

// The server's thread: serves the API, and takes the port over once when the
// listener cannot start. False when the second listener fails too: the agent
// then ends with status 1. Returns early once the server is stopped. Whenever
// the agent is left without its API, `cannotServe` is told why first.
bool serveWithTakeover(ApiServer& api, const CannotServe& cannotServe = {});

// The lsof lines of the processes that listen on the port, in lsof's order.
std::vector<std::string> findProcessesByPort(const std::string& port);

// Of lsof's output, the lines of listening sockets; the header and the lines
// of client connections to the port are dropped.
std::vector<std::string> listeningLines(std::string_view lsofOutput);

// A line split at runs of blanks.
std::vector<std::string> splitFields(std::string_view line);

// Sends the default termination signal to the process through `kill`.
void terminateProcess(const std::string& pid);

// What is removed besides the process, by the process name lsof shows.
struct OlderInstallation {
  std::string launchAgent;                 // job name to disable
  std::optional<std::string> application;  // application bundle to remove
};
OlderInstallation olderInstallation(std::string_view processName);

// Who holds the port, as far as the takeover is concerned.
enum class PortHolder {
  copy,       // an older copy of this agent: terminated
  otherUser,  // a process of another user: never signalled
  unrelated,  // another program of this user: left running
};

// A listener is a copy when the older-installation rule knows its name
// ("Torva", "Virodi") or when it runs an executable named as this agent's, or
// this agent's own file; a process whose `owner` is another user is never a
// copy, whatever its name.
PortHolder classifyHolder(std::string_view processName, const std::string& pid, std::optional<uid_t> owner);

// The lines the takeover prints for a holder it leaves running, in the
// user's language:
// "port 10000 is held by python3 (PID 123), which is not a copy of this agent; it was left running"
std::string unrelatedHolderText(std::string_view port, std::string_view name, std::string_view pid);
// "port 10000 is held by a program of another user (uid 1001)"
std::string otherUserHolderText(std::string_view port, unsigned uid);

// The menu bar's exit callback.
void onExit();

}  // namespace zavivede
