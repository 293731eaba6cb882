#include "base/whole_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/agent_process.h"

namespace zavivede {
namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the target is left in the folder: no temporary file, whatever happened.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(WholeFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/item.desktop";
  ASSERT_TRUE(writeFileWhole(file, std::string_view("first"), 0600));
  ASSERT_TRUE(writeFileWhole(file, std::string_view("second"), 0600));
  EXPECT_EQ(contentOf(file), "second");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"item.desktop"});
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST(WholeFile, ANewFileNeverReplacesWhatIsThere) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/code.key";
  auto first = writeNewFileWhole(file, std::vector<uint8_t>{'a'}, 0600);
  auto second = writeNewFileWhole(file, std::vector<uint8_t>{'b'}, 0600);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, NewFile::Written);
  EXPECT_EQ(*second, NewFile::AlreadyThere);
  EXPECT_EQ(contentOf(file), "a");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"code.key"});
}

TEST(WholeFile, AFailureNamesTheTargetNotTheTemporaryFile) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/missing/item.desktop";
  auto written = writeFileWhole(file, std::string_view("x"), 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "open " + file + ": No such file or directory");
}

}  // namespace
}  // namespace zavivede
