// Whether the desktop's icon theme has the agent's icon, looked up in the XDG
// data folders of an environment of the test's making.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "menubar/theme_icon.h"
#include "kit/agent_process.h"
#include "kit/fake_commands.h"

using namespace zavivede;
namespace zt = zavivede::testing;

namespace {

TEST(ThemeIcon, DataFoldersAreTheUsersThenTheSystemsAbsoluteOnes) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {{"HOME=/home/ana"}, {"/home/ana/.local/share", "/usr/local/share", "/usr/share"}},
      {{"HOME=/home/ana", "XDG_DATA_HOME=/data", "XDG_DATA_DIRS=/opt/share:/usr/share"},
       {"/data", "/opt/share", "/usr/share"}},
      {{"HOME=/home/ana", "XDG_DATA_DIRS="}, {"/home/ana/.local/share", "/usr/local/share", "/usr/share"}},
      // A relative or empty entry is not a folder: it is left out.
      {{"HOME=/home/ana", "XDG_DATA_HOME=data", "XDG_DATA_DIRS=share::/opt/share:"},
       {"/home/ana/.local/share", "/opt/share"}},
      {{"HOME=relative", "XDG_DATA_DIRS=/usr/share"}, {"/usr/share"}},
      {{}, {"/usr/local/share", "/usr/share"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EXPECT_EQ(menubar::dataDirs(Environment(c.env)), c.dirs);
  }
}

TEST(ThemeIcon, IsFoundAsAPngOfAnySizeOrTheSvgOfTheHicolorThemeInAnyDataFolder) {
  struct Case {
    std::string what;
    std::string file;  // under the data folder; empty: nothing
    std::string where;  // "system" (XDG_DATA_DIRS), "user" (XDG_DATA_HOME), "home" (~/.local/share), "relative"
    bool found;
  };
  const Case cases[] = {
      {"a PNG of 64 pixels", "icons/hicolor/64x64/apps/zavivede.png", "system", true},
      {"a PNG of 16 pixels", "icons/hicolor/16x16/apps/zavivede.png", "system", true},
      {"the SVG", "icons/hicolor/scalable/apps/zavivede.svg", "system", true},
      {"in XDG_DATA_HOME", "icons/hicolor/48x48/apps/zavivede.png", "user", true},
      {"in ~/.local/share", "icons/hicolor/48x48/apps/zavivede.png", "home", true},
      {"nothing", "", "system", false},
      {"another program's icon", "icons/hicolor/64x64/apps/other.png", "system", false},
      {"another theme", "icons/Adwaita/64x64/apps/zavivede.png", "system", false},
      {"another kind of picture", "icons/hicolor/64x64/apps/zavivede.xpm", "system", false},
      {"not in apps", "icons/hicolor/64x64/mimetypes/zavivede.png", "system", false},
      {"a folder of that name", "icons/hicolor/64x64/apps/zavivede.png/", "system", false},
      {"under a relative XDG_DATA_DIRS entry", "icons/hicolor/64x64/apps/zavivede.png", "relative", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir home, data, empty;
    std::string root = c.where == "home" ? home.path() + "/.local/share" : data.path();
    if (!c.file.empty()) {
      std::filesystem::path file = std::filesystem::path(root) / c.file;
      if (c.file.ends_with("/")) {
        std::filesystem::create_directories(file);
      } else {
        std::filesystem::create_directories(file.parent_path());
        zt::writeFile(file.string(), "picture");
      }
    }
    std::vector<std::string> env = {"HOME=" + home.path()};
    if (c.where == "system") env.push_back("XDG_DATA_DIRS=" + empty.path() + ":" + data.path());
    if (c.where == "user") env.push_back("XDG_DATA_HOME=" + data.path());
    if (c.where == "home" || c.where == "user") env.push_back("XDG_DATA_DIRS=" + empty.path());
    if (c.where == "relative") {
      // A path that leads to the folder from here, but is not absolute.
      env.push_back("XDG_DATA_DIRS=" + std::filesystem::relative(data.path()).string());
      ASSERT_TRUE(std::filesystem::exists(std::filesystem::relative(data.path()) / c.file));
    }
    EXPECT_EQ(menubar::themeHasIcon(Environment(env), menubar::kThemeIconName), c.found);
  }
}

}  // namespace
