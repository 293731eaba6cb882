// Every remote service the agent reaches may be on this machine's loopback:
// the signing service an environment selector names, the registration
// authority at the base address a page sends, the business system of the
// environment. One that another user of the machine runs there gets no
// byte of any request, and one log line names that user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/identity/memory_identity_store.h"
#include "kit/sim/signing_service.h"
#include "kit/in_process_agent.h"
#include "kit/stranger_service.h"
#include "kit/test_certs.h"
#include "kit/test_http.h"

namespace {

using zavivede::Context;
using zavivede::Environment;
using zavivede::SigningUrls;
using zavivede::testing::InProcessAgent;
using zavivede::testing::makeCertificate;
using zavivede::testing::StrangerService;
using zavivede::testing::TempDir;
using zavivede::testing::TestCertificate;
using zavivede::testing::TestKeyType;
using zavivede::testing::TestReply;
using zavivede::testing::TestRequest;

size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(LocalServices, AServiceOfAnotherUserOnTheLoopbackIsSentNothing) {
  if (auto why = StrangerService::unavailable()) GTEST_SKIP() << *why;
  StrangerService stranger;
  zavivede::sim::SigningServiceSim ours;
  TempDir storage;
  Context context;
  context.fixedEnvironment = Environment({"KX_FILE_STORAGE_PATH=" + storage.path(),
                                          "KX_SH_APP_FULL=" + stranger.baseUrl(), "KX_SH_APP=acme",
                                          "KX_SH_ID=loja-7", "KX_SH_KEY=k3y-of-the-store",
                                          "KX_API_BEARER=tok-REST-5a7f"});
  // DEV is the stranger's; LOCAL ours.
  context.signingUrls = SigningUrls{ours.baseUrl(), stranger.baseUrl(), ours.baseUrl(), ours.baseUrl()};
  auto store = std::make_shared<zavivede::platform::MemoryIdentityStore>();
  static const TestCertificate certificate = makeCertificate("Ana Assinante", TestKeyType::EcP256);
  store->add({.certificateDer = certificate.der, .key = certificate.key});
  context.identities = store.get();
  InProcessAgent agent;
  agent.start(context);

  const std::string issuance =
      nlohmann::json{{"Username", "275E78568711EBBF"}, {"Password", "senha-do-pedido"}, {"BaseUrl", stranger.baseUrl()}}
          .dump();
  const std::vector<TestRequest> requests = {
      {"GET", "/list-certificates/DEV/the-session", {}, {}},
      {"GET", "/run-sync-transaction/DEV/the-session/t1", {}, {}},
      {"GET", "/oauth-token/DEV/the-session", {}, {}},
      {"POST", "/issue-certificate", {{"Content-Type", "application/json"}}, issuance},
      {"GET", "/list-tabela-de-preco/12345678909", {}, {}},
  };
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  std::vector<std::optional<TestReply>> replies;
  for (const TestRequest& request : requests) replies.push_back(agent.request(request));
  // Our own service, on the same loopback, is served as ever.
  auto published = agent.request({"GET", "/list-certificates/LOCAL/the-session", {}, {}});
  agent.stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_FALSE(stranger.received()) << stranger.said();
  const std::string refused = fmt::format("not sent: 127.0.0.1:{} is served by uid 65534, not by the user who runs "
                                          "the agent (uid {})",
                                          stranger.port(), ::geteuid());
  // One log line each: the signing and business requests abandoned, the
  // issuance step's error. (The price tables also print a failed call on
  // standard output, as they print any.)
  EXPECT_EQ(countOf(err, refused), requests.size()) << err;
  EXPECT_EQ(countOf(out, refused), 1u) << out;
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(replies[i]) << requests[i].target << " was answered";
  ASSERT_TRUE(replies[3]);
  EXPECT_EQ(replies[3]->status, 400);
  EXPECT_NE(replies[3]->body.find("\"code\":0"), std::string::npos) << replies[3]->body;
  EXPECT_FALSE(replies[4]) << "the price tables were answered";
  ASSERT_TRUE(published);
  EXPECT_EQ(published->status, 200);
  EXPECT_EQ(ours.requests().size(), 1u);
  EXPECT_EQ(err.find("the-session"), std::string::npos) << "a session is a credential";
}

}  // namespace
