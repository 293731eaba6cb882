#include "menubar/launch_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/environment.h"
#include "base/file_descriptor.h"
#include "base/paths.h"
#include "platform/command_runner.h"

namespace zavivede::menubar {
namespace {

std::string errnoText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Creates the folder and every missing parent, each with 0777 before the umask.
Result<void> makeFolders(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(errnoText("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeFolders(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(errnoText("mkdir", dir, err));
  }
  return {};
}

// The name comes from outside during the port takeover (a process name read
// from lsof), so it must not be able to point the file anywhere else.
Result<void> checkName(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos || name == "." ||
      name == "..") {
    return fail(fmt::format("invalid launch agent name \"{}\"", name));
  }
  return {};
}

}  // namespace

std::string launchDirFor(std::optional<std::string_view> home) {
  if (!home || home->empty()) return "Library/LaunchAgents";
  return cleanPath(std::string(*home) + "/Library/LaunchAgents", TrailingSlash::Drop);
}

const std::string launchDir = launchDirFor(Environment::process().find("HOME"));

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

std::string App::path() const { return cleanPath(Dir + "/" + Name + ".plist", TrailingSlash::Drop); }

Result<void> App::Enable() const {
  if (auto valid = checkName(Name); !valid) return valid;
  std::string content = propertyList(Name);
  if (auto made = makeFolders(cleanPath(Dir, TrailingSlash::Drop)); !made) return made;

  std::string file = path();
  FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(errnoText("open", file, errno));

  Result<void> written;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      written = fail(errnoText("write", file, errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A file system may report a failed write only at the close.
  if (int err = fd.close(); err != 0 && written) written = fail(errnoText("close", file, err));
  return written;
}

Result<void> App::Disable() const {
  if (auto valid = checkName(Name); !valid) return valid;
  std::string file = path();
  auto unloaded = platform::runCommand("launchctl", {"unload", file});
  if (!unloaded.ok()) return std::unexpected(*unloaded.error);
  if (::unlink(file.c_str()) != 0) return fail(errnoText("remove", file, errno));
  return {};
}

bool App::IsEnabled() const {
  if (!checkName(Name)) return false;
  struct stat info {};
  return ::stat(path().c_str(), &info) == 0;
}

}  // namespace zavivede::menubar
