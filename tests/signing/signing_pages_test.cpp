// The three signing-service routes, in process: the agent's router and
// server, an in-memory identity store and a simulated signing service.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log_body.h"
#include "platform/identity/memory_identity_store.h"
#include "signing/signing_service.h"
#include "kit/sim/signing_service.h"
#include "kit/in_process_agent.h"
#include "kit/signature_check.h"
#include "kit/test_certs.h"
#include "kit/test_http.h"

namespace zavivede {

using namespace zavivede::testing;
using zavivede::sim::SigningServiceSim;
using zavivede::sim::SimReply;
using json = nlohmann::json;

namespace {

// The certificate is made on the first call and shared by all tests of the process, as making an
// RSA key is slow.
const TestCertificate& rsa() {
  static const TestCertificate certificate = makeCertificate("Ana Assinante", TestKeyType::Rsa2048);
  return certificate;
}

const TestCertificate& ec() {
  static const TestCertificate certificate = makeCertificate("Bruno EC", TestKeyType::EcP256);
  return certificate;
}

std::string pem(const TestCertificate& c) { return c.pem; }

// Sets up the whole path of a request: a test client, the agent in this process, the identity
// store and the simulated service. A test adds its identities, calls start(), sets the service's
// answers, asks the agent for a page and then looks at the reply, at the requests the service
// received and at the log.
class SigningPages : public ::testing::Test {
 protected:
  void SetUp() override {
    context.fixedEnvironment = Environment();
    // DEV points at a port nobody listens on: the service is unreachable.
    context.signingUrls = SigningUrls{sim.baseUrl(), "http://127.0.0.1:1", sim.baseUrl(), sim.baseUrl()};
    // The context gets a plain pointer: the fixture keeps the store alive while the agent uses it.
    context.identities = store.get();
  }

  // Kept apart from SetUp so that a test can change the store or the context before the agent is
  // given them.
  void start() { agent.start(context); }
  // Runs also after tests that have stopped the agent themselves, so a second stop has to do no
  // harm.
  void TearDown() override { agent.stop(); }

  void addIdentity(const TestCertificate& c) {
    platform::MemoryIdentityStore::Entry entry;
    entry.certificateDer = c.der;
    entry.key = c.key;
    store->add(entry);
  }

  // GET on the agent; the reply, or nothing when the connection was dropped.
  std::optional<TestReply> get(const std::string& target) { return agent.request({"GET", target, {}, {}}); }

  // The picture is the same whatever the request achieved, so it tells the page only that the
  // exchange ran to its end. A failed ASSERT here leaves this helper but not the calling test.
  static void expectPicture(const std::optional<TestReply>& reply) {
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), "image/jpg");
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply->body.size(), 1010u);
  }

  // What the agent sent besides the transport's own headers.
  static void expectOnlyBearer(const sim::SimRequest& request, const std::string& session) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + session);
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header outside these four fails the test, so a new one added to the agent's requests has
      // to be added here too. Names are compared in lowercase because HTTP ignores their case.
      EXPECT_TRUE(lower == "host" || lower == "authorization" || lower == "content-length" || lower == "user-agent")
          << "unexpected header " << name << ": " << value;
    }
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  }

  SigningServiceSim sim;
  std::shared_ptr<platform::MemoryIdentityStore> store = std::make_shared<platform::MemoryIdentityStore>();
  Context context;
  // Declared last and so destroyed first, while the service, store and context it was started with
  // still exist.
  InProcessAgent agent;
};

// Builds a record for comparison by value only: nlohmann::json sorts its keys, so the text would
// begin with "alias", whereas the agent writes "cn" first.
std::string certificateJson(const std::string& cn, const TestCertificate& c) {
  return json{{"cn", cn}, {"x509", pem(c)}, {"alias", c.alias}, {"slot", 0}, {"requirePassword", false}}.dump();
}

TEST_F(SigningPages, PublishesTheInventoryWithTheSessionAsBearer) {
  addIdentity(rsa());
  addIdentity(ec());
  start();
  ::testing::internal::CaptureStderr();
  // A Base64 session, escaped by the page: "/" and "+" reach the service as such.
  auto reply = get("/list-certificates/LOCAL/se%20ss%2Bi%2Fon");
  std::string log = ::testing::internal::GetCapturedStderr();
  expectPicture(reply);

  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/set-certificates");
  expectOnlyBearer(requests[0], "se ss+i/on");
  // Keys in their order, "<", ">" and "&" escaped as the agent writes JSON.
  std::string expected = "[" + certificateJson("Ana Assinante", rsa()) + "," + certificateJson("Bruno EC", ec()) + "]";
  // Both sides are parsed, so this compares values but not key order or escapes. The check on the
  // start of the raw body covers the order of the first keys.
  EXPECT_EQ(json::parse(requests[0].body), json::parse(expected));
  EXPECT_TRUE(requests[0].body.starts_with("[{\"cn\":\"Ana Assinante\",\"x509\":\"-----BEGIN CERTIFICATE-----\\n"));
  // The session is a credential, and the log shows asterisks in its place.
  EXPECT_NE(log.find("Set certificates using token: ***\n \n"), std::string::npos) << log;
  EXPECT_EQ(log.find("se ss+i/on"), std::string::npos) << log;
}

TEST_F(SigningPages, TheBrowserGetsThePictureWhateverTheServiceSaid) {
  start();
  // Neither status is an error for the agent: once the service has answered, whatever it said, the
  // page gets its picture.
  for (SimReply answer : {SimReply::text("unauthorized", 401), SimReply::text("<html>oops</html>", 500)}) {
    sim.onSetCertificates(answer);
    expectPicture(get("/list-certificates/PROD/s"));
  }
  // An empty store publishes an empty array, not null.
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Nothing was added to the store in this test, so there is nothing to list.
  EXPECT_EQ(requests[1].body, "[]");
}

TEST_F(SigningPages, AnUnreachableServiceLeavesTheBrowserWithoutReply) {
  addIdentity(rsa());
  start();
  ::testing::internal::CaptureStderr();
  for (std::string target : {"/list-certificates/DEV/s", "/oauth-token/DEV/s", "/run-sync-transaction/DEV/s/t"}) {
    // No reply at all is how the page learns that the service was not reached, as opposed to one
    // that answered with an error.
    EXPECT_FALSE(get(target)) << target;
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("abandoned: Post \"http://127.0.0.1:1/set-certificates\": "), std::string::npos) << log;
  EXPECT_NE(log.find("abandoned: Post \"http://127.0.0.1:1/set-certificate\": "), std::string::npos) << log;
  EXPECT_NE(log.find("abandoned: Post \"http://127.0.0.1:1/sign-info\": "), std::string::npos) << log;
  // The failures stay with their own requests, and the agent still answers.
  expectPicture(get("/ping"));
}

TEST_F(SigningPages, HeaderInjectionThroughTheSessionIsRefused) {
  start();
  ::testing::internal::CaptureStderr();
  // Decoded, the session holds a carriage return and a line feed, which would end the
  // Authorization header and begin another one. The request is dropped before anything reaches the
  // service.
  EXPECT_FALSE(get("/list-certificates/LOCAL/x%0D%0AX-Evil:%201"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(SigningPages, AFailedTokenLoginAsksForTheLoginToBeDiscarded) {
  start();
  // The reply's keys differ in case from those the agent writes, and its password has to be masked
  // in the log whatever else the reply says.
  sim.onLoginFetch(SimReply::json(R"({"action":"something-else","CN":"Ana","Alias":"abc","password":"271828"})"));
  ::testing::internal::CaptureStderr();
  expectPicture(get("/oauth-token/LOCAL/secret-session"));
  std::string log = ::testing::internal::GetCapturedStderr();

  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/set-certificate");
  EXPECT_EQ(requests[0].body, R"({"action":"get-data","cn":"","alias":"","password":""})");
  EXPECT_EQ(requests[1].target, "/set-certificate");
  // The second request carries empty fields: nothing of the fetched login, the PIN least of all,
  // goes back to the service.
  EXPECT_EQ(requests[1].body, R"({"action":"clean-data","cn":"","alias":"","password":""})");
  for (const auto& request : requests) expectOnlyBearer(request, "secret-session");

  EXPECT_NE(log.find("Get a login with info\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Clean a login info, invalid password\n"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("password":"***")"), std::string::npos) << log;
  EXPECT_EQ(log.find("271828"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-session"), std::string::npos) << log;
}

// The service's answer to the request to drop the login is logged: a PIN it
// holds, even one the fetched login did not, is masked there too.
TEST_F(SigningPages, APinInTheAnswerToTheCleanUpIsMasked) {
  start();
  sim.onLoginFetch(SimReply::json(R"({"action":"get-data","cn":"Ana","alias":"abc","password":"271828"})"));
  // The second PIN differs from the first, so looking for the value already fetched would not find
  // it; it has to be masked for the key it stands under.
  sim.onLoginClean(SimReply::json(R"({"action":"clean-data","cn":"Ana","alias":"abc","password":"314159"})"));
  ::testing::internal::CaptureStderr();
  expectPicture(get("/oauth-token/LOCAL/secret-session"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Clean a login info, invalid password\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("314159"), std::string::npos) << log;
  EXPECT_EQ(log.find("271828"), std::string::npos) << log;
}

TEST_F(SigningPages, SecretsAreMaskedHoweverAServiceEchoesThem) {
  start();
  // The key escaped, the value a whole object, and the session echoed back
  // in a header and in the body, as decoded and as the page wrote it.
  SimReply fetched = SimReply::json(
      R"({"cn":"x","pass\u0077ord":"PIN-4321","PASSWORD":{"pin":"PIN-4321"},"you":"echo/me-77","raw":"echo%2Fme-77"})");
  // The PIN appears here in plain text with no key beside it, so it can be masked only by its
  // value, which is known from the body of the same reply.
  fetched.headers.push_back({"X-Echo", "Bearer echo/me-77, pin PIN-4321"});
  sim.onLoginFetch(fetched);
  // The same holds for the second answer: the PIN learned from the first reply has to be
  // remembered until this one has been logged.
  sim.onLoginClean(SimReply::json(R"({"said":"login PIN-4321 of echo/me-77 dropped"})"));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  expectPicture(get("/oauth-token/LOCAL/echo%2Fme-77"));
  // Both streams are searched, since a secret shown on either would be just as visible.
  std::string log = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(sim.requests().size(), 2u);
  EXPECT_EQ(log.find("PIN-4321"), std::string::npos) << log;
  EXPECT_EQ(log.find("echo/me-77"), std::string::npos) << log;
  EXPECT_EQ(log.find("echo%2Fme-77"), std::string::npos) << log;
  // The escaped key is read as "password", the one in capitals counts as well, and its object is
  // replaced whole. Both spellings of the session become asterisks, while the harmless "cn" and
  // the order of the keys stay.
  EXPECT_NE(log.find(R"({"cn":"x","password":"***","PASSWORD":"***","you":"***","raw":"***"})"), std::string::npos)
      << log;
}

TEST_F(SigningPages, AHugeReplyIsLoggedInPart) {
  start();
  // 900 KiB is below the 1 MiB this call reads, so the reply is accepted whole and shortened only
  // in the log.
  std::string huge(900 << 10, 'x');
  sim.onSetCertificates(SimReply::text(huge));
  ::testing::internal::CaptureStderr();
  expectPicture(get("/list-certificates/LOCAL/session"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(log.size(), 100u * 1024) << "the whole body went to the log";
  // The cut text keeps its first kLoggedBodyLimit bytes, followed by an ellipsis and the full
  // size, here 921600 bytes.
  EXPECT_NE(log.find(std::string(kLoggedBodyLimit, 'x') + " \u2026 (" + std::to_string(huge.size()) + " bytes in all)"),
            std::string::npos);
}

TEST_F(SigningPages, AReplyPastTheBoundOfItsCallAbandonsTheRequest) {
  addIdentity(rsa());
  start();
  // The padding goes into "time", a field that is passed along, so the transaction can be made as
  // large as wanted and remain valid.
  auto transaction = [](size_t padding) {
    return SimReply::json(json{{"time", std::string(padding, 't')},
                               {"authData", {{"default_certificate", {{"cn", "Ana Assinante"}, {"alias", rsa().alias}}}}}}
                              .dump());
  };
  // A transaction may be large: one of 3 MiB is signed and returned, and the
  // answer to it may be larger still.
  sim.onTransactionFetch(transaction(3 << 20));
  sim.onTransactionReturn(SimReply::text(std::string(12 << 20, 'r')));
  expectPicture(get("/run-sync-transaction/LOCAL/s/t"));
  // Two requests to the same path are the fetch and the return, so the large transaction went
  // through both steps.
  ASSERT_EQ(sim.requestsTo("/sign-info").size(), 2u);

  // 17 MiB is beyond the limit of each call that it is used for below.
  const std::string past(17 << 20, 'x');
  // The answer is set by a function that runs just before its own request, so a case does not
  // disturb the ones before it. The path and the bound are what the log has to name.
  struct Case {
    std::string target;
    std::function<void()> answer;
    std::string path;
    std::string bound;
  } cases[] = {
      {"/run-sync-transaction/LOCAL/s/t", [&] { sim.onTransactionFetch(transaction(4 << 20)); }, "/sign-info",
       "4 MiB"},
      {"/list-certificates/LOCAL/s", [&] { sim.onSetCertificates(SimReply::text(past)); }, "/set-certificates",
       "1 MiB"},
      {"/oauth-token/LOCAL/s", [&] { sim.onLoginFetch(SimReply::text(past)); }, "/set-certificate", "1 MiB"},
  };
  for (const Case& c : cases) {
    c.answer();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(get(c.target)) << c.target;
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Post \"" + sim.baseUrl() + c.path + "\": POST " + sim.baseUrl() + c.path +
                       ": reply body larger than " + c.bound + ", the most this call reads"),
              std::string::npos)
        << log.substr(0, 2000);
  }
}

// The service has stored the signatures once it answers the returned
// transaction; its answer is only logged, so one past its bound is read up to
// the bound and the rest is dropped, and the page gets its picture.
TEST_F(SigningPages, AnAnswerToTheReturnedTransactionPastItsBoundIsCut) {
  addIdentity(rsa());
  start();
  sim.onTransactionFetch(SimReply::json(
      json{{"authData", {{"default_certificate", {{"cn", "Ana Assinante"}, {"alias", rsa().alias}}}}}}.dump()));
  // Exactly 16 MiB, one byte more and far more: the step past the bound must not change what the
  // page sees.
  for (size_t size : {size_t{16} << 20, (size_t{16} << 20) + 1, size_t{40} << 20}) {
    SCOPED_TRACE(size);
    sim.onTransactionReturn(SimReply::text(std::string(size, 'r')));
    // The requests add up over the three rounds, so each round is checked by its difference: one
    // fetch and one return.
    const size_t before = sim.requestsTo("/sign-info").size();
    ::testing::internal::CaptureStderr();
    expectPicture(get("/run-sync-transaction/LOCAL/s/t"));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sim.requestsTo("/sign-info").size(), before + 2);
    EXPECT_EQ(log.find("reply body larger than"), std::string::npos) << log.substr(0, 2000);
    // The log takes its usual part of what was read, which was the bound.
    const uint64_t read = std::min<uint64_t>(size, zavivede::signing::kReturnReplyBound);
    // The size in the log is that of the part read: for the 40 MiB answer it is kReturnReplyBound,
    // not the 41943040 bytes offered.
    EXPECT_NE(log.find(std::string(kLoggedBodyLimit, 'r') + " \u2026 (" + std::to_string(read) + " bytes in all)"),
              std::string::npos);
  }
}

TEST_F(SigningPages, RemoteTextsInTheLogAreCut) {
  addIdentity(rsa());
  start();
  const std::string cn(300 << 10, 'c');
  sim.onTransactionFetch(SimReply::json(json{{"authData", {{"default_certificate", {{"cn", cn}, {"alias", "a"}}}}}}.dump()));
  ::testing::internal::CaptureStderr();
  // No identity has this name and alias, so the request is dropped, but the name has been logged
  // by then.
  EXPECT_FALSE(get("/run-sync-transaction/LOCAL/s/t"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Sign With:  CN: " + cn.substr(0, kLoggedBodyLimit) + " \u2026 (" + std::to_string(cn.size()) +
                     " bytes in all), Alias: a"),
            std::string::npos);
  // The name alone has 307200 characters and the limit is 204800, so a single uncut copy anywhere
  // in the log would fail this.
  EXPECT_LT(log.size(), 200u << 10);
}

TEST_F(SigningPages, ALoginReplyThatIsNotJsonStillEndsWithTheDiscard) {
  start();
  sim.onLoginFetch(SimReply::text("<html>maintenance</html>", 503));
  // Neither the 503 nor the unreadable body ends the exchange, which goes on as with an empty
  // login.
  expectPicture(get("/oauth-token/SANDBOX/s"));
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"action":"clean-data","cn":"","alias":"","password":""})");
}

// Makes a repeatable digest of any length, two hex characters a byte. Byte i is seed * 37 + i *
// 11, cut to its low eight bits: seed 1 gives 37, 48, 59, written "25303b". The tests call it
// again with the same arguments to verify a signature.
std::string digest(int seed, size_t bytes) {
  std::string hex;
  for (size_t i = 0; i < bytes; ++i) hex += fmt::format("{:02x}", (seed * 37 + i * 11) & 0xff);
  return hex;
}

TEST_F(SigningPages, SignsEveryDocumentAndReturnsTheTransaction) {
  // The EC identity comes first in the store, so taking the first one instead of the one asked for
  // would show in the signatures.
  addIdentity(ec());
  addIdentity(rsa());
  start();
  // The transaction mixes what has to survive with what must not: the id, time, provider and
  // statuses come back, while "extra" and "unknownKey" are dropped. "ID" in capitals is read as
  // the id and replaces the token from the URL.
  json fetched = {
      {"ID", "tx-from-service"},
      {"action", "get-data"},
      {"time", "2026-12-14T10:00:00Z"},
      {"documents",
       {{{"messageDigestRaw", digest(1, 32)}, {"signatureRaw", ""}, {"status", "pending"}, {"extra", 1}},
        {{"messageDigestRaw", digest(2, 32)}, {"status", "<waiting>"}}}},
      {"authData",
       {{"provider", "kx"}, {"default_certificate", {{"cn", "Ana Assinante"}, {"alias", rsa().alias}}}}},
      {"unknownKey", "dropped"},
  };
  sim.onTransactionFetch(SimReply::json(fetched.dump()));
  ::testing::internal::CaptureStderr();
  expectPicture(get("/run-sync-transaction/LOCAL/sess/tok-123"));
  std::string log = ::testing::internal::GetCapturedStderr();

  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/sign-info");
  // The fetch is a transaction with only its id and action filled in, the id being the last part
  // of the page's URL. It is compared as text, so the order of the keys counts too.
  EXPECT_EQ(requests[0].body,
            R"({"id":"tok-123","action":"get-data","time":"","documents":null,"authData":{"provider":"",)"
            R"("default_certificate":{"cn":"","x509":"","alias":"","slot":0,"requirePassword":false}}})");
  expectOnlyBearer(requests[0], "sess");
  expectOnlyBearer(requests[1], "sess");

  json returned = json::parse(requests[1].body);
  EXPECT_EQ(returned["id"], "tx-from-service");
  EXPECT_EQ(returned["action"], "set-data");
  EXPECT_EQ(returned["time"], "2026-12-14T10:00:00Z");
  EXPECT_FALSE(returned.contains("unknownKey"));
  ASSERT_EQ(returned["documents"].size(), 2u);
  const char* statuses[] = {"pending", "<waiting>"};
  for (int i = 0; i < 2; ++i) {
    const json& document = returned["documents"][i];
    // The three keys are the digest, the signature and the status. The second document came
    // without a signature field and has one now.
    EXPECT_EQ(document.size(), 3u);
    EXPECT_EQ(document["status"], statuses[i]);
    std::string signature = document["signatureRaw"];
    // 512 hex characters are the 256 bytes of a 2048-bit RSA signature, so the RSA identity was
    // the one used.
    EXPECT_EQ(signature.size(), 512u);
    EXPECT_TRUE(verifiesWithCertificate(rsa().der, platform::HashKind::Sha256, fromHex(digest(i + 1, 32)),
                                        fromHex(signature)));
  }
  EXPECT_EQ(returned["authData"]["provider"], "kx");
  EXPECT_EQ(returned["authData"]["default_certificate"]["cn"], "Ana Assinante");
  // Parsing hides the escapes, so the raw body is searched for them.
  EXPECT_NE(requests[1].body.find(R"("status":"\u003cwaiting\u003e")"), std::string::npos);
  EXPECT_NE(log.find("Sign With:  CN: Ana Assinante, Alias: " + rsa().alias), std::string::npos) << log;
  EXPECT_NE(log.find(", Status: pending\n"), std::string::npos) << log;
  EXPECT_NE(log.find(requests[1].body + "\n"), std::string::npos) << "the returned body is logged";
}

TEST_F(SigningPages, ATransactionWithoutDocumentsIsReturnedAtOnce) {
  addIdentity(rsa());
  start();
  // The reply has no id and no documents. The id therefore stays the token from the URL, and the
  // documents go back as null and not as an empty array.
  sim.onTransactionFetch(SimReply::json(
      json{{"authData", {{"default_certificate", {{"cn", "Ana Assinante"}, {"alias", rsa().alias}}}}}}.dump()));
  expectPicture(get("/run-sync-transaction/LOCAL/s/the-token"));
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  json returned = json::parse(requests[1].body);
  EXPECT_EQ(returned["id"], "the-token");
  EXPECT_EQ(returned["action"], "set-data");
  EXPECT_TRUE(returned["documents"].is_null());
}

TEST_F(SigningPages, WhenSigningFailsNothingGoesBack) {
  addIdentity(rsa());
  start();
  // Builds a transaction for Ana's name with the given digests and alias, so that a case can spoil
  // one of them and leave the rest right.
  auto transaction = [](std::vector<std::string> digests, std::string alias) {
    json documents = json::array();
    for (auto& d : digests) documents.push_back({{"messageDigestRaw", d}});
    return SimReply::json(
        json{{"documents", documents},
             {"authData", {{"default_certificate", {{"cn", "Ana Assinante"}, {"alias", alias}}}}}}
            .dump());
  };
  // The cases fail at two stages. An unknown alias, one in capitals and a reply that is not JSON,
  // which leaves name and alias empty, find no identity. The others find it and fail on a digest:
  // "zz" with 31 bytes has the right 64 characters but is not hex, 28 bytes is the size of
  // SHA-224, and 35 bytes fits no hash.
  struct Case {
    SimReply fetch;
    std::string logged;
  } cases[] = {
      {transaction({digest(1, 32)}, "0000"), "Couldn't find my identity"},
      {transaction({digest(1, 32)}, [] {
         std::string upper = rsa().alias;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }()),
       "Couldn't find my identity"},
      {transaction({digest(1, 32), "zz" + digest(2, 31)}, rsa().alias), "abandoned"},
      {transaction({digest(1, 28)}, rsa().alias), "abandoned"},
      {transaction({digest(1, 35)}, rsa().alias), "abandoned"},
      {SimReply::text("not json"), "Couldn't find my identity"},
  };
  for (auto& c : cases) {
    // A service of its own for each case, so the number of requests at the end counts this case
    // alone.
    SigningServiceSim local;
    context.signingUrls.local = local.baseUrl();
    local.onTransactionFetch(c.fetch);
    // The agent is given the context when it starts, so it has to be stopped and started again for
    // the new address to count.
    TearDown();
    start();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(get("/run-sync-transaction/LOCAL/s/t"));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // The good digest that precedes the bad one is not returned either: the transaction goes back
    // whole or not at all.
    EXPECT_EQ(local.requests().size(), 1u) << "only the fetch";
  }
}

// A page that asks for a transaction and leaves at once (an <img> whose load
// is cancelled, a page that navigates away) still has its transaction signed
// and returned: the exchange serves the signing service, which waits on it.
TEST_F(SigningPages, ATransactionWhosePageLeavesAtOnceIsStillSignedAndReturned) {
  addIdentity(rsa());
  start();
  json fetched = {
      {"ID", "tx-of-a-page-gone"},
      {"action", "get-data"},
      {"documents",
       {{{"messageDigestRaw", digest(3, 32)}, {"status", "pending"}},
        {{"messageDigestRaw", digest(4, 32)}, {"status", "pending"}}}},
      {"authData", {{"default_certificate", {{"cn", "Ana Assinante"}, {"alias", rsa().alias}}}}},
  };
  // The service answers the fetch only once the page has gone.
  std::promise<void> pageGone;
  // A shared future can be copied, and so can the handler that captures it; a plain std::future
  // would make the lambda move-only.
  std::shared_future<void> gone = pageGone.get_future().share();
  sim.server().on("POST", "/sign-info", [&, gone](const sim::SimRequest& request) {
    // The fetch and the return come to the same path and are told apart by their action. Only the
    // fetch is held back.
    if (json::parse(request.body)["action"] == "get-data") {
      gone.wait();
      return SimReply::json(fetched.dump());
    }
    return SimReply::json(R"({"status":"ok"})");
  });
  ::testing::internal::CaptureStderr();
  {
    TestConnection page(agent.port());
    page.sendRaw("GET /run-sync-transaction/LOCAL/session-of-a-page/tok-9 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waiting for the fetch makes sure that the agent has taken up the request before the page
    // leaves. The connection closes at the end of this block, while the service still holds its
    // answer.
    ASSERT_TRUE(sim.server().waitForRequests(1));
  }
  pageGone.set_value();
  // The second request is the return, and it can come only after the fetch has been released
  // above.
  ASSERT_TRUE(sim.server().waitForRequests(2));
  // The agent is stopped before the capture ends, so the checks on the log cover its shutdown as
  // well.
  agent.stop();
  std::string log = ::testing::internal::GetCapturedStderr();

  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  json returned = json::parse(requests[1].body);
  EXPECT_EQ(returned["id"], "tx-of-a-page-gone");
  EXPECT_EQ(returned["action"], "set-data");
  ASSERT_EQ(returned["documents"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    std::string signature = returned["documents"][i]["signatureRaw"];
    // The digests were made with seeds 3 and 4, so document i is verified against seed i + 3, and
    // signatures in swapped places would fail.
    EXPECT_TRUE(verifiesWithCertificate(rsa().der, platform::HashKind::Sha256, fromHex(digest(i + 3, 32)),
                                        fromHex(signature)))
        << i;
  }
  EXPECT_EQ(log.find("abandoned"), std::string::npos) << log;
  EXPECT_EQ(log.find("session-of-a-page"), std::string::npos) << log;
}

// Whatever a certificate's name or the service's answer holds reaches the
// terminal of whoever reads the log as visible escapes: no colour, no title,
// no line overwritten, no line that looks like one of the agent's own.
TEST_F(SigningPages, OutsideTextReachesTheLogEscaped) {
  // Holds real control characters: escape sequences for a colour and for a window title, a bell
  // and a carriage return.
  const std::string evil = "Evil\x1b[31mRED\x1b]0;pwned\a\rOVERWRITE";
  // The same name as the log has to show it, with each control character spelled out: the bell
  // becomes a backslash, "x07", and the carriage return a backslash and "r". The printable rest,
  // such as "[31m", is unchanged.
  const std::string shown = "Evil\\x1b[31mRED\\x1b]0;pwned\\x07\\rOVERWRITE";
  static const TestCertificate named = makeCertificate(evil, TestKeyType::EcP256);
  addIdentity(named);
  start();
  // After its line break the body imitates the date and time with which the agent begins its own
  // log lines.
  SimReply published = SimReply::text("refused\x1b[2J\r\n2031/01/01 12:00:00 http: the service said yes");
  published.headers.push_back({"X-Note", "\x1b]0;pwned\a\x1b[8m"});
  sim.onSetCertificates(published);
  sim.onTransactionFetch(SimReply::json(
      json{{"documents", {{{"messageDigestRaw", digest(5, 32)}, {"status", "ok\x1b[1A\r"}}}},
           {"authData", {{"default_certificate", {{"cn", evil}, {"alias", named.alias}}}}}}
          .dump()));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  expectPicture(get("/list-certificates/LOCAL/session"));
  expectPicture(get("/run-sync-transaction/LOCAL/session/tok"));
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();

  // The service is sent the name as it is.
  auto requests = sim.requests();
  // One request publishes the certificates, and the other two fetch and return the transaction.
  ASSERT_EQ(requests.size(), 3u);
  // Escaping belongs to the output alone. Applied to the data as well, it would change the name
  // that the service sends back for the lookup.
  EXPECT_EQ(json::parse(requests[0].body)[0]["cn"], evil);
  // The log shows it escaped: the names at publication and at signing, the
  // name chosen, the reply's head and body, the document's status.
  EXPECT_EQ(out, "ENV: LOCAL\n" + shown + "\nENV: LOCAL\n" + shown + "\n") << out;
  for (const std::string& logged :
       {"Sign With:  CN: " + shown + ", Alias: " + named.alias, std::string("X-Note: \\x1b]0;pwned\\x07\\x1b[8m,"),
        std::string("refused\\x1b[2J\\r\\n2031/01/01 12:00:00 http: the service said yes\n"),
        std::string(", Status: ok\\x1b[1A\\r\n")}) {
    // The four texts come by different ways, from the certificate and from the reply's header,
    // body and document status, and each has to be escaped where it is logged.
    EXPECT_NE(err.find(logged), std::string::npos) << logged << "\n" << err;
  }
  for (const std::string& stream : {out, err}) {
    // The line feed is not searched for, since the agent ends its own lines with it; the check on
    // line starts below covers that one.
    EXPECT_EQ(stream.find_first_of("\x1b\a\r"), std::string::npos) << stream;
  }
  // Every line of the log is one the agent began.
  for (std::string_view line : split(err, '\n')) {
    // A line beginning with "2031/" would mean that the line feed in the service's reply had got
    // through unescaped.
    if (!line.empty()) EXPECT_FALSE(line.starts_with("2031/")) << line;
  }
}

}  // namespace
}  // namespace zavivede
