// POST /issue-certificate through the agent's own router and server, in
// process, against the simulated registration authority; and its test mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codecs.h"
#include "issuance/issuance_test_support.h"
#include "issuance/key_material.h"
#include "issuance/test_mode_fixtures.h"
#include "runtime/build_config.h"
#include "kit/sim/registration_authority.h"
#include "kit/agent_process.h"
#include "kit/in_process_agent.h"
#include "kit/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;
using namespace zavivede::issuance_test;
using zavivede::sim::RegistrationAuthoritySim;
using zavivede::sim::RegistrationOrder;
using zavivede::sim::SimReply;
using zavivede::sim::SimRequest;
using json = nlohmann::json;

namespace {

const std::string kTestPassword = "homologacao-1234";

class IssuePage : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir.path() + "/";
    authority.addOrder(kCode, RegistrationOrder{.password = kPassword, .digitalTermHash = std::string(64, 'c')});
    environment = {"KX_FILE_STORAGE_PATH=" + dir.path(), "KX_REGISTRATION_APP_KEY=" + kAppKey,
                   "KX_HOMOLOGATION_PASSWORD=" + kTestPassword};
  }

  void start() {
    context.fixedEnvironment = Environment(environment);
    agent.start(context);
  }

  TestReply post(const std::string& body, const std::string& query = "") {
    TestRequest request;
    request.method = "POST";
    request.target = "/issue-certificate" + query;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    return httpRequest(agent.port(), request);
  }

  json step(json body = {}, const std::string& query = "", int status = 200) {
    json full = {{"Username", kCode}, {"Password", kPassword}, {"BaseUrl", authority.poolUrl()}};
    for (auto& [key, value] : body.items()) full[key] = value;
    TestReply reply = post(full.dump(), query);
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(reply.body.ends_with("}\n")) << reply.body;
    return json::parse(reply.body);
  }

  static json envelope(int64_t code, const std::string& message, const std::string& detail,
                       const std::string& data = "") {
    return json{{"code", code}, {"message", message}, {"detail", detail}, {"data", data}};
  }

  std::string file(const std::string& extension) const { return folder + "275e78568711ebbf" + extension; }

  TempDir dir;
  std::string folder;
  std::vector<std::string> environment;
  RegistrationAuthoritySim authority{"ZU VIRERA", kAppKey};
  Context context;
  InProcessAgent agent;
};

TEST_F(IssuePage, BodiesThatCannotBeReadAre400) {
  start();
  for (const std::string& body : {std::string(""), std::string("{"), std::string(R"({"Username":5})"),
                                  std::string(R"({"Debug":"yes"})"), std::string("[1,2]")}) {
    TestReply reply = post(body);
    EXPECT_EQ(reply.status, 400) << body;
    json answer = json::parse(reply.body);
    EXPECT_EQ(answer["code"], 0);
    EXPECT_EQ(answer["message"], "Error on request (REST API) parse");
    EXPECT_NE(answer["detail"], "") << body;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_EQ(json::parse(post(std::string(2 * 1024 * 1024, ' ')).body)["message"],
            "Error on request (REST API) parse");
  EXPECT_EQ(authority.server().requests().size(), 0u);
}

TEST_F(IssuePage, WalksAnIssuanceAndHandsOutEachFile) {
  start();
  ::testing::internal::CaptureStderr();
  json first = step({}, "?returnType=base64");
  EXPECT_EQ(first, envelope(10, "Issue started successfully", file(".csr"), toBase64(readFile(file(".csr")))));
  EXPECT_EQ(step(), envelope(20, "Emission started, waiting for C.A.", ""));
  json last = step({}, "?returnType=base64");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(last, envelope(30, "Issue completed successfully", file(".pfx"), toBase64(readFile(file(".pfx")))));

  EXPECT_NE(log.find("REQUEST: " + kCode + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SUCCESS: 10 - Issue started successfully - " + file(".csr") + "\n"), std::string::npos);
  EXPECT_NE(log.find("SUCCESS: 20 - Emission started, waiting for C.A. - \n"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(kAppKey), std::string::npos);
  EXPECT_TRUE(authority.problems().empty()) << authority.problems().front();
}

// A page that turns the trace on and writes a line of its own into its
// fields gets it shown inside the agent's line, escaped: on standard output
// (the trace) and on standard error (the request's code).
TEST_F(IssuePage, APageCannotForgeALineOfTheLog) {
  start();
  const std::string forged = "\n2031/01/01 12:00:00 SUCCESS: 30 - Issue completed successfully\x1b[2K\r";
  json body = {{"Username", kCode + forged}, {"Password", kPassword}, {"BaseUrl", authority.poolUrl()},
               {"Csr", "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n"},
               {"Debug", true}};
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  post(body.dump());
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string shown = "\\n2031/01/01 12:00:00 SUCCESS: 30 - Issue completed successfully\\x1b[2K\\r";
  EXPECT_NE(out.find("INICIAR EMISSAO {Username:" + kCode + shown + " BaseUrl:"), std::string::npos) << out;
  EXPECT_NE(out.find("Csr:-----BEGIN CERTIFICATE REQUEST-----\\nMIIB\\n"), std::string::npos) << out;
  EXPECT_NE(err.find("REQUEST: " + kCode + "\\x0a2031/01/01 12:00:00 SUCCESS: 30"), std::string::npos) << err;
  for (const std::string& stream : {out, err}) {
    EXPECT_EQ(stream.find_first_of("\x1b\r"), std::string::npos) << stream;
    for (std::string_view line : split(stream, '\n')) EXPECT_FALSE(line.starts_with("2031/")) << line;
  }
}

TEST_F(IssuePage, ReadsKeysInAnyCaseTheLastOneCountingAndNullKeeping) {
  start();
  std::string body = R"({"username":"nobody","USERNAME":")" + kCode + R"(","password":")" + kPassword +
                     R"(","baseurl":")" + authority.poolUrl() +
                     R"(","Csr":null,"phaseOneSplit":true,"FileStorage":{"FilePath":"/tmp/elsewhere/"},"x":1})";
  TestReply reply = post(body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // PhaseOneSplit is ignored: the whole step ran, in the configured folder.
  EXPECT_EQ(json::parse(reply.body), envelope(10, "Issue started successfully", file(".csr")));
}

TEST_F(IssuePage, KnownRefusalsAreToldInTheBrowsersWords) {
  start();
  struct Case {
    std::function<void()> prepare;
    json body;
    std::string detail;
  };
  const Case cases[] = {
      {[] {}, {{"Username", "0000000000000000 UNKNOWN"}}, "Incorrect username and/or password [1]"},
      {[] {}, {{"Password", "outra"}}, "Incorrect username and/or password [4]"},
      {[&] {
         authority.override("/webservice/valida-dados-emissao", [](const SimRequest&) -> std::optional<SimReply> {
           return sim::registrationError(403, "Usuário e/ou Senha incorretos.[3]");
         });
       },
       {},
       "Incorrect username and/or password [3]"},
      {[&] {
         authority.override("/webservice/valida-dados-emissao", [](const SimRequest&) -> std::optional<SimReply> {
           return sim::registrationError(42, "Outra coisa");
         });
       },
       {},
       "42 - Outra coisa"},
      // The service's code is a JSON number: 5.0 is the code 5.
      {[&] {
         authority.override("/webservice/valida-dados-emissao", [](const SimRequest&) -> std::optional<SimReply> {
           return SimReply::json(R"x({"mensagem":{"erro":{"codigo":5.0,"mensagem":"Requisição inválida (HMAC)"}}})x");
         });
       },
       {},
       "Incorrect username and/or password [4]"},
  };
  for (const Case& c : cases) {
    c.prepare();
    EXPECT_EQ(step(c.body, "?returnType=base64", 400), envelope(0, "Error issuing certificate", c.detail));
  }
  EXPECT_EQ(step({{"Password", ""}}, "", 400),
            envelope(0, "Error issuing certificate", "Username and Password need to be informed"));
}

// A failed request reaches the page as the layers said it: the lookup of
// the servers, the signed send and the step each put "HTTP Request Error: "
// in front, and the log's line reads the same. The maker's pages may compare
// these texts whole.
TEST_F(IssuePage, ADetailLayersEachPrefixAsItsStepsSaidIt) {
  start();
  const std::string failed = "HTTP Request Error: ";
  const std::string lookup =
      "GET " + authority.poolUrl() + "/pool/busca-urls?solicitacao=275E78568711EBBF+11222333000181";
  const std::string validation = "POST " + authority.arUrl(1) + "/webservice/valida-dados-emissao";
  const std::string closed = ": the connection was closed by the server before a reply";
  const std::string pastBound = ": reply body larger than 1 MiB, the most this call reads";
  const std::string listFailed = "Falha ao consultar A.R.: a lista tem 0 URL(s) e foi sorteada a posição ";
  // The pool names one registration server twice, so that the validation's
  // address is known.
  const SimReply oneServer = SimReply::json(
      json{{"status", "success"}, {"data", {{"urls", {authority.arUrl(1), authority.arUrl(1)}}}}}.dump());
  struct Case {
    std::string name;
    SimReply pool, validation;
    std::vector<std::string> details;  // the draw of an empty list falls on either place
  };
  const Case cases[] = {
      {"the lookup's transport", SimReply{.drop = true}, {}, {failed + failed + failed + lookup + closed}},
      {"the validation's transport", oneServer, SimReply{.drop = true}, {failed + failed + validation + closed}},
      {"the lookup past its bound", SimReply::json(std::string((1 << 20) + 1, ' ')), {},
       {failed + failed + failed + lookup + pastBound}},
      {"the validation past its bound", oneServer, SimReply::text(std::string((1 << 20) + 1, 'x')),
       {failed + failed + validation + pastBound}},
      {"the drawn entry missing", SimReply::json(R"({"status":"success","data":{"urls":[]}})"), {},
       {failed + failed + listFailed + "0", failed + failed + listFailed + "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    authority.override("/pool/busca-urls", [&](const SimRequest&) -> std::optional<SimReply> { return c.pool; });
    authority.override("/webservice/valida-dados-emissao",
                       [&](const SimRequest&) -> std::optional<SimReply> { return c.validation; });
    ::testing::internal::CaptureStderr();
    json answer = step({}, "", 400);
    std::string log = ::testing::internal::GetCapturedStderr();
    const std::string detail = answer["detail"];
    EXPECT_TRUE(std::find(c.details.begin(), c.details.end(), detail) != c.details.end()) << detail;
    EXPECT_EQ(answer, envelope(0, "Error issuing certificate", detail));
    EXPECT_NE(log.find("ERROR: " + detail + "\n"), std::string::npos) << log;
  }
}

TEST_F(IssuePage, AHugeReplyReachesThePageAndTheLogCut) {
  start();
  const std::string huge = "<html>" + std::string(900 * 1024, 'h') + "</html>";
  authority.override("/webservice/valida-dados-emissao",
                     [&](const SimRequest&) -> std::optional<SimReply> { return SimReply::text(huge); });
  ::testing::internal::CaptureStderr();
  json answer = step({}, "", 400);
  std::string log = ::testing::internal::GetCapturedStderr();
  const std::string cut =
      "Unexpected response: " + huge.substr(0, 64 * 1024) + " \u2026 (" + std::to_string(huge.size()) + " bytes in all)";
  EXPECT_EQ(answer, envelope(0, "Error issuing certificate", cut));
  EXPECT_NE(log.find("ERROR: " + cut + "\n"), std::string::npos);
  EXPECT_LT(log.size(), 100u * 1024);
}

TEST_F(IssuePage, ADetailNamesTheFileAsItIsOnDisk) {
  // The 16th byte of the code cuts "É" in two: the name takes it whole.
  const std::string code = "AAAAAAAAAAAAAAA\u00c9 0001";
  authority.addOrder(code, RegistrationOrder{.password = kPassword, .digitalTermHash = std::string(64, 'c')});
  start();
  json answer = step({{"Username", code}}, "?returnType=base64");
  const std::string csr = folder + "aaaaaaaaaaaaaaa\u00e9.csr";
  ASSERT_TRUE(std::filesystem::exists(csr));
  EXPECT_EQ(answer, envelope(10, "Issue started successfully", csr, toBase64(readFile(csr))));
}

TEST_F(IssuePage, StatusesWithoutAMessageOfTheirOwnAreErrorsWith200) {
  start();
  authority.setStatus(kCode, "9");
  EXPECT_EQ(step(), envelope(99, "Error when issue certificate", ""));
  authority.setStatus(kCode, "0");
  authority.addOrder("AAAAAAAAAAAAAAAA-2", RegistrationOrder{.password = kPassword, .midia = "A3"});
  EXPECT_EQ(step({{"Username", "AAAAAAAAAAAAAAAA-2"}}), envelope(0, "Error when issue certificate", "Unexpected midia"));
}

TEST_F(IssuePage, ADigestIsNeverReadAsAPath) {
  start();
  authority.addOrder("BBBBBBBBBBBBBBBB-2", RegistrationOrder{.password = kPassword});
  const std::string outside = dir.path() + "/../outside-" + std::to_string(::getpid());
  writeFile(outside, "not for the page");
  writeFile(folder + "inside.txt", "in the folder");
  for (const std::string& path : {outside, folder + "inside.txt", std::string("/etc/hostname")}) {
    json answer = step({{"Username", "BBBBBBBBBBBBBBBB-2"}, {"ReturnType", "GET_HASH"}, {"DigitalTermHash", path}},
                       "?returnType=base64");
    EXPECT_EQ(answer, envelope(91, "Awaiting CSR and term digital signature", path)) << path;
  }
  std::filesystem::remove(outside);
  EXPECT_EQ(step({{"ReturnType", "GET_HASH"}}, "?returnType=base64"),
            envelope(91, "Awaiting CSR and term digital signature", std::string(64, 'c')));
}

TEST_F(IssuePage, TheStoredP7bGoesToTheBrowserAndTheKeyNever) {
  start();
  step();                                      // 10: the agent's key
  step({{"ReturnType", "GET_P7B"}});           // 20
  json answer = step({{"ReturnType", "GET_P7B"}}, "?returnType=base64");
  EXPECT_EQ(answer, envelope(93, "Get p7b return", file(".p7b"), toBase64(readFile(file(".p7b")))));
  EXPECT_EQ(step({{"ReturnType", "GET_HASH"}}), envelope(94, "Certificate already is issued", ""));
}

class TestMode : public IssuePage {
 protected:
  void SetUp() override {
    IssuePage::SetUp();
    environment.push_back("KX_SH_HOMOLOGATION=true");
  }
  json call(const std::string& password, const std::string& query = "", int status = 200) {
    TestReply reply = post(json{{"username", build::homologationUser}, {"password", password}}.dump(), query);
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    return json::parse(reply.body);
  }
};

TEST_F(TestMode, WalksTenTwentyThirtyAndClears) {
  start();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(kTestPassword, "?returnType=base64"), envelope(10, "Issue started successfully", file(".csr")));
  EXPECT_EQ(readFile(file(".csr")), *fromBase64(issuance::fixtures::mockedCsr));
  EXPECT_EQ(readFile(file(".key")), *fromBase64(issuance::fixtures::mockedKey));
  EXPECT_EQ(call(kTestPassword, "?returnType=base64"),
            envelope(20, "Emission started, waiting for C.A.", file(".csr"), std::string(issuance::fixtures::mockedCsr)));
  EXPECT_EQ(call(kTestPassword, "?returnType=base64"),
            envelope(30, "Issue completed successfully", file(".pfx"), std::string(issuance::fixtures::mockedPfx)));
  EXPECT_EQ(call(kTestPassword), envelope(30, "Issue completed successfully", file(".pfx")));
  EXPECT_EQ(call(kTestPassword, "?action=clear", 400), envelope(0, "Cleaned", "Cleaned"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(call(kTestPassword), envelope(10, "Issue started successfully", file(".csr")));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("RUNNIN IN HOM\n"), std::string::npos);
  EXPECT_EQ(log.find(kTestPassword), std::string::npos);
  EXPECT_EQ(authority.server().requests().size(), 0u);
}

TEST_F(TestMode, AcceptsOnlyTheTestRequestWithTheConfiguredPassword) {
  start();
  const json refused = envelope(0, "Error issuing certificate", "Incorrect username and/or password [2]");
  EXPECT_EQ(call("wrong", "", 400), refused);
  EXPECT_EQ(call(kTestPassword + " ", "", 400), refused);
  TestReply otherUser = post(json{{"Username", "275e78568711ebbf 11222333000181"}, {"Password", kTestPassword}}.dump());
  EXPECT_EQ(otherUser.status, 400);
  EXPECT_EQ(json::parse(otherUser.body), refused);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(TestMode, WithoutAConfiguredPasswordNothingIsAccepted) {
  std::erase_if(environment, [](const std::string& e) { return e.starts_with("KX_HOMOLOGATION_PASSWORD="); });
  start();
  EXPECT_EQ(call("", "", 400), envelope(0, "Error issuing certificate", "Incorrect username and/or password [2]"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(TestModeFixtures, AreTheKeyRequestAndPfxOfTheTestRequest) {
  // The script's throwaway password: the fixtures protect nothing real.
  const std::string password = "fixture-throwaway";
  auto key = *fromBase64(issuance::fixtures::mockedKey);
  auto csr = *fromBase64(issuance::fixtures::mockedCsr);
  auto pfx = *fromBase64(issuance::fixtures::mockedPfx);
  EXPECT_EQ(key.size(), 1219u);
  EXPECT_EQ(csr.size(), 919u);
  EXPECT_EQ(std::count(csr.begin(), csr.end(), '\n'), 15);

  TempDir work;
  writeFile(work.path() + "/pass", password);
  writeFile(work.path() + "/csr.pem", csr);
  writeFile(work.path() + "/fixture.pfx", pfx);
  auto request = openssl({"req", "-in", work.path() + "/csr.pem", "-verify", "-noout", "-subject"});
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request.output, std::string("subject=CN = ") + build::homologationUser + "\n");
  auto opened = openssl({"pkcs12", "-legacy", "-in", work.path() + "/fixture.pfx", "-passin",
                         "file:" + work.path() + "/pass", "-nodes", "-nocerts", "-out", work.path() + "/key.pem"});
  ASSERT_TRUE(opened.ok());

  // The key file opens under the same password and holds the PFX's key.
  auto der = issuance::openWithPassword(bytesOf(key), password);
  ASSERT_TRUE(der) << der.error().message;
  writeFile(work.path() + "/key.der", *der);
  auto fromFile = openssl({"rsa", "-inform", "DER", "-in", work.path() + "/key.der", "-pubout"});
  auto fromPfx = openssl({"rsa", "-in", work.path() + "/key.pem", "-pubout"});
  auto fromCsr = openssl({"req", "-in", work.path() + "/csr.pem", "-pubkey", "-noout"});
  ASSERT_TRUE(fromFile.ok());
  EXPECT_EQ(fromFile.output, fromPfx.output);
  EXPECT_EQ(fromFile.output, fromCsr.output);
}

}  // namespace
