// Who serves a loopback page, as the site gate asks the kernel: the agent's
// routes in this process, with the kernel's answers stood in for, so that a
// listener of another user can be had without another user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "platform/identity/memory_identity_store.h"
#include "runtime/context.h"
#include "kit/in_process_agent.h"
#include "kit/test_http.h"

namespace {

namespace zv = zavivede;
namespace zt = zavivede::testing;

constexpr uint16_t kPagePort = 8000;

TEST(SiteGateLoopback, APageNamedLocalhostIsTheUsersOnlyWhenNoOtherUserListensAtEitherAddress) {
  const uid_t self = ::geteuid(), other = ::geteuid() + 1;
  struct Case {
    std::string what;
    std::string site;
    std::map<std::string, uid_t> listeners;  // address: who listens on kPagePort there
    bool served;
  };
  const std::string localhost = "http://localhost:" + std::to_string(kPagePort);
  const std::string numeric = "http://127.0.0.1:" + std::to_string(kPagePort);
  const Case cases[] = {
      {"the user's, on 127.0.0.1 alone", localhost, {{"127.0.0.1", self}}, true},
      {"the user's, on ::1 alone", localhost, {{"::1", self}}, true},
      {"the user's on both", localhost, {{"127.0.0.1", self}, {"::1", self}}, true},
      // The browser may reach either address under the name.
      {"the user's on 127.0.0.1, another's on ::1", localhost, {{"127.0.0.1", self}, {"::1", other}}, false},
      {"another's on 127.0.0.1, the user's on ::1", localhost, {{"127.0.0.1", other}, {"::1", self}}, false},
      {"nobody's", localhost, {}, false},
      // An address names one socket: only its own listener counts.
      {"the user's at the address, another's on ::1", numeric, {{"127.0.0.1", self}, {"::1", other}}, true},
      {"another's at the address", numeric, {{"127.0.0.1", other}, {"::1", self}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zv::Context context;
    // Listed, so that a page the gate takes as the user's is served without
    // a question.
    context.fixedEnvironment = zv::Environment({"KX_ALLOWED_ORIGINS=" + c.site});
    context.peerOwner = [&](const zv::platform::TcpEnd& end, const zv::platform::TcpEnd&) -> zv::Result<uid_t> {
      // The test's own connection to the agent.
      if (end.port != kPagePort) return self;
      auto listener = c.listeners.find(end.address);
      if (listener == c.listeners.end()) return zv::fail("no such socket");
      return listener->second;
    };
    zt::InProcessAgent agent;
    uint16_t port = agent.start(context);
    auto reply = agent.request({"POST",
                                "/issue-certificate",
                                {{"Host", "127.0.0.1:" + std::to_string(port)},
                                 {"Origin", c.site},
                                 {"Sec-Fetch-Site", "cross-site"},
                                 {"Sec-Fetch-Mode", "cors"}},
                                "{"});
    ASSERT_TRUE(reply);
    if (c.served) {
      EXPECT_EQ(reply->status, 400) << "the issuance step itself refuses the body: " << reply->body;
    } else {
      EXPECT_EQ(reply->status, 403);
      EXPECT_EQ(reply->body, "403 Forbidden: this page is not served by the user who runs the agent\n");
    }
  }
}

}  // namespace
