#include "menubar/menu.h"

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/console.h"
#include "base/translation.h"
#include "menubar/icon.h"
#include "menubar/sites_menu.h"
#include "platform/command_runner.h"

namespace zavivede::menubar {
namespace {

// "Sair": the first click quits, the others are dropped.
MenuItem::Action quitAction(MenuBar& bar) {
  return [&bar, asked = std::make_shared<bool>(false)] {
    if (*asked) return false;
    *asked = true;
    console::line("Requesting quit");
    bar.quit();
    console::line("Finished quitting");
    return true;
  };
}

// The one line a failed opener leaves: the page did not open, and the user
// who clicked "Sobre" saw nothing happen.
void logOpenerFailure(const MenuConfig& config, std::string_view reason) {
  console::log(_f("Sobre: opening {} failed: {}", config.storePageUrl, reason));
}

// "Sobre": opens the store page. The opener is watched by the loop, not
// waited for; while it runs, a click is dropped. A failed opener is logged;
// the next click tries again.
MenuItem::Action aboutAction(MenuBar& bar, const MenuConfig& config) {
  return [&bar, config, running = std::make_shared<bool>(false)] {
    if (*running) return false;
    auto started = platform::startCommand(config.browserOpener, {config.storePageUrl});
    if (!started) {
      logOpenerFailure(config, started.error().message);
      return true;
    }
    auto opener = std::make_shared<platform::StartedCommand>(std::move(*started));
    *running = bar.watch(opener->ended.get(), [config, opener, running] {
      if (auto outcome = platform::finishCommand(*opener); !outcome.ok()) {
        logOpenerFailure(config, opener->program + ": " + outcome.error->message);
      }
      *running = false;
      return false;
    });
    return true;
  };
}

// What follows "Enabling app..." on the same line.
std::string loginItemText(const App& item, LoginItemWrite outcome) {
  switch (outcome) {
    case LoginItemWrite::written: return "Done!";
    case LoginItemWrite::leftOffByUser: return _("left off by the user");
    case LoginItemWrite::keptSymlink: return _f("left as it is: {} is a symbolic link", item.path());
    case LoginItemWrite::keptReadOnly: return _f("left as it is: {} is read-only", item.path());
  }
  return "Done!";
}

}  // namespace

std::string placeholderTooltip() { return _("ZaVivede: starting…"); }

void onReady(MenuBar& bar, const MenuConfig& config) {
  bar.setIcon(icon::data);
  bar.setAttentionIcon(icon::attentionData);
  bar.setTooltip(placeholderTooltip());
  bar.addItem("Sair", "Fechar plugin")->onClick(quitAction(bar));
  enableAndAddAbout(bar, config);
}

void enableAndAddAbout(MenuBar& bar, const MenuConfig& config) {
  App autostart{kOwnJobName, kOwnJobName, config.launchDir};
  console::text("Enabling app...");
  if (auto enabled = autostart.EnableKeepingUserChoice(); !enabled) {
    console::text(enabled.error().message);
  } else {
    console::text(loginItemText(autostart, *enabled));
  }
  bar.setTooltip("ZAVIVEDE");
  bar.addItem("Sobre", "Sobre")->onClick(aboutAction(bar, config));
  bar.addSeparator();
  if (config.sites) addSitesMenu(bar, *config.sites);
}

}  // namespace zavivede::menubar
