#include <csignal>
#include <cstdio>

#include "app/agent.h"
#include "menubar/tray_menu_bar.h"

int main() {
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
