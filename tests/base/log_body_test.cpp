#include "base/log_body.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

using zavivede::bodyForLog;
using zavivede::boundedText;
using zavivede::isValidUtf8;
using zavivede::kLoggedBodyLimit;

namespace {

TEST(BodyForLog, MasksWhatAJsonReaderWouldTakeAsThePassword) {
  struct Case {
    std::string body;
    std::string logged;
  } cases[] = {
      {R"({"cn":"x","password":"PIN-4321"})", R"({"cn":"x","password":"***"})"},
      // The reader decodes the key; so does the masking.
      {R"({"cn":"x","pass\u0077ord":"PIN-4321"})", R"({"cn":"x","password":"***"})"},
      {R"({"PassWord":"PIN"})", R"({"PassWord":"***"})"},
      // Whatever the value's type.
      {R"({"password":{"pin":"1234","more":[1,2]},"a":1})", R"({"password":"***","a":1})"},
      {R"({"password":["1234"],"b":[{"password":5}]})", R"({"password":"***","b":[{"password":"***"}]})"},
      {R"({"password":null,"x":true})", R"({"password":"***","x":true})"},
      {R"([{"a":{"b":{"password":"deep"}}},"password"])", R"([{"a":{"b":{"password":"***"}}},"password"])"},
      // Written compactly, numbers as they came, strings with the agent's escapes.
      {"{ \"n\" : 1.50e3 , \"s\" : \"<b>\" }", R"({"n":1.50e3,"s":"\u003cb\u003e"})"},
      {R"({})", R"({})"},
      {R"("just text")", R"("just text")"},
      // Not JSON: shown as it is.
      {"<html>password: x</html>", "<html>password: x</html>"},
      {R"({"password":"x")", R"({"password":"x")"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bodyForLog(c.body), c.logged) << c.body;
}

// The readers take bytes that are no UTF-8 inside a string as U+FFFD, so a
// body with them is JSON to them: its password is masked all the same, and
// the rest is shown as they read it.
TEST(BodyForLog, MasksThePasswordOfJsonWithBytesThatAreNoUtf8) {
  EXPECT_EQ(bodyForLog("{\"cn\":\"x\xff\",\"Password\":\"1234\xff\xfe\"}"),
            "{\"cn\":\"x\xEF\xBF\xBD\",\"Password\":\"***\"}");
  EXPECT_EQ(bodyForLog("{\"password\":\"abcd\"} \xff"), "{\"password\":\"abcd\"} \xff");  // not JSON: shown as it is
}

TEST(BodyForLog, ShowsAtMostTheLimitThenTheWholeLength) {
  std::string text(kLoggedBodyLimit * 3, 'x');
  std::string logged = bodyForLog(text);
  EXPECT_EQ(logged, std::string(kLoggedBodyLimit, 'x') + " \u2026 (" + std::to_string(text.size()) + " bytes in all)");

  std::string exact(kLoggedBodyLimit, 'y');
  EXPECT_EQ(bodyForLog(exact), exact);

  std::string json = "[\"" + std::string(kLoggedBodyLimit * 2, 'z') + "\",{\"password\":\"late\"}]";
  logged = bodyForLog(json);
  EXPECT_TRUE(logged.starts_with("[\"zzz"));
  EXPECT_TRUE(logged.ends_with(" \u2026 (" + std::to_string(json.size()) + " bytes in all)")) << logged.substr(kLoggedBodyLimit);
  EXPECT_EQ(logged.find("late"), std::string::npos);
}

TEST(BodyStartForLog, ShowsTheLeadingBytesAsAWholeBodyWouldBeShown) {
  using zavivede::bodyStartForLog;
  // The whole body: exactly as bodyForLog.
  for (std::string body : {std::string(R"({"cn":"x","password":"PIN"})"), std::string("plain"), std::string(),
                           std::string(kLoggedBodyLimit, 'y')}) {
    EXPECT_EQ(bodyStartForLog(body, body.size()), bodyForLog(body)) << body.substr(0, 40);
  }
  // Only the start of a longer body: what it shows is masked as far as it
  // goes, a password cut with the leading bytes included, and the whole
  // length follows.
  const std::string start = "{\"password\":\"hidden\",\"rows\":[\"" + std::string(kLoggedBodyLimit, 'r');
  std::string logged = bodyStartForLog(start, 5'000'000);
  EXPECT_TRUE(logged.starts_with(R"({"password":"***","rows":[)")) << logged.substr(0, 60);
  EXPECT_EQ(logged.find("hidden"), std::string::npos);
  EXPECT_TRUE(logged.ends_with(" \u2026 (5000000 bytes in all)"));
  const std::string cutSecret = std::string(R"({"a":1,"password":"PIN-)") + std::string(kLoggedBodyLimit, '9');
  logged = bodyStartForLog(cutSecret, 1'000'000);
  EXPECT_EQ(logged.find("PIN"), std::string::npos) << logged.substr(0, 60);
  EXPECT_TRUE(logged.starts_with(R"({"a":1)")) << logged.substr(0, 60);
  // Not JSON: its first kLoggedBodyLimit bytes.
  logged = bodyStartForLog(std::string(kLoggedBodyLimit + 10, 't'), 1'000'000);
  EXPECT_EQ(logged, std::string(kLoggedBodyLimit, 't') + " \u2026 (1000000 bytes in all)");
}

std::string inAll(size_t length) { return " \u2026 (" + std::to_string(length) + " bytes in all)"; }

TEST(BoundedText, KeepsWhatFitsAndCutsTheRestNamingItsLength) {
  const size_t limit = kLoggedBodyLimit;
  const std::string a(limit, 'a');
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"Unexpected", "Unexpected"},
      {a, a},
      {a + "b", a + inAll(limit + 1)},
      // A character the limit would cut in two is left out whole.
      {a.substr(1) + "\u00e9zz", a.substr(1) + inAll(limit + 3)},
      {a.substr(2) + "\u20ac", a.substr(2) + inAll(limit + 1)},
      {a.substr(3) + "\U0001F600", a.substr(3) + inAll(limit + 1)},
      // One that ends at the limit stays.
      {a.substr(2) + "\u00e9z", a.substr(2) + "\u00e9" + inAll(limit + 1)},
  };
  for (const auto& c : cases) {
    std::string shown = boundedText(c.text);
    EXPECT_EQ(shown, c.shown) << c.text.size();
    EXPECT_TRUE(isValidUtf8(shown));
  }
}

TEST(BodyForLog, ACutJsonBodyStaysValidUtf8) {
  // '["' and the letters fill all but one byte of the limit; the next
  // character has two.
  std::string json = "[\"" + std::string(kLoggedBodyLimit - 3, 'a');
  for (int i = 0; i < 500; ++i) json += "\u00e9";
  json += "\"]";
  std::string logged = bodyForLog(json);
  EXPECT_TRUE(isValidUtf8(logged));
  EXPECT_EQ(logged, "[\"" + std::string(kLoggedBodyLimit - 3, 'a') + inAll(json.size()));
}

}  // namespace
