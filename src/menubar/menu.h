#pragma once

#include <string>

#include "runtime/build_config.h"
#include "menubar/launch_agent.h"
#include "menubar/menu_bar.h"
#include "runtime/site_choices.h"

// The agent's menu: "Sair" quits, "Sobre" opens the store page; once the menu
// bar is up the agent also registers its login item.
namespace zavivede::menubar {

// The program that opens an address in the user's default browser.
#ifdef __APPLE__
inline constexpr const char* kBrowserOpener = "open";
#else
inline constexpr const char* kBrowserOpener = "xdg-open";
#endif

// Tooltip of the icon until the launch agent step has run, in the user's
// language.
std::string placeholderTooltip();

// Where the menu's actions go. The defaults are the running agent's; tests
// point them at temporary folders and stand-in programs.
struct MenuConfig {
  std::string launchDir = menubar::launchDir;
  std::string storePageUrl = build::storePageUrl;
  std::string browserOpener = kBrowserOpener;
  // The user's choices about web sites, listed after the menu's entries;
  // unset: no such list.
  SiteChoices* sites = nullptr;
};

// The ready callback, on the menu bar's loop: icon, placeholder tooltip and
// "Sair", then the login item and "Sobre". A click runs on the loop too:
// "Sair" asks the menu bar to quit, once; "Sobre" starts the browser opener
// and takes no click while it runs.
void onReady(MenuBar& bar, const MenuConfig& config = {});

// Writes the login item, then completes the menu.
void enableAndAddAbout(MenuBar& bar, const MenuConfig& config);

}  // namespace zavivede::menubar
