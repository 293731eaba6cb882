#include "menubar/launch_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/environment.h"
#include "base/paths.h"
#include "base/atomic_file.h"
#include "menubar/desktop_entry.h"
#include "platform/command_runner.h"
#include "platform/executable_path.h"

namespace zavivede::menubar {
namespace {

// Creates the folder and every missing parent, each with 0777 before the umask.
Result<void> makeFolders(const std::string& dir) {
  // stat follows links, so a link to a folder counts as one. Otherwise the recursion climbs to the
  // nearest existing parent and creates folders on the way back: with only /home/ana present,
  // /home/ana/.config comes before /home/ana/.config/autostart.
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(fileError("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeFolders(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return std::unexpected(fileError("mkdir", dir, err));
  }
  return {};
}

// The name comes from outside during the port takeover (a process name read
// from lsof), so it must not be able to point the file anywhere else.
Result<void> checkName(std::string_view name) {
  // A NUL is refused because the system calls take C strings and would stop at it, reaching a
  // different file.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos || name == "." ||
      name == "..") {
    return fail(fmt::format("invalid launch agent name \"{}\"", name));
  }
  return {};
}

// Only the autostart entry needs the path of the running executable, so only that kind can fail
// here. The property list names a fixed program and ignores DisplayName.
Result<std::string> contentOf(const App& app) {
  if (app.Kind == LoginItemKind::launchdJob) return propertyList(app.Name);
  auto program = platform::executablePath();
  if (!program) return std::unexpected(program.error());
  return autostartEntry(app.DisplayName.empty() ? app.Name : app.DisplayName, *program);
}

std::optional<std::string_view> absolute(std::optional<std::string_view> path) {
  if (path && !path->empty() && path->front() == '/') return path;
  return std::nullopt;
}

}  // namespace

std::string launchDirFor(std::optional<std::string_view> home) {
  if (!home || home->empty()) return "Library/LaunchAgents";
  return cleanPath(std::string(*home) + "/Library/LaunchAgents", TrailingSlash::Drop);
}

std::string autostartDirFor(std::optional<std::string_view> configHome, std::optional<std::string_view> home) {
  if (auto config = absolute(configHome)) return cleanPath(std::string(*config) + "/autostart", TrailingSlash::Drop);
  if (!home || home->empty()) return ".config/autostart";
  return cleanPath(std::string(*home) + "/.config/autostart", TrailingSlash::Drop);
}

// Initialized dynamically, so a later change to HOME has no effect. Static objects in other source
// files must not rely on it, as their order of initialization against this one is unspecified.
const std::string launchDir = [] {
  Environment environment = Environment::process();
  if (kLoginItemKind == LoginItemKind::launchdJob) return launchDirFor(environment.find("HOME"));
  return autostartDirFor(environment.find("XDG_CONFIG_HOME"), environment.find("HOME"));
}();

// The name is the only part that varies. The tab and the absent final newline belong to the
// output.
std::string propertyList(std::string_view name) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "    <key>Label</key>\n"
      "    <string>com.TorvaOnline.{}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "      <array>\n"
      "        <string>/Applications/ZaVivede.app/Contents/MacOS/ZaVivede</string>\n"
      "      </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "  </dict>\n"
      "</plist>",
      name);
}

// For example, Dir "/home/ana/.config/autostart" and Name "ZaVivede" give
// "/home/ana/.config/autostart/ZaVivede.desktop" for an autostart entry.
std::string App::path() const {
  return cleanPath(Dir + "/" + Name + (Kind == LoginItemKind::launchdJob ? ".plist" : ".desktop"), TrailingSlash::Drop);
}

Result<void> App::Enable() const {
  if (auto valid = checkName(Name); !valid) return valid;
  auto content = contentOf(*this);
  if (!content) return std::unexpected(content.error());
  if (auto made = makeFolders(cleanPath(Dir, TrailingSlash::Drop)); !made) return made;
  return writeFileAtomically(path(), *content, 0666);
}

Result<LoginItemWrite> App::EnableKeepingUserChoice() const {
  if (auto valid = checkName(Name); !valid) return std::unexpected(valid.error());
  std::string file = path();
  struct stat info {};
  // lstat looks at the link itself, where stat would report its target and hide the link. When it
  // fails, as for a missing file, Enable is tried and reports any real obstacle.
  if (::lstat(file.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return LoginItemWrite::keptSymlink;
    if (S_ISREG(info.st_mode)) {
      // Tested before the permissions, so an entry both switched off and read-only is reported as
      // leftOffByUser. Mode 0444 has no write bit and is kept, while 0644 goes on to be rewritten.
      if (Kind == LoginItemKind::xdgAutostart) {
        // A login item is a few hundred bytes; the switches sit at its start.
        std::ifstream in(file, std::ios::binary);
        std::string entry(64 * 1024, '\0');
        in.read(entry.data(), static_cast<std::streamsize>(entry.size()));
        // Cut to what was really read, so the check does not see the padding of zero bytes. A file
        // that cannot be opened gives an empty entry.
        entry.resize(static_cast<size_t>(in.gcount()));
        if (autostartSwitchedOff(entry)) return LoginItemWrite::leftOffByUser;
      }
      // By the mode, not by access(): the agent may run as root, for whom
      // every file is writable.
      if ((info.st_mode & 0222) == 0) return LoginItemWrite::keptReadOnly;
    }
  }
  if (auto written = Enable(); !written) return std::unexpected(written.error());
  return LoginItemWrite::written;
}

Result<void> App::Disable() const {
  if (auto valid = checkName(Name); !valid) return valid;
  std::string file = path();
  if (Kind == LoginItemKind::launchdJob) {
    // Unloading comes before the removal because launchctl is given the file's path.
    auto unloaded = platform::runCommand("launchctl", {"unload", file});
    if (!unloaded.ok()) return std::unexpected(*unloaded.error);
  }
  // A file that is already gone is an error here, not a success.
  if (::unlink(file.c_str()) != 0) return std::unexpected(fileError("remove", file, errno));
  return {};
}

bool App::IsEnabled() const {
  if (!checkName(Name)) return false;
  // Existence is all that counts: an autostart entry the user switched off still gives true, while
  // a link to a missing file gives false.
  struct stat info {};
  return ::stat(path().c_str(), &info) == 0;
}

}  // namespace zavivede::menubar
