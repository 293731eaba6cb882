#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// Desktop Entry files, the freedesktop.org format of the ".desktop" files
// that menus and autostart read.
namespace zavivede::menubar {

// A value of the type "string": backslash, line feed, tab and carriage return
// escaped, and a leading blank written "\s", so that reading it back gives the
// text unchanged.
std::string desktopString(std::string_view text);

// One argument of an Exec key, so that the desktop hands it to the program
// unchanged: always quoted, with `"`, `` ` ``, `$` and `\` escaped for the
// quotes, "%" doubled (it would start a field code), then written as a value
// of type string. A text the format cannot carry (not UTF-8, or holding a
// control character) is an error.
Result<std::string> execArgument(std::string_view argument);

// The program of an Exec key, written as execArgument writes an argument.
// A path with "=" is an error too: the format does not allow it in the
// program's name or path, however quoted.
Result<std::string> execProgram(std::string_view program);

// The autostart entry that starts `program` at login under the name shown.
// Its TryExec names the same file, so that a desktop skips the entry once the
// program is gone instead of failing to start it at every login.
Result<std::string> autostartEntry(std::string_view name, std::string_view program);

// Whether an autostart entry is switched off the way desktops switch one off
// (GNOME, XFCE and KDE alike): Hidden=true, or X-GNOME-Autostart-enabled=false,
// in its [Desktop Entry] group.
bool autostartSwitchedOff(std::string_view entry);

// How the desktops read an autostart entry's switch. GNOME's session honours
// X-GNOME-Autostart-enabled=false; dex and systemd's XDG autostart generator
// do not and still start the program at login. Hidden=true holds for all.
enum class AutostartSwitch { on, offForGnomeOnly, offEverywhere };
AutostartSwitch autostartSwitch(std::string_view entry);

}  // namespace zavivede::menubar
