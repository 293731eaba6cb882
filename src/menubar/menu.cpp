#include "menubar/menu.h"

#include "base/console.h"
#include "base/threads.h"
#include "menubar/icon.h"
#include "platform/command_runner.h"

namespace zavivede::menubar {

void onReady(MenuBar& bar, const MenuConfig& config) {
  bar.setIcon(icon::data);
  bar.setTooltip(kPlaceholderTooltip);
  std::shared_ptr<MenuItem> quitItem = bar.addItem("Sair", "Fechar plugin");
  // Both waiters live as long as the menu bar; the process ends under them.
  startThread("menu: Sair", [&bar, quitItem] { watchQuit(bar, quitItem); });
  startThread("menu: Sobre", [&bar, config] { enableAndWatchAbout(bar, config); });
}

void watchQuit(MenuBar& bar, const std::shared_ptr<MenuItem>& quitItem) {
  quitItem->waitClick();
  console::line("Requesting quit");
  bar.quit();
  console::line("Finished quitting");
}

void enableAndWatchAbout(MenuBar& bar, const MenuConfig& config) {
  App autostart{kOwnJobName, kOwnJobName, config.launchDir};
  console::text("Enabling app...");
  if (auto enabled = autostart.Enable(); !enabled) {
    console::text(enabled.error().message);
  } else {
    console::text("Done!");
  }
  bar.setTooltip("ZAVIVEDE");
  std::shared_ptr<MenuItem> about = bar.addItem("Sobre", "Sobre");
  bar.addSeparator();
  for (;;) {
    about->waitClick();
    // A failed opener is ignored: the next click tries again.
    platform::runCommand(config.browserOpener, {config.storePageUrl});
  }
}

}  // namespace zavivede::menubar
