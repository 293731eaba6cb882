// The agent in a Brazilian locale: its own texts are translated (see
// command_line_test.cpp), and everything else it writes keeps the bytes it
// has under any locale.
#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/locales.h"
#include "support/stand_ins.h"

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

}  // namespace
