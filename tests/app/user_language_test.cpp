// The agent in a Brazilian locale: its own texts are translated (see
// command_line_test.cpp), and everything else it writes keeps the bytes it
// has under any locale.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "kit/agent_process.h"
#include "kit/locales.h"
#include "kit/fake_commands.h"

namespace {

namespace zt = zavivede::testing;

// The C library's own words in an error's cause are not the agent's: a page
// or a log reader meets them as they are on every machine, and a process in
// pt_BR would have them in Portuguese ("Não é um diretório").
TEST(AgentInABrazilianLocale, TheSystemsWordsInAConsoleLineStayAsEverywhere) {
  if (!zt::isLocaleInstalled("pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 is not installed (scripts/deps.sh makes it)";
  zt::TempDir home;
  // The login item cannot be written where a file stands for its folder.
  zt::writeFile(home.path() + "/.config", "not a folder");
  zt::Agent agent(zt::AgentOptions{.env = {"LANG=pt_BR.UTF-8", "LC_ALL=pt_BR.UTF-8"}, .home = home.path()});
  EXPECT_TRUE(agent.process().waitForOut("Enabling app...mkdir " + home.path() + "/.config: Not a directory"))
      << agent.process().out();
}

// The agent's own lines follow the user's language; a copy of the agent
// without its catalogue beside it says them in English, every word.
TEST(AgentInABrazilianLocale, ItsOwnLinesAreInPortugueseAndInEnglishWithoutItsCatalogue) {
  if (!zt::isLocaleInstalled("pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 is not installed (scripts/deps.sh makes it)";
  zt::TempDir copy;
  std::filesystem::create_directories(copy.path() + "/bin");
  const std::string withoutCatalogue = copy.path() + "/bin/zavivede";
  std::filesystem::copy_file(ZV_AGENT_BINARY, withoutCatalogue);
  struct Case {
    std::string what;
    std::string program;
    std::string said;
  };
  const Case cases[] = {
      {"the build's agent", ZV_AGENT_BINARY, "Enabling app...deixado desligado pelo usuário"},
      {"a copy without its catalogue", withoutCatalogue, "Enabling app...left off by the user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir home;
    // A login item the user switched off: the agent says it keeps it so.
    std::filesystem::create_directories(home.path() + "/.config/autostart");
    zt::writeFile(home.path() + "/.config/autostart/ZaVivede.desktop",
                  "[Desktop Entry]\nType=Application\nName=ZaVivede\nExec=zavivede\nHidden=true\n");
    zt::Agent agent(zt::AgentOptions{.program = c.program, .env = {"LANG=pt_BR.UTF-8"}, .home = home.path()});
    EXPECT_TRUE(agent.process().waitForOut(c.said)) << agent.process().out();
    ASSERT_TRUE(agent.waitListening());
    agent.process().signal(SIGTERM);
    EXPECT_EQ(agent.process().waitExit(), 0) << agent.process().err();
    // The agent's fixed console lines stay as they are in every language.
    EXPECT_NE(agent.process().out().find("Requesting quit\nFinished quitting\n"), std::string::npos)
        << agent.process().out();
  }
}

}  // namespace
