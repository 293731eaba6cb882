#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/server.h"

// Start-up of the local API with the port takeover: when the port is held by
// an older copy of the agent, that copy is terminated, the login items and the
// application of older installations are removed, and the API starts again.
namespace zavivede {

// The server's thread: serves the API, and takes the port over once when the
// listener cannot start. False when the second listener fails too: the agent
// then ends with status 1. Returns early once the server is stopped.
bool serveWithTakeover(ApiServer& api);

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

// The menu bar's exit callback.
void onExit();

}  // namespace zavivede
