#include "menubar/theme_icon.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"

namespace zavivede::menubar {
namespace {

namespace fs = std::filesystem;

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// One theme folder: any size's apps/ folder holding the picture.
bool holdsIcon(const fs::path& theme, std::string_view name) {
  std::error_code error;
  fs::directory_iterator sizes(theme, error);
  for (; !error && sizes != fs::directory_iterator(); sizes.increment(error)) {
    for (const char* extension : {".png", ".svg"}) {
      fs::path picture = sizes->path() / "apps" / (std::string(name) + extension);
      std::error_code statError;
      if (fs::is_regular_file(picture, statError)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> dataDirs(const Environment& env) {
  std::vector<std::string> dirs;
  if (auto home = env.find("XDG_DATA_HOME"); home && isAbsolute(*home)) {
    dirs.emplace_back(*home);
  } else if (auto userHome = env.find("HOME"); userHome && isAbsolute(*userHome)) {
    dirs.push_back(std::string(*userHome) + "/.local/share");
  }
  std::string_view system = "/usr/local/share:/usr/share";
  if (auto set = env.find("XDG_DATA_DIRS"); set && !set->empty()) system = *set;
  for (std::string_view dir : split(system, ':')) {
    if (isAbsolute(dir)) dirs.emplace_back(dir);
  }
  return dirs;
}

bool themeHasIcon(const Environment& env, std::string_view name) {
  for (const std::string& dir : dataDirs(env)) {
    if (holdsIcon(fs::path(dir) / "icons" / "hicolor", name)) return true;
  }
  return false;
}

}  // namespace zavivede::menubar
