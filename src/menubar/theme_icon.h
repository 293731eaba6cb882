#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"

// Where the desktop looks for the icons of its theme: the XDG data folders.
namespace zavivede::menubar {

// The icon theme the package installs the agent's icon into, and the name it
// has there (the menu entry's Icon=).
inline constexpr const char* kThemeIconName = "zavivede";
// And of the icon shown while the agent cannot serve.
inline constexpr const char* kThemeAttentionIconName = "zavivede-attention";

// The data folders, most important first: XDG_DATA_HOME (else
// $HOME/.local/share), then XDG_DATA_DIRS (else /usr/local/share and
// /usr/share). A relative folder is not a valid one and is left out.
std::vector<std::string> dataDirs(const Environment& env);

// Whether one of those folders holds `name` in the hicolor theme, as
// icons/hicolor/<size>/apps/<name>.png or .svg: then a panel that is given
// the name finds a picture for it.
bool themeHasIcon(const Environment& env, std::string_view name);

}  // namespace zavivede::menubar
