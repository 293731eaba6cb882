// The work files: names, kinds, modes, whole-file replacement and the
// exclusive creation that keeps a key from ever being overwritten.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "issuance/file_storage.h"
#include "issuance/issuance_test_support.h"
#include "kit/agent_process.h"

using namespace zavivede::issuance;
using namespace zavivede::issuance_test;
using zavivede::testing::TempDir;

namespace {

mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

size_t entriesIn(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

class Storage : public ::testing::Test {
 protected:
  void SetUp() override { previousMask = ::umask(022); }
  void TearDown() override { ::umask(previousMask); }

  TempDir dir;
  FileStorage storage{dir.path() + "/"};
  mode_t previousMask = 0;
};

TEST_F(Storage, NamesAreLowerCasedAndJoinedToTheFolder) {
  storage.SetName("275E78568711EBBF.KEY");
  EXPECT_EQ(storage.Filename, "275e78568711ebbf.key");
  EXPECT_EQ(storage.GetName(), dir.path() + "/275e78568711ebbf.key");
  storage.SetName("ÁÇÃO.CSR");
  EXPECT_EQ(storage.Filename, "áção.csr");
  EXPECT_EQ(FileStorage("./temp/").GetName(), "./temp/");
}

TEST_F(Storage, OnlyARegularFileExists) {
  storage.SetName("a.key");
  EXPECT_EQ(storage.FileExists(), false);
  writeFile(storage.GetName(), "x");
  EXPECT_EQ(storage.FileExists(), true);

  std::filesystem::create_directory(dir.path() + "/folder.key");
  storage.SetName("folder.key");
  EXPECT_EQ(storage.FileExists(), false);
  std::filesystem::create_symlink(dir.path() + "/a.key", dir.path() + "/link.key");
  storage.SetName("link.key");
  EXPECT_EQ(storage.FileExists(), false);

  FileStorage underAFile(dir.path() + "/a.key/");
  underAFile.SetName("b.key");
  EXPECT_FALSE(underAFile.FileExists());
}

TEST_F(Storage, WritesReplaceTheWholeFileWithTheirMode) {
  storage.SetName("x.csr");
  ASSERT_EQ(storage.Write(bytesOf("first version, longer")), 21u);
  ASSERT_EQ(storage.Write(bytesOf("second")), 6u);
  EXPECT_EQ(readFile(storage.GetName()), "second");
  EXPECT_EQ(modeOf(storage.GetName()), 0640u);
  auto read = storage.Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "second");

  storage.SetName("x.pfx");
  ASSERT_TRUE(storage.Write(bytesOf("pfx"), FileAccess::OwnerOnly));
  EXPECT_EQ(modeOf(storage.GetName()), 0600u);
  EXPECT_EQ(entriesIn(dir.path()), 2u) << "no temporary file is left";
}

TEST_F(Storage, AWriteIntoAMissingFolderNamesTheFile) {
  FileStorage missing(dir.path() + "/none/");
  missing.SetName("k.key");
  auto written = missing.Write(bytesOf("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "open " + dir.path() + "/none/k.key: No such file or directory");
  EXPECT_FALSE(missing.WriteNew(bytesOf("x"), FileAccess::OwnerOnly));
}

TEST_F(Storage, ANewFileNeverReplacesWhatIsThere) {
  storage.SetName("k.key");
  EXPECT_EQ(storage.WriteNew(bytesOf("first"), FileAccess::OwnerOnly), NewFile::Written);
  EXPECT_EQ(modeOf(storage.GetName()), 0600u);
  EXPECT_EQ(storage.WriteNew(bytesOf("second"), FileAccess::OwnerOnly), NewFile::AlreadyThere);
  EXPECT_EQ(readFile(storage.GetName()), "first");

  std::filesystem::create_directory(dir.path() + "/dir.key");
  storage.SetName("dir.key");
  EXPECT_EQ(storage.WriteNew(bytesOf("x"), FileAccess::OwnerOnly), NewFile::AlreadyThere);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/dir.key"));
  EXPECT_EQ(entriesIn(dir.path()), 2u);
}

TEST_F(Storage, OfManyWritersOfANewFileExactlyOneWins) {
  std::atomic<int> written{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([&, i] {
      FileStorage mine(dir.path() + "/");
      mine.SetName("race.key");
      auto outcome = mine.WriteNew(bytesOf("writer " + std::to_string(i)), FileAccess::OwnerOnly);
      if (!outcome) ++failed;
      else if (*outcome == NewFile::Written) ++written;
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(written, 1);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(readFile(dir.path() + "/race.key").starts_with("writer "));
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST_F(Storage, ReadsNoLinkAndRemovesFiles) {
  writeFile(dir.path() + "/real", "secret elsewhere");
  std::filesystem::create_symlink(dir.path() + "/real", dir.path() + "/l.p7b");
  storage.SetName("l.p7b");
  EXPECT_FALSE(storage.Read());

  storage.SetName("gone.csr");
  EXPECT_FALSE(storage.Read());
  EXPECT_FALSE(storage.Remove());
  ASSERT_TRUE(storage.Write(bytesOf("x")));
  EXPECT_EQ(storage.Remove(), 1);
  EXPECT_EQ(storage.FileExists(), false);
}

}  // namespace
