#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <cstdint>
#include <regex>
#include <set>

#include "base/codecs.h"
#include "business/image_bytes.h"
#include "business/multipart_form.h"
#include "business/temp_image.h"
#include "kit/sim/business_system.h"
#include "kit/agent_process.h"
#include "kit/pseudo_random_bytes.h"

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

TEST(MultipartForm, IsSentAroundAPartWrittenElsewhere) {
  MultipartForm form("b0undary");
  form.startFilePart("file", "/tmp/image1.png");
  const std::string head = form.take();
  EXPECT_TRUE(form.body().empty());
  form.close();
  const std::string tail = form.take();
  EXPECT_EQ(head + "\x89PNG" + tail,
            "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"/tmp/image1.png\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n\x89PNG\r\n--b0undary--\r\n");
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
    char part[8] = {};
    EXPECT_EQ(file->readAt(1, part, 3), 3u);
    EXPECT_EQ(std::string_view(part, 3), "yte");
    EXPECT_EQ(file->readAt(3, part, sizeof part), 2u);
    EXPECT_EQ(file->readAt(5, part, sizeof part), 0u);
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

std::string noise(size_t size) { return zavivede::testing::pseudoRandomBytes(size, 88675123u); }

std::string brokenIntoLines(std::string_view text, size_t width, std::string_view lineEnd) {
  return zavivede::testing::inLines(text, width, lineEnd);
}

// Decoding piece by piece gives what the whole text decoded at once gives
// (base64 of the agent's codecs, line breaks taken out first): the same
// bytes, or the same fault at the same place. The sizes lie around the
// decoder's pieces of 64 KiB of text.
TEST(ImageBytes, DecodesPieceByPieceAsTheWholeTextWould) {
  std::vector<std::string> texts = {"", "\r\n", "=", "==", "====", "A", "AA==", "AAA=", "QQ==\n", "Q=Q=", "\n=\n="};
  for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{49'151}, size_t{49'152}, size_t{49'153},
                      size_t{98'305}, size_t{200'000}}) {
    const std::string text = toBase64(noise(size));
    texts.push_back(text);
    texts.push_back(brokenIntoLines(text, 76, "\r\n"));
    texts.push_back(brokenIntoLines(text, 65'535, "\n"));
    texts.push_back(text.substr(0, text.size() - 1));
    texts.push_back(text + "=");
    texts.push_back(text + "\t");
    std::string faulty = text;
    faulty[faulty.size() * 3 / 4] = '*';
    texts.push_back(faulty);
    texts.push_back(brokenIntoLines(faulty, 64, "\r\n"));
  }
  for (const auto& text : texts) {
    std::string joined = text;
    std::erase_if(joined, [](char c) { return c == '\r' || c == '\n'; });
    const auto whole = fromBase64(joined);
    SCOPED_TRACE(::testing::Message() << text.size() << " characters, ending " << text.substr(text.size() - std::min<size_t>(text.size(), 8)));

    std::string pieces;
    size_t largest = 0;
    auto decoded = decodeImageInto(text, [&](std::string_view piece) -> Result<void> {
      largest = std::max(largest, piece.size());
      pieces += piece;
      return {};
    });
    auto facts = inspectImage(text);
    if (whole) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_TRUE(pieces == *whole);
      EXPECT_LE(largest, 48u * 1024);
      EXPECT_EQ(decodeImage(text), *whole);
      EXPECT_TRUE(checkImage(text));
      ASSERT_TRUE(facts);
      EXPECT_EQ(facts->size, whole->size());
      EXPECT_EQ(facts->sha1, sha1Hex(*whole));
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, whole.error().message);
      ASSERT_FALSE(checkImage(text));
      EXPECT_EQ(checkImage(text).error().message, whole.error().message);
      ASSERT_FALSE(facts);
      EXPECT_EQ(facts.error().message, whole.error().message);
    }
  }
}

TEST(ImageBytes, ASinksFailureStopsTheDecoding) {
  int calls = 0;
  auto decoded = decodeImageInto(toBase64(noise(200'000)), [&](std::string_view) -> Result<void> {
    ++calls;
    return fail("disk full");
  });
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message, "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
