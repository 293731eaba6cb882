#include <csignal>
#include <cstdio>
#include <cstring>

#include <span>

#include "app/agent.h"
#include "app/command_line.h"
#include "base/translation.h"
#include "menubar/tray_menu_bar.h"
#include "platform/catalogue_folder.h"
#include "platform/identity/store_process.h"
#include "platform/identity/store_service.h"

int main(int argc, char** argv) {
  // The store's helper, which the agent starts itself: nothing of the agent
  // runs in it.
  if (argc == 2 && std::strcmp(argv[1], zavivede::platform::kStoreHelperArgument) == 0) {
    zavivede::platform::serveStore(zavivede::platform::kStoreHelperSocket);
  }

  // Before any thread starts, and before the first text of our own.
  zavivede::useLanguage(zavivede::platform::catalogueFolder());

  // The arguments are read before anything starts: --help, --version and
  // --check must not open the menu bar, take the port or write the login item.
  const char* const* given = argv;
  std::span<const char* const> arguments(given + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0);
  zavivede::Command command = zavivede::parseCommandLine(arguments);
  if (command != zavivede::Command::run) {
    return zavivede::runCommand(command, "zavivede", arguments, zavivede::Context{});
  }

  // A peer that went away, or a closed standard output, must fail the one
  // write, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  // The menu bar takes the main thread: a tray icon on the session bus, or
  // headless without one. The process environment, the built-in addresses,
  // the shared client and the user's own store.
  int status = zavivede::Agent(zavivede::menubar::openMenuBar(), zavivede::Context{}).run();
  std::fflush(stdout);
  return status;
}
