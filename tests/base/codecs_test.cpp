#include "base/codecs.h"

#include <gtest/gtest.h>

#include <string>

using namespace zavivede;

namespace {

TEST(Base64, RoundTripsAndRefusesWhatIsNotBase64) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\x00\xff\x10 binary", 10)}) {
    auto back = fromBase64(toBase64(bytes));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(toBase64(std::string_view("foob")), "Zm9vYg==");
  struct Case {
    std::string text;
    std::string error;
  } refused[] = {
      // Lengths that are not whole groups, whatever they hold: a decoder
      // that wrote their last bytes past its buffer once crashed here.
      {"AAAAAAA", "illegal base64 data at input byte 7"},
      {"AAAAA", "illegal base64 data at input byte 5"},
      {"AB\nCD", "illegal base64 data at input byte 2"},
      {"AB=D", "illegal base64 data at input byte 2"},
      {"AB*D", "illegal base64 data at input byte 2"},
      {"AB\xff" "D", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : refused) {
    auto decoded = fromBase64(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message, c.error);
  }
}

TEST(Hex, RoundTripsInEitherCase) {
  auto bytes = fromHex("00aBfF10");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(toHex(*bytes), "00abff10");
  EXPECT_EQ(fromHex("abc").error().message, "odd length hex text (3 characters)");
  EXPECT_EQ(fromHex("0g").error().message, "not a hex digit at position 1");
}

TEST(PercentCodec, DecodesEscapesAndEncodesAllButTheKept) {
  EXPECT_EQ(percentDecode("a%2Fb%2bc+d"), "a/b+c+d");
  EXPECT_FALSE(percentDecode("%2"));
  EXPECT_FALSE(percentDecode("%zz"));
  EXPECT_EQ(percentEncode("a/b c~", "/"), "a/b%20c~");
  EXPECT_EQ(percentEncode("a/b"), "a%2Fb");
}

}  // namespace
