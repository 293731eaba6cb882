/*
 * Checks what the router answers for a method, path and query: a route with its parameters, a
 * redirect, the allowed methods, or nothing found. Most tests share a fixture that builds the
 * application's real table anew for each test, so a change to the routes can change the results
 * here. The kind of the answer decides which of its other fields are filled, and is therefore
 * checked first. The tests stop at that answer and call no route handler.
 */
#include <gtest/gtest.h>

#include "runtime/context.h"
#include "http/server/router.h"
#include "app/routes.h"

using namespace zavivede;
using Kind = http::Router::Dispatch::Kind;

namespace {

class RouteTable : public ::testing::Test {
 protected:
  // Must stay above router: members are initialised in declaration order, and buildRouter takes
  // this context.
  Context context;
  http::Router router = buildRouter(context);
};

// Parameters are filled by position from the segments, and the blank in "s e" arrives as it was
// sent.
TEST_F(RouteTable, ExactMatchesFillParameters) {
  auto d = router.dispatch("GET", "/run-sync-transaction/PROD/s e/t", "");
  // ASSERT rather than EXPECT, since d.route is dereferenced on the next line.
  ASSERT_EQ(d.kind, Kind::Route);
  EXPECT_EQ(d.route->path, "/run-sync-transaction/:env/:session/:token");
  EXPECT_EQ(d.params.get("env"), "PROD");
  EXPECT_EQ(d.params.get("session"), "s e");
  EXPECT_EQ(d.params.get("token"), "t");

  // The path ending in a slash is a route of its own, so cpfCnpj is absent rather than present
  // with an empty value.
  d = router.dispatch("GET", "/list-tabela-de-preco/", "");
  ASSERT_EQ(d.kind, Kind::Route);
  EXPECT_EQ(d.route->path, "/list-tabela-de-preco/");
  EXPECT_FALSE(d.params.has("cpfCnpj"));

  d = router.dispatch("GET", "/list-tabela-de-preco/123", "");
  ASSERT_EQ(d.kind, Kind::Route);
  EXPECT_EQ(d.params.get("cpfCnpj"), "123");
}

// A path that fails to match only by case, a slash at the end, a doubled slash or dot segments is
// redirected if the same method has a route for the corrected path. HEAD /PING is therefore not
// found, although HEAD /ping is told which methods are allowed.
TEST_F(RouteTable, RouterAnswers) {
  struct Case {
    std::string method;
    std::string path;
    std::string query;
    Kind kind;
    // GET gets 301 and POST gets 307, which obliges the client to repeat the method and body.
    // Answers other than redirects leave it 0.
    int status;
    // Only the fixed segments are put into the route's case; "Dev/AbC" keeps its own. A blank
    // becomes %20 and the query is appended as it came.
    std::string location;
    // Sorted by name and including OPTIONS, so a path that only serves GET yields "GET, OPTIONS".
    // Redirects and unknown paths leave it empty.
    std::string allow;
  } cases[] = {
      {"GET", "/ping/", "", Kind::Redirect, 301, "/ping", ""},
      {"GET", "/PING", "", Kind::Redirect, 301, "/ping", ""},
      {"GET", "/PING", "a=1&b", Kind::Redirect, 301, "/ping?a=1&b", ""},
      {"POST", "/Issue-Certificate", "", Kind::Redirect, 307, "/issue-certificate", ""},
      {"POST", "/issue-certificate/", "", Kind::Redirect, 307, "/issue-certificate", ""},
      {"GET", "/list-tabela-de-preco", "", Kind::Redirect, 301, "/list-tabela-de-preco/", ""},
      {"GET", "/List-Certificates/Dev/AbC", "", Kind::Redirect, 301, "/list-certificates/Dev/AbC", ""},
      {"GET", "/list-certificates/DEV/a b/", "", Kind::Redirect, 301, "/list-certificates/DEV/a%20b", ""},
      {"GET", "//ping", "", Kind::Redirect, 301, "/ping", ""},
      {"GET", "/x/../ping", "", Kind::Redirect, 301, "/ping", ""},
      {"GET", "/HANDSHAKE/", "", Kind::Redirect, 301, "/handshake", ""},
      {"GET", "/issue-certificate", "", Kind::MethodNotAllowed, 0, "", "OPTIONS, POST"},
      {"HEAD", "/ping", "", Kind::MethodNotAllowed, 0, "", "GET, OPTIONS"},
      {"PUT", "/ping", "", Kind::MethodNotAllowed, 0, "", "GET, OPTIONS"},
      {"FOO", "/ping", "", Kind::MethodNotAllowed, 0, "", "GET, OPTIONS"},
      {"OPTIONS", "/issue-certificate", "", Kind::Preflight, 0, "", "OPTIONS, POST"},
      {"OPTIONS", "/ping", "", Kind::Preflight, 0, "", "GET, OPTIONS"},
      {"OPTIONS", "/nothing", "", Kind::NotFound, 0, "", ""},
      {"GET", "/nothing", "", Kind::NotFound, 0, "", ""},
      // No route for CONNECT: never redirected, and no other method serves "/ping/".
      {"CONNECT", "/ping/", "", Kind::NotFound, 0, "", ""},
      {"HEAD", "/PING", "", Kind::NotFound, 0, "", ""},
      {"GET", "/oauth-token/DEV/", "", Kind::NotFound, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto d = router.dispatch(c.method, c.path, c.query);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.location, c.location);
    EXPECT_EQ(d.allow, c.allow);
  }
}

// The path must be split into segments before it is decoded. Decoded first, sess%2Fone would
// become two segments and no longer fit the route.
TEST_F(RouteTable, AnEscapedSlashStaysInsideItsParameter) {
  // A Base64 session holds "/" and "+"; a page escapes them.
  auto d = router.dispatch("GET", "/list-certificates/LOCAL/sess%2Fone", "");
  ASSERT_EQ(d.kind, Kind::Route);
  EXPECT_EQ(d.params.get("session"), "sess/one");
  d = router.dispatch("GET", "/run-sync-transaction/DEV/a%2Fb%2Bc%3D%3D/t%2F1", "");
  ASSERT_EQ(d.kind, Kind::Route);
  EXPECT_EQ(d.params.get("session"), "a/b+c==");
  EXPECT_EQ(d.params.get("token"), "t/1");

  struct Case {
    std::string path;
    Kind kind;
    // Only the slash has to stay escaped: %2B comes back as a bare "+". In the third row "." is
    // removed, but the ".." after %2F is part of the parameter and does not climb a level.
    std::string location;
  } cases[] = {
      // Redirects keep the slash escaped, so the corrected path means the same.
      {"/list-certificates/LOCAL/sess%2Fone/", Kind::Redirect, "/list-certificates/LOCAL/sess%2Fone"},
      {"/LIST-certificates/LOCAL/a%2Fb%2Bc", Kind::Redirect, "/list-certificates/LOCAL/a%2Fb+c"},
      {"//list-certificates/LOCAL/./x%2F..", Kind::Redirect, "/list-certificates/LOCAL/x%2F.."},
      // An escaped slash never makes a segment of its own.
      {"/list-certificates%2FLOCAL/x", Kind::NotFound, ""},
      {"/list-certificates/LOCAL%2Fx", Kind::NotFound, ""},
      {"/ping%2F", Kind::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    d = router.dispatch("GET", c.path, "");
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.location, c.location);
  }
}

TEST_F(RouteTable, ControlCharactersAndInvalidUtf8NeverMatch) {
  // The explicit length 6 keeps the NUL in the path; a plain literal would be just "/ping" and
  // would match.
  EXPECT_EQ(router.dispatch("GET", std::string("/ping\0", 6), "").kind, Kind::NotFound);
  EXPECT_EQ(router.dispatch("GET", "/ping\xff", "").kind, Kind::NotFound);
  // Fixed text has to match byte for byte, but a parameter accepts even invalid UTF-8 and hands it
  // on unchanged.
  auto d = router.dispatch("GET", "/list-certificates/DEV/\xff\xfe", "");
  ASSERT_EQ(d.kind, Kind::Route);
  EXPECT_EQ(d.params.get("session"), "\xff\xfe");
}

// With no other path to correct it to, a wrong method on the root gets the list of allowed methods
// instead of a redirect.
TEST_F(RouteTable, RootIsNeverRedirected) {
  EXPECT_EQ(router.dispatch("GET", "/", "").kind, Kind::Route);
  EXPECT_EQ(router.dispatch("POST", "/", "").kind, Kind::MethodNotAllowed);
}

// "*" asks about the server as a whole, so the answer joins the methods of all routes, here GET
// from /a and POST from /b, with OPTIONS added.
TEST(Router, OptionsForAnyPathListsEveryMethod) {
  http::Router router;
  // A null handler is enough, as the test only dispatches and never calls it.
  router.add("GET", "/a", nullptr);
  router.add("POST", "/b", nullptr);
  auto d = router.dispatch("OPTIONS", "*", "");
  EXPECT_EQ(d.kind, Kind::Preflight);
  EXPECT_EQ(d.allow, "GET, OPTIONS, POST");
}

}  // namespace
