/*
 * Checks the record of per-site allow and refuse decisions through the text file behind it: where
 * the file sits, what its lines look like, and how it fares under hand edits, unreadable content
 * and writers at once. Apart from the path test, the tests work in a fresh temporary folder and
 * compare the answers of choiceFor and entries with what is on disk. Several objects are opened on
 * one path and files are rewritten under a live object, so the file is the shared state, not the
 * object's memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "runtime/site_choices.h"
#include "kit/fake_commands.h"

namespace {

using namespace zavivede;
using zavivede::testing::TempDir;

// The result is dereferenced unchecked, so the text must be a URL that parses. Upper case, a
// default port and a trailing slash are all accepted in this mode.
http::Origin site(const char* text) { return *http::parseOrigin(text, http::OriginText::Url); }

// A relative or empty XDG_CONFIG_HOME counts as unset and falls back to .config under HOME, and a
// trailing slash is not doubled: "/c/" and "/c" give the same path. An empty HOME gives no path at
// all, rather than one at the root.
TEST(SiteChoices, LivesInTheUsersConfigurationFolder) {
  struct Case {
    std::vector<std::string> env;
    std::optional<std::string> path;
  } cases[] = {
      {{"XDG_CONFIG_HOME=/c", "HOME=/h"}, "/c/zavivede/sites"},
      {{"XDG_CONFIG_HOME=/c/", "HOME=/h"}, "/c/zavivede/sites"},
      {{"XDG_CONFIG_HOME=relative", "HOME=/h"}, "/h/.config/zavivede/sites"},
      {{"XDG_CONFIG_HOME=", "HOME=/h"}, "/h/.config/zavivede/sites"},
      {{"HOME=/h"}, "/h/.config/zavivede/sites"},
      {{"HOME="}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SiteChoices::pathFor(Environment(c.env)), c.path);
}

TEST(SiteChoices, KeepsEachSitesLastChoiceInAFileOnlyTheUserReads) {
  TempDir dir;
  // Neither "config" nor "zavivede" exists yet in the new folder, so the first set has to create
  // both before it can write.
  const std::string path = dir.path() + "/config/zavivede/sites";
  SiteChoices choices(path);
  EXPECT_FALSE(choices.choiceFor(site("https://app.example")));
  ASSERT_TRUE(choices.set(site("https://app.example"), SiteChoice::Allow));
  ASSERT_TRUE(choices.set(site("https://evil.example"), SiteChoice::Refuse));
  // Another spelling of the same site replaces its line.
  ASSERT_TRUE(choices.set(site("HTTPS://App.Example:443/"), SiteChoice::Refuse));
  EXPECT_EQ(choices.choiceFor(site("https://app.example")), SiteChoice::Refuse);
  EXPECT_EQ(choices.choiceFor(site("https://evil.example")), SiteChoice::Refuse);
  // The scheme is part of the site: a choice made for https says nothing about http on the same
  // host.
  EXPECT_FALSE(choices.choiceFor(site("http://app.example")));

  std::string text = zavivede::testing::readFile(path);
  EXPECT_TRUE(text.starts_with("# ZaVivede: the web sites you allowed")) << text;
  // A second line for the site would put the last occurrence after the first, so equal positions
  // rule out a leftover from the earlier Allow.
  EXPECT_EQ(text.find("app.example"), text.rfind("app.example")) << "one line a site: " << text;
  // The newline ties the match to the start of a line, and "20" is just the beginning of the year,
  // as the time of the decision varies.
  EXPECT_NE(text.find("\nrefuse https://evil.example 20"), std::string::npos) << text;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/config/zavivede").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ASSERT_EQ(choices.forget(site("https://app.example")), true);
  ASSERT_EQ(choices.forget(site("https://app.example")), false);
  EXPECT_FALSE(choices.choiceFor(site("https://app.example")));
  // A second object, as another copy of the agent or the command line is.
  SiteChoices again(path);
  ASSERT_EQ(again.entries().size(), 1u);
  EXPECT_EQ(again.entries()[0].site.text(), "https://evil.example");
  EXPECT_EQ(again.entries()[0].decided.size(), std::string("2027-01-04T22:25:13Z").size());
}

TEST(SiteChoices, AHandEditIsReadAtTheNextQuestionAndKeptWhenTheAgentWrites) {
  TempDir dir;
  const std::string path = dir.path() + "/sites";
  zavivede::testing::writeFile(path,
                     "# my sites\n"
                     "allow https://app.example\n"
                     "Allow   https://Other.example:443/   2026-12-01T10:00:00Z\n"
                     "\n"
                     "maybe https://what.example\n"
                     "refuse http://plain.example\n");
  SiteChoices choices(path);
  EXPECT_EQ(choices.choiceFor(site("https://app.example")), SiteChoice::Allow);
  EXPECT_EQ(choices.choiceFor(site("https://other.example")), SiteChoice::Allow);
  EXPECT_EQ(choices.choiceFor(site("http://plain.example")), SiteChoice::Refuse);
  EXPECT_FALSE(choices.choiceFor(site("https://what.example")));

  // The user changes their mind in an editor while the agent runs.
  zavivede::testing::writeFile(path, "# my sites\nrefuse https://app.example\n");
  // The same object answers with no call to reload, so it must notice the new content itself. The
  // other site lost its line and is undecided again.
  EXPECT_EQ(choices.choiceFor(site("https://app.example")), SiteChoice::Refuse);
  EXPECT_FALSE(choices.choiceFor(site("https://other.example")));

  // The agent's own write keeps the comment and what it does not read.
  zavivede::testing::writeFile(path, "# my sites\nmaybe https://what.example\nrefuse https://app.example\n");
  ASSERT_TRUE(choices.set(site("https://new.example"), SiteChoice::Allow));
  std::string text = zavivede::testing::readFile(path);
  EXPECT_TRUE(text.starts_with("# my sites\nmaybe https://what.example\nrefuse https://app.example\nallow "
                               "https://new.example 20"))
      << text;
  // The file gone: nothing is decided any more.
  std::filesystem::remove(path);
  EXPECT_FALSE(choices.choiceFor(site("https://app.example")));
}

TEST(SiteChoices, AFileThatCannotBeReadDecidesNothing) {
  TempDir dir;
  const std::string path = dir.path() + "/sites";
  // One byte over the limit, the smallest size that has to be turned down.
  zavivede::testing::writeFile(path, std::string(SiteChoices::kMaxFileBytes + 1, '#'));
  SiteChoices tooLarge(path);
  EXPECT_TRUE(tooLarge.entries().empty());
  EXPECT_FALSE(tooLarge.set(site("https://app.example"), SiteChoice::Allow)) << "never truncates what it cannot read";
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  SiteChoices folder(path);
  EXPECT_TRUE(folder.entries().empty());
  // Without a folder to keep them in, choices last as long as the object.
  SiteChoices memory(std::nullopt);
  ASSERT_TRUE(memory.set(site("https://app.example"), SiteChoice::Allow));
  EXPECT_EQ(memory.choiceFor(site("https://app.example")), SiteChoice::Allow);
  EXPECT_EQ(memory.forget(site("https://app.example")), true);
}

TEST(SiteChoices, WritersAtOnceLoseNoChoice) {
  TempDir dir;
  const std::string path = dir.path() + "/sites";
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Each its own object, as separate processes are.
      SiteChoices mine(path);
      // The 4 writers times 25 sites make 100 different names. A writer that read the file, then
      // wrote it back without keeping the others out, would drop the lines added in between, and
      // the count below would fall short.
      for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(mine.set(site(fmt::format("https://s{}-{}.example", w, i).c_str()), SiteChoice::Allow));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(SiteChoices(path).entries().size(), 100u);
}

}  // namespace
