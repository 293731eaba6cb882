#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "menubar/desktop_entry.h"
#include "menubar/desktop_entry_check.h"
#include "kit/eventually.h"
#include "menubar/launch_agent.h"
#include "kit/fake_commands.h"
#include "kit/test_http.h"

using namespace zavivede;
namespace zt = zavivede::testing;
using menubar::App;
using menubar::LoginItemKind;
using zavivede::testing::readFile;
using zt::execValue;
using zt::parseExec;
using zt::validate;
// The macOS login item is written the same on every platform, so its tests
// run here too, with the kind named.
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

// Enable without a file-creation mask, so that the modes asked for show.
Result<void> enableUnmasked(const App& app) {
  mode_t old = ::umask(0);
  auto enabled = app.Enable();
  ::umask(old);
  return enabled;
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

  auto enabled = enableUnmasked(app);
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
  zt::FakeCommands fakes;
  fakes.recorder("launchctl", 0);
  zt::ScopedPathPrefix path(fakes.dir());

  App app{"ZaVivede", "", menubar::launchDirFor(home.path()), kLaunchd};
  ASSERT_TRUE(app.Enable());
  auto disabled = app.Disable();
  ASSERT_TRUE(disabled) << disabled.error().message;
  EXPECT_EQ(fakes.calls("launchctl"), std::vector<std::string>{"unload " + app.path()});
  EXPECT_FALSE(app.IsEnabled());

  // Nothing left to remove: launchctl is asked all the same, the removal fails.
  auto again = app.Disable();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "remove " + app.path() + ": No such file or directory");
  EXPECT_EQ(fakes.calls("launchctl").size(), 2u);
}

TEST(LaunchAgent, DisableKeepsTheFileWhenLaunchctlFails) {
  zt::TempDir home;
  zt::FakeCommands fakes;
  App app{"ZaVivede", "", menubar::launchDirFor(home.path()), kLaunchd};
  ASSERT_TRUE(app.Enable());
  {
    fakes.recorder("launchctl", 3);
    zt::ScopedPathPrefix path(fakes.dir());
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
  zt::FakeCommands fakes;
  fakes.recorder("launchctl", 0);
  zt::ScopedPathPrefix path(fakes.dir());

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
  EXPECT_TRUE(fakes.calls("launchctl").empty());
  EXPECT_EQ(readFile(outside + ".plist"), "keep me");
  EXPECT_EQ(readFile(outside + ".desktop"), "keep me too");
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// ---- The Linux login item: the XDG autostart entry ----

std::string ownExecutable() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return std::string(buffer, static_cast<size_t>(std::max<ssize_t>(length, 0)));
}

TEST(AutostartDir, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string_view> configHome, home;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "/home/ana", "/home/ana/.config/autostart"},
      {"", "/home/ana/", "/home/ana/.config/autostart"},
      {"/cfg", "/home/ana", "/cfg/autostart"},
      {"//cfg/./x/../y/", "/home/ana", "/cfg/y/autostart"},
      {"relative/cfg", "/home/ana", "/home/ana/.config/autostart"},
      {std::nullopt, std::nullopt, ".config/autostart"},
      {"", "", ".config/autostart"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(menubar::autostartDirFor(c.configHome, c.home), c.expected)
        << (c.configHome ? *c.configHome : "(unset)") << " " << (c.home ? *c.home : "(unset)");
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  EXPECT_EQ(menubar::launchDir,
            menubar::autostartDirFor(config ? std::optional<std::string_view>(config) : std::nullopt,
                                     home ? std::optional<std::string_view>(home) : std::nullopt));
}

TEST(Autostart, EnableWritesTheWholeEntryAndDisableRemovesIt) {
  zt::TempDir config;
  zt::FakeCommands fakes;
  fakes.recorder("launchctl");
  zt::ScopedPathPrefix path(fakes.dir());
  App app{"ZaVivede", "ZaVivede", menubar::autostartDirFor(config.path(), std::nullopt)};
  ASSERT_EQ(app.Kind, LoginItemKind::xdgAutostart) << "the kind of this platform";
  EXPECT_EQ(app.path(), config.path() + "/autostart/ZaVivede.desktop");
  EXPECT_FALSE(app.IsEnabled());

  auto enabled = enableUnmasked(app);
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_TRUE(app.IsEnabled());
  std::string expected =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=ZaVivede\n"
      "Exec=" + *menubar::execArgument(ownExecutable()) + "\n"
      "TryExec=" + menubar::desktopString(ownExecutable()) + "\n"
      "Icon=zavivede\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  EXPECT_EQ(zt::readFile(app.path()), expected);
  EXPECT_EQ(validate(app.path()), "");
  EXPECT_EQ(modeOf(config.path() + "/autostart"), 0777u);
  EXPECT_EQ(modeOf(app.path()), 0666u);

  // Whatever was there is replaced whole, and nothing else is left behind.
  zt::writeFile(app.path(), std::string(5000, 'x'));
  ASSERT_TRUE(app.Enable());
  EXPECT_EQ(zt::readFile(app.path()), expected);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(config.path() + "/autostart")) {
    files.push_back(entry.path().filename());
  }
  EXPECT_EQ(files, std::vector<std::string>{"ZaVivede.desktop"});

  auto disabled = app.Disable();
  ASSERT_TRUE(disabled) << disabled.error().message;
  EXPECT_FALSE(app.IsEnabled());
  auto again = app.Disable();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "remove " + app.path() + ": No such file or directory");
  EXPECT_TRUE(fakes.calls("launchctl").empty()) << "nothing to unload on Linux";
}

TEST(Autostart, TheUsersChoiceInPlaceOfTheEntryIsKept) {
  const std::string offEntry = "[Desktop Entry]\nType=Application\nName=ZaVivede\nExec=zavivede\n";
  struct Case {
    std::string what;
    std::string content;                  // the file found in place; empty: none
    mode_t mode = 0644;
    bool symlink = false;                 // a link to a file elsewhere holding `content`
    menubar::LoginItemWrite outcome;
  };
  using W = menubar::LoginItemWrite;
  const Case cases[] = {
      {"none", "", 0644, false, W::written},
      {"an older entry", offEntry + "X-GNOME-Autostart-enabled=true\n", 0644, false, W::written},
      {"Hidden=true", offEntry + "Hidden=true\n", 0644, false, W::leftOffByUser},
      {"GNOME switch off", offEntry + "X-GNOME-Autostart-enabled=false\n", 0644, false, W::leftOffByUser},
      {"read-only and switched off", offEntry + "Hidden=true\n", 0444, false, W::leftOffByUser},
      {"read-only", offEntry, 0444, false, W::keptReadOnly},
      {"a symbolic link", offEntry, 0644, true, W::keptSymlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir dir;
    App app{"ZaVivede", "ZaVivede", dir.path() + "/autostart"};
    std::filesystem::create_directories(app.Dir);
    std::string target = c.symlink ? dir.path() + "/kept.desktop" : app.path();
    if (!c.content.empty()) {
      zt::writeFile(target, c.content);
      ::chmod(target.c_str(), c.mode);
      if (c.symlink) std::filesystem::create_symlink(target, app.path());
    }
    auto written = app.EnableKeepingUserChoice();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, c.outcome);
    if (c.outcome == W::written) {
      EXPECT_EQ(zt::readFile(app.path()), *menubar::autostartEntry("ZaVivede", ownExecutable()));
    } else {
      EXPECT_EQ(zt::readFile(app.path()), c.content);
      EXPECT_EQ(std::filesystem::is_symlink(app.path()), c.symlink);
      EXPECT_EQ(modeOf(target), c.mode);
    }
  }
}

TEST(Autostart, TheNameShownFallsBackToTheFileName) {
  zt::TempDir dir;
  App app{"TorvaOnlinePlugin", "", dir.path()};
  ASSERT_TRUE(app.Enable());
  EXPECT_NE(zt::readFile(app.path()).find("\nName=TorvaOnlinePlugin\n"), std::string::npos);
}

bool answersPing(uint16_t port) {
  return zt::eventually([&] {
    try {
      return zt::httpGet(port, "/ping").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  });
}

// The agent installed where a path needs every escape, started as a desktop
// session starts it at login: by the Exec line of the entry it wrote.
TEST(Autostart, TheSessionStartsTheAgentFromTheEntryItWrote) {
  zt::TempDir root;
  std::string folder = root.path() + "/Za Vivede \"beta\" $HOME `x` \\ it's 100%";
  std::filesystem::create_directories(folder);
  std::string program = folder + "/zavivede";
  std::filesystem::copy_file(ZV_AGENT_BINARY, program);
  zt::TempDir home;
  std::string config = home.path() + "/.config";

  auto start = [&](const std::vector<std::string>& argv, uint16_t port) {
    zt::ProcessOptions options;
    options.program = argv.at(0);
    options.args.assign(argv.begin() + 1, argv.end());
    options.env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "XDG_CONFIG_HOME=" + config,
                   "KX_VIRODI_API_PORT=" + std::to_string(port)};
    options.workingDirectory = home.path();
    return std::make_unique<zt::ChildProcess>(options);
  };
  auto stop = [](zt::ChildProcess& agent) {
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(), 0) << agent.out() << agent.err();
  };

  uint16_t port = zt::reservePort();
  auto first = start({program}, port);
  ASSERT_TRUE(first->waitForOut("Enabling app...Done!")) << first->out() << first->err();
  std::string file = config + "/autostart/ZaVivede.desktop";
  std::string entry = zt::readFile(file);
  EXPECT_EQ(validate(file), "") << entry;
  std::vector<std::string> argv = parseExec(execValue(entry));
  EXPECT_EQ(argv, std::vector<std::string>{program}) << entry;
  stop(*first);

  auto atLogin = start(argv, port);
  EXPECT_TRUE(answersPing(port)) << atLogin->out() << atLogin->err();
  ASSERT_TRUE(atLogin->waitForOut("Enabling app...Done!"));
  EXPECT_EQ(zt::readFile(file), entry) << "the same entry again";
  stop(*atLogin);
}

}  // namespace
