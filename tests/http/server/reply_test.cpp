/*
 * Checks the exact bytes that replies are made of: JSON string escaping, the four-member response
 * envelope built on it, and the finished text and picture replies. The reply tests write into a
 * RecordingReply, which keeps status, headers and body in memory, so no server or socket is
 * involved.
 */
#include <gtest/gtest.h>

#include "base/json_text.h"
#include "http/server/reply.h"
#include "kit/recording_reply.h"

using namespace zavivede;
using zavivede::testing::RecordingReply;

namespace {

std::string jsonQuoted(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonEscaping, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<b>&</b>", "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""},
      {"quote\" back\\slash", "\"quote\\\" back\\\\slash\""},
      {"line\nfeed\ttab\rcr", "\"line\\nfeed\\ttab\\rcr\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f", "\"\\u001f\""},
      {"sep\u2028par\u2029", "\"sep\\u2028par\\u2029\""},
      {"ação ✓ 😀", "\"ação ✓ 😀\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
      {"\xc3", "\"\xEF\xBF\xBD\""},                        // truncated sequence
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},         // overlong "/"
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out) << c.in;
}

TEST(ResponseEnvelope, AllFourMembersInOrderEvenWhenEmpty) {
  EXPECT_EQ(toJson(http::Response{}), R"({"code":0,"message":"","detail":"","data":""})");
  EXPECT_EQ(toJson(http::Response{-42, "<ok>", "a&b", "x"}),
            R"({"code":-42,"message":"\u003cok\u003e","detail":"a\u0026b","data":"x"})");
}

TEST(ReplyForms, WriteResponseIsPlainTextWithLineFeedAndKeepsCorsHeaders) {
  RecordingReply w;
  // Set before the response is written, as headers must be in place before the body starts.
  setCorsHeaders(w);
  writeResponse(w, 400, http::Response{0, "<m>", "", ""});
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"code\":0,\"message\":\"\\u003cm\\u003e\",\"detail\":\"\",\"data\":\"\"}\n");
  EXPECT_EQ(w.fields.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.fields.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.fields.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.fields.get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_FALSE(w.fields.get("Access-Control-Allow-Methods"));
}

TEST(ReplyForms, PictureIsTheCheckMarkJpeg) {
  RecordingReply w;
  writePicture(w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.fields.get("Content-Type"), "image/jpg");
  // The size is asserted because substr(1008) below throws on a shorter body.
  ASSERT_EQ(w.body.size(), 1010u);
  // JPEG start and end markers, JFIF 1.01 header, progressive frame (SOF2).
  EXPECT_EQ(w.body.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(w.body.substr(1008), "\xFF\xD9");
  // The JFIF name starts at byte 6, after three two-byte fields: start marker, segment marker and
  // segment length.
  EXPECT_EQ(w.body.substr(6, 7), std::string("JFIF\0\x01\x01", 7));
  EXPECT_NE(w.body.find("\xFF\xC2"), std::string::npos);
  EXPECT_TRUE(http::picture.starts_with("data:image/jpg;base64,"));
}

}  // namespace
