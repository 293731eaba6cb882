// An error's kind is set where it arises and stays the cause's however many
// layers put their prefix in front of its message; the message itself reads
// as the layers wrote it.
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/codecs.h"
#include "base/records.h"

using namespace zavivede;

namespace {

// Two layers over a cause, each in one of the ways the code layers errors.
Result<int> cause(ErrorKind kind) { return fail(kind, "GET http://127.0.0.1:1/x: dropped: the caller has gone"); }

Result<std::string> service(ErrorKind kind) {
  auto reply = cause(kind);
  if (!reply) return fail("HTTP Request Error: ", reply.error());
  return std::string("reached");
}

Result<void> step(ErrorKind kind) {
  auto body = service(kind);
  if (!body) return std::unexpected(body.error().prefixed("Unexpected status: "));
  return {};
}

TEST(Errors, AKindIsKeptThroughEveryLayerAndTheMessageReadsAsTheLayersWroteIt) {
  for (ErrorKind kind : {ErrorKind::other, ErrorKind::cancelled, ErrorKind::transport, ErrorKind::bound,
                         ErrorKind::input, ErrorKind::refused}) {
    SCOPED_TRACE(std::string(errorKindName(kind)));
    Result<void> done = step(kind);
    ASSERT_FALSE(done);
    EXPECT_EQ(errorKindName(done.error().kind), errorKindName(kind));
    EXPECT_TRUE(done.error().is(kind));
    EXPECT_EQ(done.error().message,
              "Unexpected status: HTTP Request Error: GET http://127.0.0.1:1/x: dropped: the caller has gone");
  }
}

TEST(Errors, AnErrorSaysNoKindUnlessItsMakerGaveOne) {
  EXPECT_TRUE(Error().is(ErrorKind::other));
  EXPECT_TRUE(Error("plain").is(ErrorKind::other));
  auto failed = fail("plain");
  EXPECT_TRUE(failed.error().is(ErrorKind::other));
  EXPECT_EQ(failed.error().message, "plain");
  Error bounded("request body larger than 10 bytes", ErrorKind::bound);
  EXPECT_EQ(bounded.prefixed("http: ").message, "http: request body larger than 10 bytes");
  EXPECT_TRUE(bounded.prefixed("http: ").is(ErrorKind::bound));
}

TEST(Errors, TextThatDoesNotReadIsInput) {
  struct Case {
    std::string what;
    Error error;
  } cases[] = {
      {"hex", fromHex("0g").error()},
      {"base64", fromBase64("AB*D").error()},
      {"JSON", json_tree::parse("{\"a\":", json_tree::Extent::WholeText).error()},
  };
  for (const auto& c : cases) EXPECT_EQ(errorKindName(c.error.kind), "input") << c.what << ": " << c.error.message;
}

// What the rest of the code does with a result is std::expected's, whatever
// the class it comes in.
TEST(Errors, AResultIsUsedAsStdExpectedIs) {
  Result<std::string> value = std::string("text");
  EXPECT_EQ(value, std::string("text"));
  EXPECT_EQ(std::string("text"), value);
  EXPECT_FALSE(value == std::string("other"));
  value = fail(ErrorKind::input, "no");
  EXPECT_FALSE(value == std::string("text"));
  EXPECT_EQ(value.value_or("fallback"), "fallback");
  std::expected<std::string, Error> plain = value;
  Result<std::string> back = std::move(plain);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().is(ErrorKind::input));
  Result<void> nothing;
  EXPECT_TRUE(nothing);
  nothing = std::unexpected(Error("gone", ErrorKind::cancelled));
  EXPECT_TRUE(nothing.error().is(ErrorKind::cancelled));
}

}  // namespace
