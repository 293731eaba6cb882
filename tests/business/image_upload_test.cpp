#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "business/image_bytes.h"
#include "business/multipart_form.h"
#include "business/temp_image.h"
#include "sim/business_system.h"
#include "support/agent_process.h"

namespace {

using namespace zavivede;
using namespace zavivede::business;

TEST(MultipartForm, WritesOneFilePartWithTheNameEscaped) {
  MultipartForm form("b0undary");
  form.startFilePart("file", R"(/tmp/a "quoted" \ name.png)");
  form.append("\x89PNG");
  form.close();
  EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=b0undary");
  EXPECT_EQ(form.body(),
            "--b0undary\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"/tmp/a \\\"quoted\\\" \\\\ name.png\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n"
            "\x89PNG\r\n--b0undary--\r\n");
  auto parts = sim::parseMultipart(form.contentType(), form.body());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ(parts->at(0).body, "\x89PNG");
}

TEST(MultipartForm, DrawsAFreshBoundaryEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto form = MultipartForm::create();
    ASSERT_TRUE(form);
    EXPECT_TRUE(std::regex_match(form->boundary(), std::regex("[0-9a-f]{60}"))) << form->boundary();
    seen.insert(form->boundary());
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(TempImage, IsANewFileOnlyTheUserCanRead) {
  zavivede::testing::TempDir dir;
  std::set<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    auto file = createTempImage(dir.path());
    ASSERT_TRUE(file) << file.error().message;
    std::filesystem::path path(file->path());
    EXPECT_EQ(path.parent_path(), std::filesystem::path(dir.path()));
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("image[0-9]+\\.png"))) << path;
    struct stat info {};
    ASSERT_EQ(::stat(file->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(file->write("bytes"));
    std::string back;
    ASSERT_TRUE(file->readAll([&](std::string_view piece) { back += piece; }));
    EXPECT_EQ(back, "bytes");
    paths.insert(file->path());
  }
  EXPECT_EQ(paths.size(), 20u);
  auto missing = createTempImage(dir.path() + "/no/such/folder");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos) << missing.error().message;
}

TEST(TempImage, LivesInTheSystemsTemporaryFolder) {
  EXPECT_EQ(temporaryFolder(Environment({"TMPDIR=/var/tmp/x"})), "/var/tmp/x");
  EXPECT_EQ(temporaryFolder(Environment({"TMPDIR="})), "/tmp");
  EXPECT_EQ(temporaryFolder(Environment()), "/tmp");
}

TEST(ImageBytes, DecodesStandardBase64SkippingLineBreaksOnly) {
  EXPECT_EQ(decodeImage("aGVsbG8="), "hello");
  EXPECT_EQ(decodeImage("aGVs\r\nbG8=\n"), "hello");
  for (std::string bad : {"aGVsbG8", "aGVs bG8=", "data:image/png;base64,aGVsbG8=", "aGVsbG8=\t", "a-_="}) {
    EXPECT_FALSE(decodeImage(bad)) << bad;
  }
  EXPECT_EQ(sha1Hex("hello"), "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
}

}  // namespace
