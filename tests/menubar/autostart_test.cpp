// The login item of a Linux desktop: the XDG autostart entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <stdexcept>

#include "menubar/desktop_entry.h"
#include "menubar/eventually.h"
#include "menubar/launch_agent.h"
#include "support/agent_process.h"
#include "support/stand_ins.h"
#include "support/test_http.h"

using namespace zavivede;
namespace zt = zavivede::testing;
using menubar::App;
using menubar::LoginItemKind;

namespace {

// Program paths that a Desktop Entry has to quote or escape.
const std::vector<std::string> kOddPaths = {
    "/usr/bin/zavivede",
    "/opt/Za Vivede/zavivede",
    "/tmp/say \"hi\"/zavivede",
    "/tmp/$HOME/zavivede",
    "/tmp/back\\slash/zavivede",
    "/tmp/`date`/zavivede",
    "/tmp/it's; rm -rf ~ | cat & (x) <y> *?#/zavivede",
    "/tmp/100%/%f/zavivede",
    "/tmp/assinatura digital ção/zavivede",
};

// Reads an Exec value back as a desktop session does: first the escapes of
// the type string, then the arguments, quoted or not, then "%%".
std::vector<std::string> parseExec(const std::string& value) {
  // First pass undoes the string escapes, so the argument pass below sees the text as it was
  // before the file format doubled its backslashes. The file text \\$ becomes \$ here and $ after
  // the quotes are read.
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as it stands.
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      default: throw std::runtime_error("unknown escape in " + value);
    }
  }
  std::vector<std::string> args;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    // A quote opens a quoted argument only at the argument's start. Further inside an unquoted one
    // it is an ordinary character.
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i == text.size()) throw std::runtime_error("unclosed quote in " + value);
        if (text[i] == '"') break;
        if (text[i] == '\\') {
          // Inside quotes a backslash may stand only before a double quote, backtick, dollar sign
          // or backslash; anything else throws, so a wrongly escaped path fails the test instead
          // of being read leniently.
          if (++i == text.size() || std::string_view("\"`$\\").find(text[i]) == std::string_view::npos) {
            throw std::runtime_error("bad escape inside quotes in " + value);
          }
        }
        arg += text[i];
      }
      ++i;
    } else {
      while (i < text.size() && text[i] != ' ') arg += text[i++];
    }
    // Percent signs come last, on the finished argument: "%%" gives one "%", while a single "%"
    // would be a field code that the session replaces, so it throws.
    std::string plain;
    for (size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] == '%') {
        if (k + 1 < arg.size() && arg[k + 1] == '%') {
          plain += '%';
          ++k;
          continue;
        }
        throw std::runtime_error("field code in " + value);
      }
      plain += arg[k];
    }
    args.push_back(plain);
  }
  return args;
}

std::string execValue(const std::string& entry) {
  // The leading newline ties the match to the start of a line, so a TryExec= line is not taken for
  // Exec=. A missing key gives an empty value, which parseExec turns into no arguments.
  size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  at += 6;
  // On a last line without a newline, find gives npos and substr cuts the huge count down to the
  // end of the entry.
  return entry.substr(at, entry.find('\n', at) - at);
}

// desktop-file-validate's verdict: empty when the file is valid and draws no
// remark.
std::string validate(const std::string& file) {
  zt::ProcessOptions options;
  options.program = "/usr/bin/desktop-file-validate";
  options.args = {file};
  options.env = {"PATH=/usr/bin:/bin"};
  zt::ChildProcess check(options);
  std::optional<int> status = check.waitExit();
  // An empty optional also differs from 0, so a check without an exit status is reported as -1 and
  // not taken for a valid file.
  if (status != 0) return "exit status " + std::to_string(status.value_or(-1)) + ": " + check.out() + check.err();
  return check.out() + check.err();
}

std::string ownExecutable() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink writes no terminating null, so the length sets the string's end; its -1 on failure is
  // raised to 0 and gives an empty path.
  return std::string(buffer, static_cast<size_t>(std::max<ssize_t>(length, 0)));
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  // ASSERT_EQ cannot be used in a function that returns a value. After a failed stat the zeroed
  // struct makes the result 0.
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// An unset, empty or relative config home falls back to .config under the home directory, and
// without a home the result stays relative. Absolute paths are normalized: //cfg/./x/../y/ becomes
// /cfg/y.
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
  // getenv gives null for an unset variable, and a string_view must not be built from null, hence
  // the step through nullopt.
  EXPECT_EQ(menubar::launchDir,
            menubar::autostartDirFor(config ? std::optional<std::string_view>(config) : std::nullopt,
                                     home ? std::optional<std::string_view>(home) : std::nullopt));
}

// Quoting puts a backslash before the special character, then the string type doubles each
// backslash. So /a"b has \" after the first step and \\" in the file, and one backslash in a path
// ends up as four.
TEST(DesktopEntry, ExecArgumentsAreQuotedAndEscapedTwice) {
  struct Case {
    std::string argument;
    std::string expected;
  };
  const Case cases[] = {
      {"/usr/bin/zavivede", R"("/usr/bin/zavivede")"},
      {"/opt/Za Vivede/z", R"("/opt/Za Vivede/z")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b", R"("/a\\$b")"},
      {"/a`b", R"("/a\\`b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/a%f", R"("/a%%f")"},
      {"/it's", R"("/it's")"},
      {" lead", R"(" lead")"},
      {"/ação", R"("/ação")"},
  };
  for (const auto& c : cases) {
    auto argument = menubar::execArgument(c.argument);
    ASSERT_TRUE(argument) << c.argument;
    EXPECT_EQ(*argument, c.expected) << c.argument;
    EXPECT_EQ(parseExec(*argument), std::vector<std::string>{c.argument});
  }
  // Control characters are refused, and so are bytes that are not UTF-8: 0xff never occurs in it,
  // and 0xc3 is a lead byte without its continuation.
  for (std::string bad : {std::string("/a\nb"), std::string("/a\tb"), std::string("/a\x7f"), std::string("/a\xff"),
                          std::string("/a\xc3")}) {
    auto argument = menubar::execArgument(bad);
    ASSERT_FALSE(argument) << bad;
    EXPECT_NE(argument.error().message.find("cannot stand in a desktop entry"), std::string::npos);
  }
}

TEST(DesktopEntry, StringValuesKeepEveryCharacter) {
  EXPECT_EQ(menubar::desktopString("ZaVivede"), "ZaVivede");
  // Only the leading space turns into \s; the one between a and b stays a plain space.
  EXPECT_EQ(menubar::desktopString(" a b\\c\nd\te\r"), "\\sa b\\\\c\\nd\\te\\r");
}

TEST(DesktopEntry, EveryOddPathMakesAValidEntryThatGivesThePathBack) {
  zt::TempDir dir;
  for (const std::string& program : kOddPaths) {
    auto entry = menubar::autostartEntry("ZaVivede", program);
    ASSERT_TRUE(entry) << program;
    std::string file = dir.path() + "/ZaVivede.desktop";
    zt::writeFile(file, *entry);
    EXPECT_EQ(validate(file), "") << program << "\n" << *entry;
    EXPECT_EQ(parseExec(execValue(*entry)), std::vector<std::string>{program}) << *entry;
  }
}

TEST(Autostart, EnableWritesTheWholeEntryAndDisableRemovesIt) {
  zt::TempDir config;
  zt::StandIns standIns;
  // The recorder comes first on PATH, so the empty call list at the end shows that neither Enable
  // nor Disable ran launchctl by name.
  standIns.recorder("launchctl");
  zt::ScopedPathPrefix path(standIns.dir());
  App app{"ZaVivede", "ZaVivede", menubar::autostartDirFor(config.path(), std::nullopt)};
  ASSERT_EQ(app.Kind, LoginItemKind::xdgAutostart) << "the kind of this platform";
  EXPECT_EQ(app.path(), config.path() + "/autostart/ZaVivede.desktop");
  EXPECT_FALSE(app.IsEnabled());

  // With no mask, the modes checked below are exactly those Enable asks for; under a umask of 022
  // they would read 0755 and 0644. The mask belongs to the whole process, so it is put back before
  // the ASSERT, which may leave the test.
  mode_t old = ::umask(0);
  auto enabled = app.Enable();
  ::umask(old);
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_TRUE(app.IsEnabled());
  // The program in Exec is the running one, here the test binary itself, so the expected line is
  // built from /proc/self/exe.
  std::string expected =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=ZaVivede\n"
      "Exec=" + *menubar::execArgument(ownExecutable()) + "\n"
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
  // Listing the directory would reveal a temporary file left over from the write.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(config.path() + "/autostart")) {
    files.push_back(entry.path().filename());
  }
  EXPECT_EQ(files, std::vector<std::string>{"ZaVivede.desktop"});

  auto disabled = app.Disable();
  ASSERT_TRUE(disabled) << disabled.error().message;
  EXPECT_FALSE(app.IsEnabled());
  // Disabling twice is an error, not a silent success: the second call reports the failed removal
  // with its path and the system's message.
  auto again = app.Disable();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "remove " + app.path() + ": No such file or directory");
  EXPECT_TRUE(standIns.calls("launchctl").empty()) << "nothing to unload on Linux";
}

TEST(Autostart, TheNameShownFallsBackToTheFileName) {
  zt::TempDir dir;
  App app{"TorvaOnlinePlugin", "", dir.path()};
  ASSERT_TRUE(app.Enable());
  // The newlines on both sides make the match cover the whole Name line.
  EXPECT_NE(zt::readFile(app.path()).find("\nName=TorvaOnlinePlugin\n"), std::string::npos);
}

bool answersPing(uint16_t port) {
  return zt::eventually([&] {
    // Until the agent listens, a request may throw; that counts as "not yet", so the polling goes
    // on instead of ending the test.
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
  // The agent runs from a copy in the odd folder, because the entry names the path of the program
  // that wrote it.
  std::filesystem::copy_file(ZV_AGENT_BINARY, program);
  zt::TempDir home;
  std::string config = home.path() + "/.config";

  auto start = [&](const std::vector<std::string>& argv, uint16_t port) {
    zt::ProcessOptions options;
    // An Exec line that yields no arguments makes at(0) throw here, before any process is started.
    options.program = argv.at(0);
    options.args.assign(argv.begin() + 1, argv.end());
    // HOME and XDG_CONFIG_HOME point into the temporary home, which keeps the entry out of the
    // real user's autostart folder.
    options.env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "XDG_CONFIG_HOME=" + config,
                   "KX_VIRODI_API_PORT=" + std::to_string(port)};
    options.workingDirectory = home.path();
    return std::make_unique<zt::ChildProcess>(options);
  };
  auto stop = [](zt::ChildProcess& agent) {
    agent.signal(SIGTERM);
    // Waiting for the exit matters beyond the status check: the next agent is started on the same
    // port.
    EXPECT_EQ(agent.waitExit(), 0) << agent.out() << agent.err();
  };

  uint16_t port = zt::reservePort();
  auto first = start({program}, port);
  // The entry is read only after this output, since the agent writes it while starting up.
  ASSERT_TRUE(first->waitForOut("Enabling app...Done!")) << first->out() << first->err();
  std::string file = config + "/autostart/ZaVivede.desktop";
  std::string entry = zt::readFile(file);
  EXPECT_EQ(validate(file), "") << entry;
  std::vector<std::string> argv = parseExec(execValue(entry));
  EXPECT_EQ(argv, std::vector<std::string>{program}) << entry;
  stop(*first);

  // The second start takes its program from the parsed Exec line, not from the path known to the
  // test, so an escaping mistake would show as a failed start.
  auto atLogin = start(argv, port);
  EXPECT_TRUE(answersPing(port)) << atLogin->out() << atLogin->err();
  ASSERT_TRUE(atLogin->waitForOut("Enabling app...Done!"));
  EXPECT_EQ(zt::readFile(file), entry) << "the same entry again";
  stop(*atLogin);
}

}  // namespace
