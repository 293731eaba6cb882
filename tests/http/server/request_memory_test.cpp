#include <memory>

#include <gtest/gtest.h>

#include "base/memory_return.h"
#include "http/server/http_server.h"
#include "http/server/reply.h"
#include "http/request_scope.h"
#include "kit/resident_memory.h"
#include "kit/test_http.h"

namespace zavivede::http {
namespace {

using testing::arenaPieces;
using testing::residentBytes;
using testing::TestConnection;
using testing::TestRequest;

// A request that held a large buffer gives the memory its worker's arena
// kept back when it ends, before its connection's next request is read.
// (That a task that noted none leaves the allocator alone is the unit
// test's: an arena that served other tests first may trim on its own.)
TEST(RequestMemory, ARequestThatHeldALargeBufferGivesItsMemoryBackWhenItEnds) {
  ZV_SKIP_WITHOUT_GLIBC_ALLOCATOR();
  constexpr size_t kHeld = 64 << 20;
  // A piece still in use above the freed ones keeps the arena's top from
  // shrinking by itself; only the trim at the end of the request gives the
  // freed pieces back.
  auto pin = std::make_shared<std::unique_ptr<char[]>>();
  size_t during = 0;
  Router router;
  router.add("GET", "/hold/:noted", [&, pin](ReplyWriter& w, Request& r, const Params& p) {
    {
      auto pieces = arenaPieces(kHeld);
      *pin = std::make_unique<char[]>(1024);
      during = residentBytes();
      if (p.get("noted") == "yes") r.scope().memory().noteBuffer(kHeld);
    }
    writeText(w, 200, "held");
  });
  router.add("GET", "/next", [](ReplyWriter& w, Request&, const Params&) { writeText(w, 200, "next"); });
  HttpServer server(std::make_shared<const Router>(std::move(router)), 1);
  uint16_t port = *server.listen("0");
  std::thread runner([&] { server.run(); });

  auto afterRequest = [&](const std::string& target) {
    TestConnection connection(port);
    EXPECT_EQ(connection.send(TestRequest{"GET", target, {}, ""}).body, "held\n");
    // Answered once the first request's worker gave the connection back.
    EXPECT_EQ(connection.send(TestRequest{"GET", "/next", {}, ""}).body, "next\n");
    return residentBytes();
  };
  // A request that held the same without noting it leaves the pieces in the
  // arena, for the noted one to take again.
  afterRequest("/hold/no");
  size_t given = afterRequest("/hold/yes");
  server.stop();
  runner.join();

  ASSERT_GT(during, given);
  EXPECT_GT(during - given, kHeld * 7 / 8);
}

}  // namespace
}  // namespace zavivede::http
