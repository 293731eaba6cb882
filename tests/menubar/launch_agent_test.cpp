#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "menubar/launch_agent.h"
#include "support/stand_ins.h"

using namespace zavivede;
namespace zt = zavivede::testing;
using menubar::App;
using zavivede::testing::readFile;
// These tests are of the macOS login item, which is written the same on every
// platform; the Linux one has its own.
constexpr auto kLaunchd = menubar::LoginItemKind::launchdJob;

namespace {

// Written out here on its own so that a change of the template shows.
std::string expectedPlist(const std::string& name) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "  <dict>\n"
         "    <key>Label</key>\n"
         "    <string>com.TorvaOnline." +
         name +
         "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "      <array>\n"
         "        <string>/Applications/ZaVivede.app/Contents/MacOS/ZaVivede</string>\n"
         "      </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "  </dict>\n"
         "</plist>";
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(LaunchDir, JoinsHomeAndCleansThePath) {
  struct Case {
    std::optional<std::string_view> home;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "Library/LaunchAgents"},
      {"", "Library/LaunchAgents"},
      {"/home/ana", "/home/ana/Library/LaunchAgents"},
      {"/home/ana/", "/home/ana/Library/LaunchAgents"},
      {"//home//./ana/.", "/home/ana/Library/LaunchAgents"},
      {"/home/x/../ana", "/home/ana/Library/LaunchAgents"},
      {"relative/home", "relative/home/Library/LaunchAgents"},
      {"/", "/Library/LaunchAgents"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(menubar::launchDirFor(c.home), c.expected) << (c.home ? *c.home : "(unset)");
  }
}

TEST(LaunchAgent, EnableCreatesTheFoldersAndWritesTheExactFile) {
  zt::TempDir home;
  App app{"ZaVivede", "ZaVivede", menubar::launchDirFor(home.path()), kLaunchd};
  EXPECT_EQ(app.path(), home.path() + "/Library/LaunchAgents/ZaVivede.plist");
  EXPECT_FALSE(app.IsEnabled());

  mode_t old = ::umask(0);
  auto enabled = app.Enable();
  ::umask(old);
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_TRUE(app.IsEnabled());
  std::string content = readFile(app.path());
  EXPECT_EQ(content, expectedPlist("ZaVivede"));
  EXPECT_EQ(content.back(), '>') << "no line feed after </plist>";
  EXPECT_EQ(modeOf(home.path() + "/Library"), 0777u);
  EXPECT_EQ(modeOf(home.path() + "/Library/LaunchAgents"), 0777u);
  EXPECT_EQ(modeOf(app.path()), 0666u);

  // A longer file left by someone else is cut to the template.
  zt::writeFile(app.path(), std::string(2000, 'x'));
  ASSERT_TRUE(app.Enable());
  EXPECT_EQ(readFile(app.path()), expectedPlist("ZaVivede"));
}

TEST(LaunchAgent, NameIsWrittenUnescapedAndEndsTheLabel) {
  zt::TempDir dir;
  App app{"a<b>&\"c", "", dir.path(), kLaunchd};
  ASSERT_TRUE(app.Enable());
  EXPECT_EQ(readFile(dir.path() + "/a<b>&\"c.plist"), expectedPlist("a<b>&\"c"));
}

TEST(LaunchAgent, EnableReportsAFolderThatCannotBeMade) {
  zt::TempDir dir;
  zt::writeFile(dir.path() + "/Library", "a file where the folder should be");
  App app{"ZaVivede", "ZaVivede", menubar::launchDirFor(dir.path()), kLaunchd};
  auto enabled = app.Enable();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message, "mkdir " + dir.path() + "/Library: Not a directory");
}

TEST(LaunchAgent, DisableUnloadsThenRemoves) {
  zt::TempDir home;
  zt::StandIns standIns;
  standIns.recorder("launchctl", 0);
  zt::ScopedPathPrefix path(standIns.dir());

  App app{"ZaVivede", "", menubar::launchDirFor(home.path()), kLaunchd};
  ASSERT_TRUE(app.Enable());
  auto disabled = app.Disable();
  ASSERT_TRUE(disabled) << disabled.error().message;
  EXPECT_EQ(standIns.calls("launchctl"), std::vector<std::string>{"unload " + app.path()});
  EXPECT_FALSE(app.IsEnabled());

  // Nothing left to remove: launchctl is asked all the same, the removal fails.
  auto again = app.Disable();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "remove " + app.path() + ": No such file or directory");
  EXPECT_EQ(standIns.calls("launchctl").size(), 2u);
}

TEST(LaunchAgent, DisableKeepsTheFileWhenLaunchctlFails) {
  zt::TempDir home;
  zt::StandIns standIns;
  App app{"ZaVivede", "", menubar::launchDirFor(home.path()), kLaunchd};
  ASSERT_TRUE(app.Enable());
  {
    standIns.recorder("launchctl", 3);
    zt::ScopedPathPrefix path(standIns.dir());
    auto disabled = app.Disable();
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().message, "exit status 3");
    EXPECT_TRUE(app.IsEnabled());
  }
  {
    // No launchctl at all (as on Linux): the start failure is the error.
    zt::TempDir empty;
    std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", empty.path().c_str(), 1);
    auto disabled = app.Disable();
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().message.rfind("cannot start launchctl", 0), 0u) << disabled.error().message;
    EXPECT_TRUE(app.IsEnabled());
  }
}

TEST(LaunchAgent, NamesThatLeaveTheFolderAreRefusedBeforeAnythingIsTouched) {
  zt::TempDir root;
  std::string dir = root.path() + "/Library/LaunchAgents";
  std::filesystem::create_directories(dir);
  std::string outside = root.path() + "/Library/victim";
  zt::writeFile(outside + ".plist", "keep me");
  zt::writeFile(outside + ".desktop", "keep me too");
  zt::StandIns standIns;
  standIns.recorder("launchctl", 0);
  zt::ScopedPathPrefix path(standIns.dir());

  for (auto kind : {kLaunchd, menubar::LoginItemKind::xdgAutostart}) {
    for (const std::string& name :
         std::vector<std::string>{"../victim", "a/b", "/etc/passwd", "..", ".", std::string("x\0y", 3)}) {
      App app{name, "", dir, kind};
      auto enabled = app.Enable();
      ASSERT_FALSE(enabled) << name;
      EXPECT_NE(enabled.error().message.find("invalid launch agent name"), std::string::npos);
      EXPECT_FALSE(app.Disable()) << name;
      EXPECT_FALSE(app.IsEnabled()) << name;
    }
  }
  EXPECT_TRUE(standIns.calls("launchctl").empty());
  EXPECT_EQ(readFile(outside + ".plist"), "keep me");
  EXPECT_EQ(readFile(outside + ".desktop"), "keep me too");
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
