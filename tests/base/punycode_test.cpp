#include <gtest/gtest.h>

#include "base/punycode.h"

namespace {

using zavivede::punycodeDecode;
using zavivede::punycodeEncode;

// The samples of RFC 3492, section 7.1, and labels of the kind Brazilian
// sites carry.
TEST(Punycode, EncodesAndDecodesTheStandardSamples) {
  struct Case {
    const char* unicode;
    const char* ascii;
  } cases[] = {
      {"café", "caf-dma"},
      {"bücher", "bcher-kva"},
      {"açaí", "aa-4iaz"},
      {"são-paulo", "so-paulo-rza"},
      {"ليهمابتكلموشعربي؟", "egbpdaj6bu4bxfgehfvwxn"},
      {"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
      {"почемужеонинеговорятпорусски", "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
      {"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
      {"abc", "abc-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(punycodeEncode(c.unicode), c.ascii) << c.unicode;
    EXPECT_EQ(punycodeDecode(c.ascii), c.unicode) << c.ascii;
  }
}

TEST(Punycode, RefusesWhatIsNoPunycodeOrNoText) {
  // Not UTF-8; a digit sequence that never ends; a character no label has;
  // a decoding that would pass U+10FFFF.
  EXPECT_FALSE(punycodeEncode("caf\xe9"));
  EXPECT_FALSE(punycodeDecode("caf-d"));
  EXPECT_FALSE(punycodeDecode("caf-dm!a"));
  EXPECT_FALSE(punycodeDecode("99999999999999"));
  EXPECT_FALSE(punycodeDecode(std::string(300, 'a')));
}

}  // namespace
