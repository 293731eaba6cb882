// Desktop Entry values: what the autostart entry is written with.
#include <gtest/gtest.h>

#include "menubar/desktop_entry.h"
#include "menubar/desktop_entry_check.h"
#include "kit/fake_commands.h"

using namespace zavivede;
namespace zt = zavivede::testing;
using zt::execValue;
using zt::parseExec;
using zt::validate;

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
  for (std::string bad : {std::string("/a\nb"), std::string("/a\tb"), std::string("/a\x7f"), std::string("/a\xff"),
                          std::string("/a\xc3")}) {
    auto argument = menubar::execArgument(bad);
    ASSERT_FALSE(argument) << bad;
    EXPECT_NE(argument.error().message.find("cannot stand in a desktop entry"), std::string::npos);
  }
}

TEST(DesktopEntry, StringValuesKeepEveryCharacter) {
  EXPECT_EQ(menubar::desktopString("ZaVivede"), "ZaVivede");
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
    // TryExec is a plain string: escaped as one, never quoted.
    EXPECT_EQ(zt::unescapeString(zt::tryExecValue(*entry)), program) << *entry;
  }
}

// The format allows no "=" in the program's name or path, quoted or not: an
// agent under such a path gets a clear refusal, not an entry that a desktop
// may run as something else. An argument may hold one.
TEST(DesktopEntry, AProgramPathWithAnEqualsSignIsRefused) {
  for (std::string program : {std::string("/opt/a=b/zavivede"), std::string("/opt/x/zavi=vede"), std::string("=")}) {
    auto entry = menubar::autostartEntry("ZaVivede", program);
    ASSERT_FALSE(entry) << program;
    EXPECT_NE(entry.error().message.find("cannot stand in a desktop entry"), std::string::npos);
    EXPECT_NE(entry.error().message.find(program), std::string::npos) << entry.error().message;
    EXPECT_FALSE(menubar::execProgram(program)) << program;
  }
  auto argument = menubar::execArgument("--key=value");
  ASSERT_TRUE(argument);
  EXPECT_EQ(parseExec(*argument), std::vector<std::string>{"--key=value"});
}

TEST(DesktopEntry, AnEntryIsSwitchedOffAsDesktopsSwitchItOff) {
  struct Case {
    std::string entry;
    bool off;
  };
  const std::string head = "[Desktop Entry]\nType=Application\nName=ZaVivede\nExec=zavivede\n";
  const Case cases[] = {
      {head, false},
      {head + "Hidden=true\n", true},
      {head + "Hidden = true\n", true},  // blanks around "=" are allowed
      {head + "Hidden=false\n", false},
      {head + "X-GNOME-Autostart-enabled=false\n", true},
      {head + "X-GNOME-Autostart-enabled=true\n", false},
      {head + "X-GNOME-Autostart-enabled=false", true},  // no line feed at the end
      {"[Desktop Entry]\r\nHidden=true\r\n", true},
      {head + "# Hidden=true\n", false},
      // Only the main group counts: an action's keys are not the entry's.
      {head + "[Desktop Action Off]\nHidden=true\n", false},
      {"[Other]\nHidden=true\n" + head, false},
      {head + "Hidden[pt]=true\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(menubar::autostartSwitchedOff(c.entry), c.off) << c.entry;
}

}  // namespace
