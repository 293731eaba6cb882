// Whole issuances through the real agent binary, with "BaseUrl" pointing at
// the simulated registration authority, checked with the openssl command
// line; and the test mode a browser walks.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/codecs.h"
#include "issuance/issuance_test_support.h"
#include "runtime/build_config.h"
#include "kit/sim/registration_authority.h"
#include "kit/agent_process.h"
#include "kit/locales.h"
#include "kit/test_http.h"

using namespace zavivede::testing;
using namespace zavivede::issuance_test;
using zavivede::sim::RegistrationAuthoritySim;
using zavivede::sim::RegistrationOrder;
using json = nlohmann::json;

namespace {

const std::string kOrderPassword = "Senha do pedido 1";
const std::string kTermDigest = "3f0a" + std::string(60, '7');

class IssuanceAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    storage = dir.path() + "/storage";
    std::filesystem::create_directory(storage);
    writeFile(dir.path() + "/pass", kOrderPassword);
  }

  void startAgent(std::vector<std::string> extra = {}) {
    // The store's pages, which the calls stand for, are the maker's own site.
    std::vector<std::string> env = {"KX_FILE_STORAGE_PATH=" + storage, "KX_REGISTRATION_APP_KEY=" + kAppKey,
                                    "KX_ALLOWED_ORIGINS=https://loja.example"};
    env.insert(env.end(), extra.begin(), extra.end());
    agent = std::make_unique<Agent>(AgentOptions{.env = env});
    ASSERT_TRUE(agent->waitListening()) << agent->process().err();
  }

  // One call as a page makes it: JSON with fetch, from its origin.
  json call(json body, const std::string& query = "", int status = 200) {
    TestRequest request;
    request.method = "POST";
    request.target = "/issue-certificate" + query;
    request.headers = {{"Content-Type", "application/json"}, {"Origin", "https://loja.example"}};
    request.body = body.dump();
    TestReply reply = httpRequest(agent->port(), request);
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "https://loja.example");
    EXPECT_EQ(reply.header("Vary"), "Origin");
    return json::parse(reply.body);
  }

  json issueStep(json extra = {}, const std::string& query = "", int status = 200) {
    json body = {{"Username", kCode}, {"Password", kOrderPassword}, {"BaseUrl", authority.poolUrl()}};
    for (auto& [key, value] : extra.items()) body[key] = value;
    return call(body, query, status);
  }

  std::string file(const std::string& extension) const { return storage + "/275e78568711ebbf" + extension; }

  void expectNoSecretShown() {
    for (const std::string& stream : {agent->process().out(), agent->process().err()}) {
      EXPECT_EQ(stream.find(kOrderPassword), std::string::npos);
      EXPECT_EQ(stream.find(kAppKey), std::string::npos);
    }
    EXPECT_TRUE(authority.problems().empty()) << authority.problems().front();
  }

  TempDir dir;
  std::string storage;
  RegistrationAuthoritySim authority{"ZU VIRERA", kAppKey};
  std::unique_ptr<Agent> agent;
};

TEST_F(IssuanceAgent, TheAgentsKeyEndsInAPfxThatOpensslOpens) {
  authority.addOrder(kCode, RegistrationOrder{.password = kOrderPassword, .digitalTermHash = kTermDigest});
  startAgent();
  json started = issueStep({{"Debug", true}});
  EXPECT_EQ(started["code"], 10);
  EXPECT_EQ(started["detail"], file(".csr"));
  EXPECT_EQ(issueStep()["code"], 20);
  json done = issueStep({}, "?returnType=base64");
  ASSERT_EQ(done["code"], 30) << done.dump();
  EXPECT_EQ(done["message"], "Issue completed successfully");
  EXPECT_EQ(done["detail"], file(".pfx"));

  const std::string pfx = dir.path() + "/taken.pfx";
  writeFile(pfx, *zavivede::fromBase64(done["data"].get<std::string>()));
  auto info = opensslWithErrors({"pkcs12", "-legacy", "-in", pfx, "-passin", "file:" + dir.path() + "/pass", "-info",
                                 "-noout"});
  ASSERT_TRUE(info.ok()) << info.output;
  EXPECT_NE(info.output.find("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos);
  EXPECT_NE(info.output.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos);
  EXPECT_NE(info.output.find("MAC: sha1, Iteration 1"), std::string::npos);

  auto certs = openssl({"pkcs12", "-legacy", "-in", pfx, "-passin", "file:" + dir.path() + "/pass", "-nokeys"});
  ASSERT_TRUE(certs.ok());
  size_t holder = certs.output.find("subject=CN = " + kCode);
  size_t root = certs.output.find("subject=CN = Zavivede Test Root CA");
  size_t intermediate = certs.output.find("subject=CN = Zavivede Test Issuing CA");
  ASSERT_NE(holder, std::string::npos) << certs.output;
  EXPECT_LT(holder, root);
  EXPECT_LT(root, intermediate);

  // The PFX's key is the one whose CSR was submitted.
  auto keys = openssl({"pkcs12", "-legacy", "-in", pfx, "-passin", "file:" + dir.path() + "/pass", "-nocerts",
                       "-nodes", "-out", dir.path() + "/key.pem"});
  ASSERT_TRUE(keys.ok());
  writeFile(dir.path() + "/submitted.csr", authority.submissions().at(0).csr + "\n");
  auto keyPublic = openssl({"pkey", "-in", dir.path() + "/key.pem", "-pubout"});
  auto csrPublic = openssl({"req", "-in", dir.path() + "/submitted.csr", "-pubkey", "-noout"});
  EXPECT_EQ(keyPublic.output, csrPublic.output);

  EXPECT_TRUE(agent->process().waitForErr("SUCCESS: 30 - Issue completed successfully - " + file(".pfx")));
  EXPECT_NE(agent->process().out().find("INICIAR EMISSAO"), std::string::npos);
  expectNoSecretShown();
}

TEST_F(IssuanceAgent, ABrowserMadeRequestTakesTheP7b) {
  authority.addOrder(kCode, RegistrationOrder{.password = kOrderPassword, .digitalTermHash = kTermDigest});
  startAgent();
  json hash = issueStep({{"ReturnType", "GET_HASH"}});
  EXPECT_EQ(hash["code"], 91);
  EXPECT_EQ(hash["message"], "Awaiting CSR and term digital signature");
  ASSERT_EQ(hash["detail"], kTermDigest);

  // The browser's side, with the openssl command line: key, request, and the
  // raw signature of the zero-led 256-byte term block.
  const std::string d = dir.path();
  ASSERT_TRUE(openssl({"genrsa", "-out", d + "/browser.key", "2048"}).ok());
  ASSERT_TRUE(openssl({"req", "-new", "-key", d + "/browser.key", "-subj", "/CN=" + kCode, "-sha256", "-out",
                       d + "/browser.csr"})
                  .ok());
  std::vector<uint8_t> block(256, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  auto digest = *zavivede::fromHex(kTermDigest);
  block[255 - digest.size()] = 0x00;
  std::copy(digest.begin(), digest.end(), block.end() - static_cast<ptrdiff_t>(digest.size()));
  writeFile(d + "/block", block);
  ASSERT_TRUE(opensslWithErrors({"rsautl", "-sign", "-raw", "-inkey", d + "/browser.key", "-in", d + "/block", "-out",
                                 d + "/signature"})
                  .ok());
  std::string signature = "-----BEGIN PKCS1-----\n";
  std::string base64 = zavivede::toBase64(readFile(d + "/signature"));
  for (size_t at = 0; at < base64.size(); at += 64) signature += base64.substr(at, 64) + "\n";
  signature += "-----END PKCS1-----";

  json submitted = issueStep({{"ReturnType", "GET_HASH"},
                              {"Csr", readFile(d + "/browser.csr")},
                              {"DigitalTermSignature", signature}},
                             "?returnType=base64");
  EXPECT_EQ(submitted["code"], 10) << submitted.dump();
  EXPECT_EQ(submitted["detail"], storage + "/");
  EXPECT_EQ(submitted["data"], "");
  EXPECT_EQ(issueStep({{"ReturnType", "GET_P7B"}})["code"], 20);

  json p7b = issueStep({{"ReturnType", "GET_P7B"}}, "?returnType=base64");
  ASSERT_EQ(p7b["code"], 93) << p7b.dump();
  EXPECT_EQ(p7b["message"], "Get p7b return");
  EXPECT_EQ(p7b["detail"], file(".p7b"));
  writeFile(d + "/taken.p7b", *zavivede::fromBase64(p7b["data"].get<std::string>()));
  auto chain = openssl({"pkcs7", "-in", d + "/taken.p7b", "-print_certs", "-out", d + "/chain.pem"});
  ASSERT_TRUE(chain.ok());
  // The last certificate is the holder's, for the browser's key.
  std::string pems = readFile(d + "/chain.pem");
  size_t last = pems.rfind("-----BEGIN CERTIFICATE-----");
  writeFile(d + "/holder.pem", pems.substr(last));
  auto holderKey = openssl({"x509", "-in", d + "/holder.pem", "-pubkey", "-noout"});
  auto browserKey = openssl({"pkey", "-in", d + "/browser.key", "-pubout"});
  EXPECT_EQ(holderKey.output, browserKey.output);

  EXPECT_EQ(issueStep({{"ReturnType", "GET_HASH"}})["code"], 94);
  EXPECT_FALSE(std::filesystem::exists(file(".key")));
  EXPECT_FALSE(std::filesystem::exists(file(".pfx")));
  expectNoSecretShown();
}

TEST_F(IssuanceAgent, ConcurrentFirstStepsLeaveOneKeyThatEveryCsrCarries) {
  authority.addOrder(kCode, RegistrationOrder{.password = kOrderPassword, .digitalTermHash = kTermDigest, .staysAwaitingCsr = true});
  startAgent();
  std::vector<std::thread> pages;
  std::vector<int> codes(5, -1);
  for (size_t i = 0; i < codes.size(); ++i) {
    pages.emplace_back([&, i] {
      try {
        codes[i] = issueStep()["code"].get<int>();
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& page : pages) page.join();
  for (int code : codes) EXPECT_EQ(code, 10);
  auto submissions = authority.submissions();
  ASSERT_EQ(submissions.size(), codes.size());

  // Every submitted request carries the key in the one key file.
  writeFile(dir.path() + "/stored.csr", readFile(file(".csr")) + "\n");
  auto stored = openssl({"req", "-in", dir.path() + "/stored.csr", "-pubkey", "-noout"});
  for (const auto& submission : submissions) {
    writeFile(dir.path() + "/sent.csr", submission.csr + "\n");
    EXPECT_EQ(openssl({"req", "-in", dir.path() + "/sent.csr", "-pubkey", "-noout"}).output, stored.output);
  }
  std::vector<std::string> keyFiles;
  for (const auto& entry : std::filesystem::directory_iterator(storage)) keyFiles.push_back(entry.path().filename());
  std::sort(keyFiles.begin(), keyFiles.end());
  EXPECT_EQ(keyFiles, (std::vector<std::string>{"275e78568711ebbf.csr", "275e78568711ebbf.key"}));
  expectNoSecretShown();
}

TEST_F(IssuanceAgent, WithoutOpensslsLegacyProviderThePfxStepSaysWhy) {
  authority.addOrder(kCode, RegistrationOrder{.password = kOrderPassword, .digitalTermHash = kTermDigest});
  TempDir noModules;
  startAgent({"OPENSSL_MODULES=" + noModules.path()});
  EXPECT_EQ(issueStep()["code"], 10);
  EXPECT_EQ(issueStep()["code"], 20);
  json failed = issueStep({}, "", 400);
  EXPECT_EQ(failed["message"], "Error issuing certificate");
  EXPECT_TRUE(failed["detail"].get<std::string>().starts_with(
      "Unexpected status: Erro ao gerar PFX: o provedor legacy do OpenSSL (RC2, exigido pelo PFX) não está disponível"))
      << failed.dump();
  EXPECT_FALSE(std::filesystem::exists(file(".pfx")));
}

// The agent's own texts follow a Brazilian locale; its numbers do not: a
// refusal code of the authority reaches the page with the point a peer
// writes, never the comma of pt_BR (which the JSON reader would put in the
// number's text in a process set to pt_BR).
TEST_F(IssuanceAgent, UnderABrazilianLocaleANumberKeepsItsPoint) {
  if (!isLocaleInstalled("pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 is not installed (scripts/deps.sh makes it)";
  using zavivede::sim::SimReply;
  authority.addOrder(kCode, RegistrationOrder{.password = kOrderPassword, .digitalTermHash = kTermDigest});
  authority.override("/webservice/valida-dados-emissao", [](const zavivede::sim::SimRequest&) -> std::optional<SimReply> {
    return SimReply::json(R"({"mensagem":{"erro":{"codigo":5.5,"mensagem":"texto"}}})");
  });
  startAgent({"LANG=pt_BR.UTF-8", "LC_ALL=pt_BR.UTF-8"});
  json refused = issueStep({}, "", 400);
  EXPECT_EQ(refused["detail"], "5.5 - texto") << refused.dump();
}

TEST_F(IssuanceAgent, TestModeWalksTenTwentyThirtyAsABrowserDoes) {
  const std::string testPassword = "homologacao-1234";
  startAgent({"KX_SH_HOMOLOGATION=true", "KX_HOMOLOGATION_PASSWORD=" + testPassword});

  // The browser's preflight for a JSON POST.
  TestRequest preflight;
  preflight.method = "OPTIONS";
  preflight.target = "/issue-certificate";
  preflight.headers = {{"Origin", "https://loja.example"},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "content-type"}};
  TestReply allowed = httpRequest(agent->port(), preflight);
  EXPECT_EQ(allowed.status, 204);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "https://loja.example");

  json body = {{"username", zavivede::build::homologationUser}, {"password", testPassword}};
  json first = call(body, "?returnType=base64");
  EXPECT_EQ(first, json({{"code", 10}, {"message", "Issue started successfully"}, {"detail", file(".csr")}, {"data", ""}}));
  json second = call(body, "?returnType=base64");
  EXPECT_EQ(second["code"], 20);
  EXPECT_EQ(second["detail"], file(".csr"));
  EXPECT_EQ(*zavivede::fromBase64(second["data"].get<std::string>()), readFile(file(".csr")));
  json third = call(body, "?returnType=base64");
  EXPECT_EQ(third["code"], 30);
  EXPECT_EQ(third["message"], "Issue completed successfully");
  EXPECT_EQ(*zavivede::fromBase64(third["data"].get<std::string>()), readFile(file(".pfx")));
  json cleaned = call(body, "?action=clear", 400);
  EXPECT_EQ(cleaned, json({{"code", 0}, {"message", "Cleaned"}, {"detail", "Cleaned"}, {"data", ""}}));
  EXPECT_TRUE(std::filesystem::is_empty(storage));
  EXPECT_EQ(call(body)["code"], 10);

  json wrong = call({{"username", zavivede::build::homologationUser}, {"password", "nope"}}, "", 400);
  EXPECT_EQ(wrong["detail"], "Incorrect username and/or password [2]");
  EXPECT_TRUE(agent->process().waitForErr("RUNNIN IN HOM"));
  EXPECT_EQ(agent->process().err().find(testPassword), std::string::npos);
  EXPECT_EQ(agent->process().out().find(testPassword), std::string::npos);
}

}  // namespace
