/*
 * Runs parseOrigin over tables of written origins and checks what comes back: the normal text,
 * equality, the loopback and secure answers, and the form shown to a reader. A parse yields either
 * an origin or an error, so the table loops assert success before they read through the result.
 * The kind passed in decides how much may surround the site: a path is refused when no kind is
 * given, but dropped under OriginText::Url.
 */
#include <gtest/gtest.h>

#include "http/origin.h"

namespace {

using zavivede::http::OriginText;
using zavivede::http::parseOrigin;

TEST(Origin, SpellingsOfOneSiteAreOneOrigin) {
  struct Case {
    const char* written;
    OriginText kind;
    // The one normal spelling: lower case, default port left out (443 for https, 80 for http),
    // IPv6 shortened, and a host outside ASCII in its xn-- form.
    const char* origin;
  } cases[] = {
      {"https://app.example", OriginText::Exact, "https://app.example"},
      {"HTTPS://App.Example", OriginText::Exact, "https://app.example"},
      {"https://app.example:443", OriginText::Exact, "https://app.example"},
      {"http://app.example:80", OriginText::Exact, "http://app.example"},
      {"https://app.example:8443", OriginText::Exact, "https://app.example:8443"},
      {"http://127.0.0.1:5000", OriginText::Exact, "http://127.0.0.1:5000"},
      {"http://[::1]:5000", OriginText::Exact, "http://[::1]:5000"},
      {"http://[0:0:0:0:0:0:0:1]:5000", OriginText::Exact, "http://[::1]:5000"},
      {"https://café.example", OriginText::Exact, "https://xn--caf-dma.example"},
      {"https://CAFÉ.example", OriginText::Exact, "https://xn--caf-dma.example"},
      {" https://app.example ", OriginText::Exact, "https://app.example"},
      {"https://app.example/", OriginText::Url, "https://app.example"},
      {"https://user:pw@app.example:8443/a/b?c#d", OriginText::Url, "https://app.example:8443"},
      {"https://app.example?x", OriginText::Url, "https://app.example"},
  };
  for (const auto& c : cases) {
    auto origin = parseOrigin(c.written, c.kind);
    ASSERT_TRUE(origin) << c.written << ": " << origin.error().message;
    EXPECT_EQ(origin->text(), c.origin) << c.written;
  }
  EXPECT_EQ(*parseOrigin("https://app.example"), *parseOrigin("https://APP.example:443/", OriginText::Url));
  EXPECT_NE(*parseOrigin("https://app.example"), *parseOrigin("http://app.example"));
  // The whole host counts, so a longer name that merely begins with the same text is another
  // origin.
  EXPECT_NE(*parseOrigin("https://app.example"), *parseOrigin("https://app.example.evil"));
  EXPECT_NE(*parseOrigin("https://app.example"), *parseOrigin("https://app.example:444"));
}

TEST(Origin, WhatNamesNoSiteIsRefused) {
  // Ports must lie in 1 to 65535, so 0 and 65536 fail on either side of the range. A line break
  // inside the text is refused too, even after a valid origin.
  for (const char* written : {"null", "", "app.example", "://app.example", "https://", "https://:443",
                              "https://app.example/path", "https://user@app.example", "https://app.example:0",
                              "https://app.example:65536", "https://app.example:x", "https://a b.example",
                              "https://a%2eb.example", "https://a..example", "https://[::1", "https://[nope]",
                              "https://app.example\r\nX: y", "ht tp://app.example", "data:text/html,x"}) {
    EXPECT_FALSE(parseOrigin(written)) << written;
  }
  // A scheme without a default port needs one written.
  EXPECT_FALSE(parseOrigin("chrome-extension://abc"));
  EXPECT_TRUE(parseOrigin("chrome-extension://abc:1"));
}

TEST(Origin, OnlyHttpsAndPagesOfThisMachineAreSecure) {
  struct Case {
    const char* origin;
    bool loopback;
    bool secure;
  } cases[] = {
      {"https://app.example", false, true},
      {"http://app.example", false, false},
      {"http://127.0.0.1:5000", true, true},
      {"http://127.1.2.3:5000", true, true},
      {"http://localhost:3000", true, true},
      {"http://dev.localhost:3000", true, true},
      {"http://localhost.example:3000", false, false},
      {"http://[::1]:3000", true, true},
      {"http://10.0.0.1", false, false},
      {"http://128.0.0.1", false, false},
      {"ws://127.0.0.1:1", true, false},
  };
  for (const auto& c : cases) {
    auto origin = parseOrigin(c.origin);
    ASSERT_TRUE(origin) << c.origin;
    EXPECT_EQ(origin->loopback(), c.loopback) << c.origin;
    EXPECT_EQ(origin->secure(), c.secure) << c.origin;
  }
}

TEST(Origin, ASiteOutsideAsciiIsShownInBothForms) {
  EXPECT_EQ(parseOrigin("https://xn--caf-dma.example")->display(), "https://xn--caf-dma.example (café.example)");
  // The port stays with the ASCII form; the parentheses hold the decoded host alone.
  EXPECT_EQ(parseOrigin("https://café.example:8443")->display(),
            "https://xn--caf-dma.example:8443 (café.example)");
  EXPECT_EQ(parseOrigin("https://app.example")->display(), "https://app.example");
  // A label whose decoding hides a right-to-left override or a control
  // character is shown in its ASCII form only; so is one that decodes to
  // nothing valid.
  EXPECT_EQ(parseOrigin("https://xn--abc-7q0a.example")->display(), "https://xn--abc-7q0a.example");
  EXPECT_EQ(parseOrigin("https://xn--a-.example")->display(), "https://xn--a-.example");
}

}  // namespace
