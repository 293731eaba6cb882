#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/server.h"
#include "app/takeover.h"
#include "base/threads.h"
#include "menubar/menu.h"
#include "menubar/tray_menu_bar.h"
#include "runtime/context.h"

int main() {
  // A peer that went away, or a closed standard output, must fail the one
  // write, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);

  // The menu bar takes the main thread: a tray icon on the session bus, or
  // headless without one. It claims Ctrl-C and SIGTERM before any other thread
  // exists, so that every thread leaves them to it.
  std::unique_ptr<zavivede::menubar::LoopMenuBar> menuBarOwner = zavivede::menubar::openMenuBar();
  zavivede::menubar::LoopMenuBar& menuBar = *menuBarOwner;
  menuBar.clickOnTerminationSignals("Sair");

  // The process environment, the built-in addresses, the shared client and
  // the user's own store.
  const zavivede::Context context;
  zavivede::startThread("server", [&context] { zavivede::serveWithTakeover(context); });

  menuBar.run([&menuBar] { zavivede::menubar::onReady(menuBar); }, zavivede::onExit);

  // The server worker and the menu's waiters are still running: end without
  // tearing anything down under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(EXIT_SUCCESS);
}
