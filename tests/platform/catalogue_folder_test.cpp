/*
 * Checks how catalogueFolder derives the message folder from the path of the executable: a folder
 * named locale beside it wins, otherwise the answer is share/locale next to the executable's own
 * folder.
 */
#include "platform/catalogue_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kit/agent_process.h"
#include "kit/fake_commands.h"

namespace {

namespace zt = zavivede::testing;

TEST(CatalogueFolder, ABuildTreeUsesItsOwnAndAnInstalledAgentShareLocale) {
  zt::TempDir root;
  const std::string r = root.path();
  // A build tree: the build made "locale" beside the agent.
  std::filesystem::create_directories(r + "/build/locale/pt_BR/LC_MESSAGES");
  // Installed: /usr/bin also holds the locale program, a file of that name.
  std::filesystem::create_directories(r + "/usr/bin");
  // A check for mere existence would take this file for a build's folder and answer
  // /usr/bin/locale.
  zt::writeFile(r + "/usr/bin/locale", "#!/bin/sh\n");
  std::filesystem::create_directories(r + "/opt/zavivede/bin");
  struct Case {
    std::string executable;
    std::string folder;
  };
  const Case cases[] = {
      {r + "/build/zavivede", r + "/build/locale"},
      {r + "/usr/bin/zavivede", r + "/usr/share/locale"},
      {r + "/opt/zavivede/bin/zavivede", r + "/opt/zavivede/share/locale"},
      {"/usr/bin/zavivede", "/usr/share/locale"},
  };
  for (const Case& c : cases) EXPECT_EQ(zavivede::platform::catalogueFolder(c.executable), c.folder) << c.executable;
}

TEST(CatalogueFolder, TheTestsAgentFindsTheBuildsCatalogues) {
  // Compared as paths, not strings, so a doubled slash in either one makes no difference.
  EXPECT_EQ(std::filesystem::path(zavivede::platform::catalogueFolder(ZV_AGENT_BINARY)),
            std::filesystem::path(ZV_CATALOGUE_DIR));
}

}  // namespace
