/*
 * Checks how files are written whole or not at all, and how temporaries left behind are cleared
 * away. The tests work on real files in a temporary folder of their own, then compare the content
 * of the target and the names left beside it. One writer replaces an existing target, the other
 * leaves it alone and reports that it was there. Failures come back as values whose message is
 * checked, not as exceptions.
 */
#include "base/atomic_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kit/agent_process.h"

namespace zavivede {
namespace {

// A file that cannot be opened reads as empty text, so a missing file and an empty one look alike
// here.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the target is left in the folder: no temporary file, whatever happened.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  // Hidden names and subfolders are listed, but subfolders are not entered. The order is
  // unspecified, so a test expecting several names must sort them.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/item.desktop";
  ASSERT_TRUE(writeFileAtomically(file, std::string_view("first"), 0600));
  ASSERT_TRUE(writeFileAtomically(file, std::string_view("second"), 0600));
  EXPECT_EQ(contentOf(file), "second");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"item.desktop"});
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // No permission for group or others: 0600 passes, 0644 would not.
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST(AtomicFile, ANewFileNeverReplacesWhatIsThere) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/code.key";
  auto first = writeNewFileWhole(file, std::vector<uint8_t>{'a'}, 0600);
  auto second = writeNewFileWhole(file, std::vector<uint8_t>{'b'}, 0600);
  // Finding the file already there is a success with its own value, not an error.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, NewFile::Written);
  EXPECT_EQ(*second, NewFile::AlreadyThere);
  EXPECT_EQ(contentOf(file), "a");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"code.key"});
}

TEST(AtomicFile, AFailureNamesTheTargetNotTheTemporaryFile) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/missing/item.desktop";
  auto written = writeFileAtomically(file, std::string_view("x"), 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "open " + file + ": No such file or directory");
}

TEST(AtomicFile, LeftTemporariesOfTheTargetGoAndNothingElse) {
  testing::TempDir dir;
  const std::string folder = dir.path() + "/";
  auto make = [&](const std::string& name) { std::ofstream(folder + name) << "sealed key"; };
  // A temporary's name is a dot, the target's name, a dot, twelve lowercase hexadecimal digits and
  // ".tmp". The names kept below each break one part of this, such as eleven or thirteen digits.
  const std::string own = ".abc.key.0123456789ab.tmp";
  make("abc.key");
  make(own);
  make(".abc.key.ffffffffffff.tmp");
  // Not of this target, not of this writer's pattern, or not a file.
  const std::vector<std::string> kept = {
      ".abd.key.0123456789ab.tmp", ".abc.csr.0123456789ab.tmp", ".abc.key.0123456789a.tmp",
      ".abc.key.0123456789abc.tmp", ".abc.key.0123456789AB.tmp", ".abc.key.0123456789xy.tmp",
      "abc.key.0123456789ab.tmp",  ".abc.key.0123456789ab.tmpx", ".abc.key..0123456789ab.tmp",
  };
  for (const std::string& name : kept) make(name);
  // A folder and a symbolic link with fitting names must stay as well; only regular files count as
  // temporaries.
  std::filesystem::create_directory(folder + ".abc.key.aaaaaaaaaaaa.tmp");
  std::filesystem::create_directory(folder + "sub");
  make("sub/" + own);
  make("elsewhere");
  std::filesystem::create_symlink(folder + "elsewhere", folder + ".abc.key.bbbbbbbbbbbb.tmp");

  auto removed = removeLeftTemporaries(folder + "abc.key");
  ASSERT_TRUE(removed) << removed.error().message;
  // The two are the name in own and the one ending in ffffffffffff.tmp.
  EXPECT_EQ(*removed, 2u);
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"abc.key", ".abc.key.aaaaaaaaaaaa.tmp", "sub", "elsewhere",
                                   ".abc.key.bbbbbbbbbbbb.tmp"});
  std::vector<std::string> left = namesIn(dir.path());
  std::sort(expected.begin(), expected.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
  // The same name one folder down is untouched: the search does not descend.
  EXPECT_TRUE(std::filesystem::exists(folder + "sub/" + own));
  EXPECT_EQ(contentOf(folder + "elsewhere"), "sealed key");

  // A folder that is not there holds nothing to remove.
  auto none = removeLeftTemporaries(folder + "missing/abc.key");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, 0u);
}

}  // namespace
}  // namespace zavivede
