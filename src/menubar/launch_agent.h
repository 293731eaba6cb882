#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// The login item: the file that makes the desktop start the agent at the
// user's login, and the same descriptor used to remove the login items of
// older installations. On macOS it is a per-user launchd job description in
// the launch-agents folder; elsewhere an XDG autostart entry, which every
// Linux desktop session reads at login.
namespace zavivede::menubar {

// The two kinds of login item.
enum class LoginItemKind {
  launchdJob,    // <Name>.plist, a launchd property list; removed after `launchctl unload`
  xdgAutostart,  // <Name>.desktop, a Desktop Entry that starts this executable
};

// The kind of this platform, chosen when the agent is built.
#ifdef __APPLE__
inline constexpr LoginItemKind kLoginItemKind = LoginItemKind::launchdJob;
#else
inline constexpr LoginItemKind kLoginItemKind = LoginItemKind::xdgAutostart;
#endif

// HOME joined with "Library/LaunchAgents", cleaned of repeated "/" and of "."
// and ".." elements; relative ("Library/LaunchAgents") when HOME is unset or
// empty.
std::string launchDirFor(std::optional<std::string_view> home);

// XDG_CONFIG_HOME joined with "autostart"; HOME joined with
// ".config/autostart" when XDG_CONFIG_HOME is unset, empty or relative (the
// XDG rules ignore a relative one); relative (".config/autostart") when HOME
// is unset or empty too. Cleaned as above.
std::string autostartDirFor(std::optional<std::string_view> configHome, std::optional<std::string_view> home);

// The job name of this agent's own login item.
inline constexpr const char* kOwnJobName = "ZaVivede";

// The folder of this platform's login items, computed once from the
// environment when the process starts.
extern const std::string launchDir;

// The property list written for a job name, byte for byte.
std::string propertyList(std::string_view name);

// What became of the login item when the agent wrote its own.
enum class LoginItemWrite {
  written,          // the whole file, as Enable writes it
  leftOffByUser,    // an autostart entry the user switched off
  keptSymlink,      // a symbolic link, which may point at a file the user keeps elsewhere
  keptReadOnly,     // a file without write permission, which the user fixed that way
};

// A login-item descriptor.
struct App {
  std::string Name;         // file name without its extension; for launchd also the last part of the label
  std::string DisplayName;  // the name a desktop shows for the autostart entry (Name when empty)
  // Folder of the login item. The user's own; tests point it elsewhere.
  std::string Dir = launchDir;
  LoginItemKind Kind = kLoginItemKind;

  // Dir joined with Name and the kind's extension.
  std::string path() const;

  // Writes the whole file (a temporary file, then a rename), creating the
  // folder and its parents first.
  Result<void> Enable() const;
  // Enable, unless the file in its place is the user's choice: an autostart
  // entry switched off, a symbolic link or a read-only file is left as it is.
  // A user who switched the agent off at login and starts it by hand does not
  // get the login item back.
  Result<LoginItemWrite> EnableKeepingUserChoice() const;
  // Removes the file. A launchd job is first unloaded by launchctl, and the
  // file stays when that fails; an autostart entry is read only at login, so
  // there is nothing to unload.
  Result<void> Disable() const;
  // Whether the file exists and is reachable.
  bool IsEnabled() const;
};

}  // namespace zavivede::menubar
