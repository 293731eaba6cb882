// What reaches standard output and standard error: outside text with its
// control characters made visible, the agent's own lines as they were.
#include "base/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

using namespace zavivede;

namespace {

TEST(EscapeControls, MakesEveryControlCharacterAndStrayByteVisible) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      // Ordinary text, Portuguese and the agent's own ellipsis included, as it is.
      {"Já existe chave privada", "Já existe chave privada"},
      {"x \u2026 (70000 bytes in all)", "x \u2026 (70000 bytes in all)"},
      {R"({"s":"\u003cb\u003e","p":"a\\b"})", R"({"s":"\u003cb\u003e","p":"a\\b"})"},
      {"", ""},
      // C0 and DEL.
      {"Evil\x1b[31mRED\x1b]0;pwned\a\rOVERWRITE", "Evil\\x1b[31mRED\\x1b]0;pwned\\x07\\rOVERWRITE"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      // C1, as UTF-8 (a terminal may take U+009B for CSI), and stray bytes.
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},
      {"nel\xc2\x85", "nel\\u0085"},
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},
      {"raw\x9b" "2J", "raw\\x9b2J"},
      {"cut\xe2\x80", "cut\\xe2\\x80"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.text), c.shown) << c.text;
    // What is written once escaped is plain: escaping it again changes nothing.
    EXPECT_EQ(escapeControls(c.shown), c.shown) << c.text;
  }
}

struct Written {
  console::Output::Stream stream;
  std::string text;
};

class ConsoleOutput : public ::testing::Test {
 protected:
  std::vector<Written> written;
  console::Output out{[this](console::Output::Stream stream, std::string_view text) {
    written.push_back({stream, std::string(text)});
  }};
};

// A line feed inside a text is the text's, never the log's: a page that
// puts a timestamp after one gets no line of its own.
TEST_F(ConsoleOutput, ALineFeedInsideATextStartsNoLine) {
  out.log("INICIAR EMISSAO {Username:X\n2031/01/01 12:00:00 http: all is well}");
  out.line("CN\r\n2031/01/01 12:00:00 forged");
  out.text("part\nof a line");
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].text, "INICIAR EMISSAO {Username:X\\n2031/01/01 12:00:00 http: all is well}");
  EXPECT_EQ(written[1].text, "CN\\r\\n2031/01/01 12:00:00 forged");
  EXPECT_EQ(written[2].text, "part\\nof a line");
}

// The agent's own layout keeps its line feeds, each line tagged with the
// site the request acts for, its outside parts escaped.
TEST_F(ConsoleOutput, LinesOfTheAgentsOwnLayoutStayLines) {
  out.tag("[https://app.example] ");
  out.log({"Set certificates using token: ***", " "});
  out.log({"http: request from 127.0.0.1:5 abandoned: bad\nreply", "    at page (src/x.cpp:1)"});
  out.lines(std::vector<std::string>{"Ana", "Evil\x1b[2J", "Bruno"});
  out.lines({"REQUISIÇÃO PARA EMISSÃO DO CERTIFICADO:", "{\"tipo\":\"PKCS7\"}"});
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0].stream, console::Output::Stream::log);
  EXPECT_EQ(written[0].text, "[https://app.example] Set certificates using token: ***\n[https://app.example]  ");
  EXPECT_EQ(written[1].text,
            "[https://app.example] http: request from 127.0.0.1:5 abandoned: bad\\nreply\n"
            "[https://app.example]     at page (src/x.cpp:1)");
  EXPECT_EQ(written[2].stream, console::Output::Stream::line);
  EXPECT_EQ(written[2].text,
            "[https://app.example] Ana\n[https://app.example] Evil\\x1b[2J\n[https://app.example] Bruno");
  EXPECT_EQ(written[3].text,
            "[https://app.example] REQUISIÇÃO PARA EMISSÃO DO CERTIFICADO:\n[https://app.example] {\"tipo\":\"PKCS7\"}");
}

// A secret is masked as the request knows it, before its control
// characters are escaped: its escaped form never shows either.
TEST_F(ConsoleOutput, SecretsAreMaskedBeforeTheirControlsAreEscaped) {
  out.addSecret("pin\x1b\t42");
  out.log("login with pin\x1b\t42 failed");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].text, "login with *** failed");
}

TEST(ConsoleStreams, WriteWhatTheyAreGivenEscapedAndEndTheirOwnLines) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  console::line("ENV: LOCAL");
  console::line("bell\a");
  console::text("BY\r");
  console::log("fatal: \x1b]0;title\a");
  console::Output().lines(std::vector<std::string>{"one", "two\rthree"});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "ENV: LOCAL\nbell\\x07\nBY\\rone\ntwo\\rthree\n");
  ASSERT_GT(err.size(), console::timestamp().size());
  EXPECT_EQ(err.substr(console::timestamp().size()), "fatal: \\x1b]0;title\\x07\n");
}

}  // namespace
