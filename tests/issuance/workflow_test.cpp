// The issuance step against the simulated registration authority, in
// process: every state, the key material on disk, the two browser-driven
// paths and the failures with their exact texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "base/codecs.h"
#include "base/log_body.h"
#include "issuance/issuance_test_support.h"
#include "issuance/key_material.h"
#include "issuance/workflow.h"
#include "kit/sim/registration_authority.h"
#include "kit/agent_process.h"

using namespace zavivede;
using namespace zavivede::issuance;
using namespace zavivede::issuance_test;
using zavivede::sim::RegistrationAuthoritySim;
using zavivede::sim::RegistrationOrder;
using zavivede::sim::SimReply;
using zavivede::sim::SimRequest;
using zavivede::testing::TempDir;
using json = nlohmann::json;

namespace {

// The simulator is built with this id and kAppKey, and client() gives both to the step, so the two
// sides agree unless a test changes one.
const std::string kAppId = "ZU VIRERA";
// Sixty-four hex digits, the text of 32 bytes. The order hands it to the step, a GET_HASH call
// returns it unchanged, and termBlockFromHex turns it into the block to be signed.
const std::string kDigest = std::string(64, 'a');

// Returns the DER public key, so that keys from a CSR, a key file or memory can be compared as
// plain strings. Because der starts as null, i2d_PUBKEY allocates the buffer itself, and it has to
// go back through OPENSSL_free.
std::string publicKeyOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// Undoes the armour by hand: both marker lines and the newlines are cut, and the rest is base64 of
// the DER request. A text without one of the markers makes erase throw std::out_of_range, which
// fails the test.
std::string publicKeyOfCsr(const std::string& armoured) {
  std::string text = armoured;
  for (std::string_view cut : {kCsrBegin, kCsrEnd}) text.erase(text.find(cut), cut.size());
  std::erase(text, '\n');
  std::string der = *fromBase64(text);
  // d2i_X509_REQ moves the pointer it is given past what it read, so it gets a cursor of its own.
  // The key taken from the request is borrowed, and is serialised before the request is freed.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509Req request(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size())));
  return publicKeyOf(X509_REQ_get0_pubkey(request.get()));
}

// Opens the sealed file with the password and parses the PKCS#1 key inside. The file must exist
// and be sealed with that password, as neither result is tested before it is used.
std::string publicKeyOfKeyFile(const std::string& path, const std::string& password) {
  auto der = openWithPassword(bytesOf(readFile(path)), password);
  return publicKeyOf(fromPkcs1Der(*der)->get());
}

// The mask drops the file type bits, so a regular file of mode 0100600 compares as 0600. For a
// missing path the zeroed struct yields 0, which fails a comparison with 0600.
mode_t permissionsOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Gives each test its own folder, simulated authority and HTTP client. Steps share no client
// object, so what carries over from one step to the next is the files in the folder and the state
// the authority keeps.
class Workflow : public ::testing::Test {
 protected:
  // The folder ends in a slash because file() and the tests append names to it directly. The
  // default order carries a term digest; tests that need an order without one add it under another
  // code.
  void SetUp() override {
    folder = dir.path() + "/";
    order(RegistrationOrder{.password = kPassword, .digitalTermHash = kDigest});
  }

  void order(RegistrationOrder o, const std::string& code = kCode) { authority.addOrder(code, std::move(o)); }

  // Reads folder at the time of the call, so a test that changes the member redirects the clients
  // made afterwards.
  std::unique_ptr<RuderazAvizuz> client(const std::string& code = kCode) {
    auto made = std::make_unique<RuderazAvizuz>(http);
    made->Username = code;
    made->Password = kPassword;
    made->BaseUrl = authority.poolUrl();
    made->FileStorage = std::make_shared<FileStorage>(folder);
    made->AppId = kAppId;
    made->AppKey = kAppKey;
    return made;
  }

  // Runs one step on a new client. prepare is applied after the defaults and before Iniciar, so it
  // can replace any of them, including the credentials.
  Result<StepAnswer> step(const std::function<void(RuderazAvizuz&)>& prepare = {}) {
    auto c = client();
    if (prepare) prepare(*c);
    return c->Iniciar();
  }

  // The stem is the first sixteen characters of kCode in lower case, the form in which the step
  // names its files.
  std::string file(const std::string& extension) const { return folder + "275e78568711ebbf" + extension; }
  // The path of the file a step produced for the browser; empty when none.
  std::string producedPath(const StepAnswer& result) const {
    return result.file.empty() ? "" : FileStorage(folder).PathOf(result.file);
  }

  // problems.front() is evaluated only when the expectation fails, so an empty list is never read
  // from.
  void expectNoProblems() {
    auto problems = authority.problems();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }

  // Members are destroyed in reverse order, so the folder is removed after the HTTP client and the
  // simulator are gone.
  TempDir dir;
  std::string folder;
  RegistrationAuthoritySim authority{kAppId, kAppKey};
  http::HttpClient http;
};

// The reference keeps a temporary such as step() alive for the whole block and evaluates the
// argument once. ASSERT_TRUE returns from the enclosing function before r_ is dereferenced, so the
// macro fits only functions that return void.
#define EXPECT_STEP(result, expectedCode, expectedText)                       \
  do {                                                                        \
    const Result<StepAnswer>& r_ = (result);                                  \
    ASSERT_TRUE(r_) << r_.error().message;                                    \
    EXPECT_EQ(r_->code, expectedCode);                                        \
    EXPECT_EQ(r_->text, expectedText);                                        \
  } while (0)

// The counterpart for failed steps: an unexpected success prints its code and ends the test before
// error() is read.
#define EXPECT_STEP_ERROR(result, expectedError)                              \
  do {                                                                        \
    const Result<StepAnswer>& r_ = (result);                                  \
    ASSERT_FALSE(r_) << "code " << r_->code;                                  \
    EXPECT_EQ(r_.error().message, expectedError);                             \
  } while (0)

// Repeated calls with the same settings walk through the states: 10 once the CSR is submitted, 20
// while the authority works, 30 when the PFX is there. The caller passes nothing from one call to
// the next.
TEST_F(Workflow, TheAgentMakesTheKeySubmitsAndAssemblesThePfx) {
  Result<StepAnswer> submitted = step();
  EXPECT_STEP(submitted, 10, file(".csr"));
  EXPECT_EQ(producedPath(*submitted), file(".csr"));
  ASSERT_EQ(authority.submissions().size(), 1u);
  EXPECT_EQ(permissionsOf(file(".key")), 0600u);
  // Nonce, the sealed PKCS#1 key of about 1,190 bytes, tag.
  EXPECT_NEAR(static_cast<double>(std::filesystem::file_size(file(".key"))), 1219, 8);
  // The certificate will be issued for the key in the CSR, so that must be the key kept on disk;
  // otherwise the PFX would pair a certificate with a foreign key.
  EXPECT_EQ(publicKeyOfCsr(authority.submissions()[0].csr), publicKeyOfKeyFile(file(".key"), kPassword));
  EXPECT_EQ(readFile(file(".csr")), authority.submissions()[0].csr);

  Result<StepAnswer> working = step();
  EXPECT_STEP(working, 20, "");
  EXPECT_EQ(working->file, "");
  Result<StepAnswer> assembled = step();
  EXPECT_STEP(assembled, 30, file(".pfx"));
  EXPECT_EQ(producedPath(*assembled), file(".pfx"));
  EXPECT_EQ(permissionsOf(file(".pfx")), 0600u);
  EXPECT_EQ(authority.count("/recuperar-certificado"), 1u);

  // The holder's certificate in the PFX is the one issued for the CSR, with
  // the key of this machine.
  const std::string pass = dir.path() + "/pass";
  writeFile(pass, kPassword);
  // -clcerts leaves out the CA certificates and -nokeys the private key, so the subject found
  // below can only be the holder's. The password goes in through a file and stays off the command
  // line.
  auto certs = openssl({"pkcs12", "-legacy", "-in", file(".pfx"), "-passin", "file:" + pass, "-nokeys", "-clcerts"});
  ASSERT_TRUE(certs.ok());
  EXPECT_NE(certs.output.find("subject=CN = " + kCode), std::string::npos) << certs.output;

  // A later call reuses the P7B and makes the PFX again.
  EXPECT_STEP(step(), 30, file(".pfx"));
  EXPECT_EQ(authority.count("/recuperar-certificado"), 1u);
  expectNoProblems();
}

// Iniciar writes the upper-case code back into Username, and the simulator receives that form.
// File names take the lower-case form, so either spelling of a code leads to the same files.
TEST_F(Workflow, ALowerCaseCodeTravelsUpperCaseAndNamesLowerCaseFiles) {
  auto c = client("275e78568711ebbf 11222333000181");
  EXPECT_STEP(c->Iniciar(), 10, file(".csr"));
  EXPECT_EQ(c->Username, kCode);
  ASSERT_EQ(authority.submissions().size(), 1u);
  EXPECT_EQ(authority.submissions()[0].code, kCode);
  EXPECT_TRUE(std::filesystem::exists(file(".key")));
  expectNoProblems();
}

// The order has no digitalTermHash, so there is no digest to sign: the signature stays empty and
// the CSR is accepted without it.
TEST_F(Workflow, WithoutADigitalTermNothingIsSigned) {
  const std::string code = "AAAAAAAAAAAAAAAA-1";
  order(RegistrationOrder{.password = kPassword}, code);
  auto c = client(code);
  EXPECT_STEP(c->Iniciar(), 10, folder + "aaaaaaaaaaaaaaaa.csr");
  EXPECT_EQ(c->DigitalTermSignature, "");
  ASSERT_EQ(authority.submissions().size(), 1u);
  expectNoProblems();
}

// A refused medium is an answer with code 0 and a text, not an error. The other orders of these
// tests name no medium and pass as well, so only a value that is present is checked.
TEST_F(Workflow, TheMediumMustBeA1WhenGiven) {
  for (const auto& [midia, code] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"A3", "BBBBBBBBBBBBBBBB-1"}, {"A1", "CCCCCCCCCCCCCCCC-1"}}) {
    order(RegistrationOrder{.password = kPassword, .midia = midia}, code);
    Result<StepAnswer> result = client(code)->Iniciar();
    if (*midia == "A3") {
      EXPECT_STEP(result, 0, "Unexpected midia");
    } else {
      // A failed step maps to 0 here, so an error cannot pass for the expected 10.
      EXPECT_EQ(result ? result->code : 0, 10);
    }
  }
}

// In this path the private key stays with the browser. The step hands out the digest (91), takes
// the CSR and signature (10), and later gives the P7B (93). No key file or PFX may appear on this
// machine at any point.
TEST_F(Workflow, TheBrowserSignsTheTermAndLaterTakesTheP7b) {
  Result<StepAnswer> digest = step([](auto& c) { c.ReturnType = "GET_HASH"; });
  EXPECT_STEP(digest, 91, kDigest);
  EXPECT_EQ(digest->file, "");
  EXPECT_TRUE(authority.submissions().empty());
  EXPECT_FALSE(std::filesystem::exists(file(".key")));

  // The browser's own key, request and signature.
  PKey browserKey = std::move(*generateRsaKey());
  std::string csr = armourCsr(*makeCsrDer(browserKey.get(), kCode));
  // The signature covers the block derived from the digest of the first answer, and is made with
  // the same key as the CSR.
  std::string signature = armourTermSignature(*signTermBlock(browserKey.get(), *termBlockFromHex(kDigest)));
  Result<StepAnswer> submitted = step([&](auto& c) {
    c.ReturnType = "GET_HASH";
    c.Csr = csr;
    c.DigitalTermSignature = signature;
  });
  // The text is the bare folder because this step wrote no CSR file whose name could follow it.
  EXPECT_STEP(submitted, 10, folder);
  EXPECT_EQ(submitted->file, "") << "the browser's CSR is no work file";
  ASSERT_EQ(authority.submissions().size(), 1u);
  EXPECT_EQ(authority.submissions()[0].csr, csr);
  EXPECT_FALSE(std::filesystem::exists(file(".key")));

  // The first GET_P7B call meets the authority still working and gets 20; the second gets the
  // chain.
  EXPECT_STEP(step([](auto& c) { c.ReturnType = "GET_P7B"; }), 20, "");
  Result<StepAnswer> chain = step([](auto& c) { c.ReturnType = "GET_P7B"; });
  EXPECT_STEP(chain, 93, file(".p7b"));
  EXPECT_EQ(producedPath(*chain), file(".p7b"));
  EXPECT_NE(readFile(file(".p7b")).find("-----BEGIN PKCS7-----"), std::string::npos);
  // GET_HASH again, now that the certificate is issued: there is no digest left to sign, so the
  // answer is 94 with an empty text instead of 91.
  EXPECT_STEP(step([](auto& c) { c.ReturnType = "GET_HASH"; }), 94, "");
  EXPECT_FALSE(std::filesystem::exists(file(".pfx")));
  expectNoProblems();
}

// Without a digest the same GET_HASH call answers 92 with no text, where an order with one answers
// 91.
TEST_F(Workflow, GetHashWithoutATermAwaitsTheCsr) {
  const std::string code = "DDDDDDDDDDDDDDDD-1";
  order(RegistrationOrder{.password = kPassword}, code);
  auto c = client(code);
  c->ReturnType = "GET_HASH";
  EXPECT_STEP(c->Iniciar(), 92, "");
}

// The default order has a digest, so a CSR from the browser needs a signature over it. The step
// must fail before anything is submitted, since the CSR would otherwise reach the authority
// unsigned.
TEST_F(Workflow, ABrowserCsrWithoutItsSignatureFailsTheCheck) {
  PKey browserKey = std::move(*generateRsaKey());
  ::testing::internal::CaptureStdout();
  Result<StepAnswer> result = step([&](auto& c) { c.Csr = armourCsr(*makeCsrDer(browserKey.get(), kCode)); });
  ::testing::internal::GetCapturedStdout();
  EXPECT_STEP_ERROR(result, "Unexpected status: Erro ao verificar pkcs1: Assinatura vazia");
  EXPECT_TRUE(authority.submissions().empty());
}

// A code of 0 in the table stands for a failed step, as the comparison below maps errors to 0.
// Statuses outside the known set, including an empty one, are errors that quote the status as it
// came.
TEST_F(Workflow, EveryStatusHasItsResult) {
  struct Case {
    std::string status;
    int64_t code;
    std::string error;
  };
  const Case cases[] = {{"1", 20, ""}, {"8", 98, ""}, {"9", 99, ""}, {"10", 0, "Unexpected status: 10"},
                        {"", 0, "Unexpected status: "}, {"x", 0, "Unexpected status: x"}};
  for (const Case& c : cases) {
    authority.setStatus(kCode, c.status);
    Result<StepAnswer> result = step();
    EXPECT_EQ(result ? result->code : 0, c.code) << c.status;
    EXPECT_EQ(result ? "" : result.error().message, c.error) << c.status;
    EXPECT_EQ(result ? result->text : "", "");
  }
  EXPECT_TRUE(authority.submissions().empty());
}

TEST_F(Workflow, RefusalsAndMissingCredentialsKeepTheirTexts) {
  authority.override("/webservice/valida-dados-emissao", [](const SimRequest&) -> std::optional<SimReply> {
    return sim::registrationError(403, "Usuário e/ou Senha incorretos.[2]");
  });
  EXPECT_STEP_ERROR(step(), "403 - Usuário e/ou Senha incorretos.[2]");

  RuderazAvizuz empty(http);
  // This client has no URL, storage or application either, yet the error names the credentials:
  // they are checked before the rest is needed.
  EXPECT_STEP_ERROR(empty.Iniciar(), "Username and Password need to be informed");
  EXPECT_STEP_ERROR(step([](auto& c) { c.Password = ""; }), "Username and Password need to be informed");

  EXPECT_STEP_ERROR(step([](auto& c) { c.Username = "0000000000000000 unknown"; }),
                    "HTTP Request Error: HTTP Request Error: Falha ao consultar A.R.");
}

// A wrong password is not empty, so it passes the local check and comes back as a numbered refusal
// in the form "code - text".
TEST_F(Workflow, AWrongPasswordFailsTheMac) {
  Result<StepAnswer> result = step([](auto& c) { c.Password = "outra senha"; });
  EXPECT_STEP_ERROR(result, "5 - Requisição inválida (HMAC)");
}

TEST_F(Workflow, RepliesOfTheWrongShapeAreErrors) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A reply without the expected objects, or with a value of the wrong type, is echoed whole: the
  // status must be the string "0", not the number 0. An erro object is written as "code - text"
  // instead, where a missing code reads <nil>, a missing text is empty and an object is written as
  // JSON.
  const Case cases[] = {
      {R"({"other":1})", R"(Unexpected response: {"other":1})"},
      {R"({"mensagem":"x"})", R"(Unexpected response: {"mensagem":"x"})"},
      {R"({"mensagem":{"certificado":{}}})", R"(Unexpected response: {"mensagem":{"certificado":{}}})"},
      {R"({"mensagem":{"emissao":{"status":0},"certificado":{}}})",
       R"(Unexpected response: {"mensagem":{"emissao":{"status":0},"certificado":{}}})"},
      {R"({"mensagem":{"emissao":{"status":"0"}}})", R"(Unexpected response: {"mensagem":{"emissao":{"status":"0"}}})"},
      {R"({"mensagem":{"emissao":{"status":"0","digitalterm_hash":7},"certificado":{}}})",
       R"(Unexpected response: {"mensagem":{"emissao":{"status":"0","digitalterm_hash":7},"certificado":{}}})"},
      {R"({"mensagem":{"erro":{"codigo":7,"mensagem":{"x":1}}}})", R"(7 - {"x":1})"},
      {R"({"mensagem":{"erro":{"codigo":"E1","mensagem":"texto"}}})", "E1 - texto"},
      {R"({"mensagem":{"erro":{}}})", "<nil> - "},
  };
  for (const Case& c : cases) {
    authority.override("/webservice/valida-dados-emissao",
                       [&](const SimRequest&) -> std::optional<SimReply> { return SimReply::json(c.body); });
    Result<StepAnswer> result = step();
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().message, c.error);
  }
}

TEST_F(Workflow, ARemoteTextIsEchoedWholeUpTo64KiBAndCutBeyond) {
  // The two tags take 6 and 7 bytes, so this body is exactly kLoggedBodyLimit bytes long, the
  // longest that is echoed uncut. The large one has 921,613 bytes, past that limit but below the 1
  // MiB at which reading itself fails.
  const std::string fits = "<html>" + std::string(kLoggedBodyLimit - 13, 'm') + "</html>";
  const std::string large = "<html>" + std::string(900 * 1024, 'm') + "</html>";
  // The limit applies to the text being quoted, not to the reply around it: in the last two cases
  // the size in brackets is that of the inner string, without its JSON wrapping.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {fits, "Unexpected response: " + fits},
      {large,
       "Unexpected response: " + large.substr(0, kLoggedBodyLimit) + " \u2026 (" + std::to_string(large.size()) +
           " bytes in all)"},
      {json{{"mensagem", {{"erro", {{"codigo", 7}, {"mensagem", large}}}}}}.dump(),
       "7 - " + large.substr(0, kLoggedBodyLimit) + " \u2026 (" + std::to_string(large.size()) + " bytes in all)"},
      {json{{"mensagem", {{"emissao", {{"status", large}}}, {"certificado", json::object()}}}}.dump(),
       "Unexpected status: " + large.substr(0, kLoggedBodyLimit) + " \u2026 (" + std::to_string(large.size()) +
           " bytes in all)"},
  };
  for (const Case& c : cases) {
    authority.override("/webservice/valida-dados-emissao",
                       [&](const SimRequest&) -> std::optional<SimReply> { return SimReply::text(c.body); });
    Result<StepAnswer> result = step();
    ASSERT_FALSE(result);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, each about 64 KiB, on
    // a mismatch; 200 bytes are enough to see what came.
    EXPECT_TRUE(result.error().message == c.error) << result.error().message.substr(0, 200);
  }
}

TEST_F(Workflow, AValidationReplyPastItsBoundFailsTheStepNamingTheBound) {
  authority.override("/webservice/valida-dados-emissao", [](const SimRequest&) -> std::optional<SimReply> {
    // Two MiB, twice the bound. The message is checked at its start and its end because the
    // simulator's own URL stands between them.
    return SimReply::text(std::string(2 << 20, 'x'));
  });
  Result<StepAnswer> result = step();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("HTTP Request Error: HTTP Request Error: POST "))
      << result.error().message;
  EXPECT_TRUE(result.error().message.ends_with(
      "/webservice/valida-dados-emissao: reply body larger than 1 MiB, the most this call reads"))
      << result.error().message;
}

TEST_F(Workflow, ARefusalCodeIsWrittenAsTheServicesPeersWriteANumber) {
  // Every number of the reply reads as a double: whole ones are written in
  // plain digits, others in their shortest form.
  struct Case {
    // codigo is JSON source pasted into the reply as it is, so "5" in quotes arrives as a string
    // and 1e3 as a number. 1e15 still gets plain digits, 1e21 an exponent, and the fraction
    // 1234567.5 has one already.
    std::string codigo;
    std::string error;
  } cases[] = {
      {"5.0", "5 - texto"},       {"5", "5 - texto"},         {"1e3", "1000 - texto"},
      {"403", "403 - texto"},     {"4.03E2", "403 - texto"},  {"-0.0", "-0 - texto"},
      {"5.5", "5.5 - texto"},     {"0.0001", "0.0001 - texto"}, {"1e-5", "1e-05 - texto"},
      {"1234567.5", "1.2345675e+06 - texto"},                  {"1e15", "1000000000000000 - texto"},
      {"1e21", "1e+21 - texto"},  {"\"5\"", "5 - texto"},
      // Past the range of a double the reply is no JSON the reader takes.
      {"1e400", R"(Unexpected response: {"mensagem":{"erro":{"codigo":1e400,"mensagem":"texto"}}})"},
  };
  for (const Case& c : cases) {
    authority.override("/webservice/valida-dados-emissao", [&](const SimRequest&) -> std::optional<SimReply> {
      return SimReply::json(R"({"mensagem":{"erro":{"codigo":)" + c.codigo + R"(,"mensagem":"texto"}}})");
    });
    Result<StepAnswer> result = step();
    ASSERT_FALSE(result) << c.codigo;
    EXPECT_EQ(result.error().message, c.error) << c.codigo;
  }
}

TEST_F(Workflow, ACodeWhoseSixteenthByteCutsACharacterNamesItsFilesWithTheWholeCharacter) {
  // "É" takes the 16th and the 17th byte; the files are named in lower case,
  // with the whole "é".
  const std::string code = "aaaaaaaaaaaaaaa\u00e9 0001";
  // The order is registered in upper case because the step sends the code that way; "É" and "é"
  // both take two bytes, so the cut falls at the same place in either form.
  order(RegistrationOrder{.password = kPassword, .digitalTermHash = kDigest}, "AAAAAAAAAAAAAAA\u00c9 0001");
  Result<StepAnswer> result = client(code)->Iniciar();
  EXPECT_STEP(result, 10, folder + "aaaaaaaaaaaaaaa\u00e9.csr");
  EXPECT_EQ(producedPath(*result), result->text);
  // Listing the folder shows more than looking for the two names would: a file named with half a
  // character would turn up as an extra entry.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"aaaaaaaaaaaaaaa\u00e9.key", "aaaaaaaaaaaaaaa\u00e9.csr"}));
  expectNoProblems();
}

TEST_F(Workflow, AStepRemovesWhatAKilledStepLeftOfItsOwnCodeOnly) {
  // What kill -9 leaves of a step that was writing the key, or a PFX: a
  // whole sealed key or PFX in a hidden temporary file next to the target.
  const std::vector<std::string> leftovers = {".275e78568711ebbf.key.0123456789ab.tmp",
                                              ".275e78568711ebbf.pfx.a1b2c3d4e5f6.tmp",
                                              ".275e78568711ebbf.csr.ffffffffffff.tmp"};
  // Each of these misses the pattern in one way: another code's stem, an unrelated name, and a
  // name without the twelve digits. Another code's file may belong to a step that is still
  // running.
  const std::vector<std::string> others = {".eeeeeeeeeeeeeeee.key.0123456789ab.tmp", "notes.txt",
                                           ".275e78568711ebbf.key.tmp"};
  for (const auto& name : leftovers) writeFile(folder + name, "sealed");
  for (const auto& name : others) writeFile(folder + name, "other");
  // The name matches in full, but it is a directory, and cleaning up must leave it alone.
  std::filesystem::create_directory(folder + ".275e78568711ebbf.key.aaaaaaaaaaaa.tmp");

  EXPECT_STEP(step(), 10, file(".csr"));
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(folder + name)) << name;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(folder + name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(folder + ".275e78568711ebbf.key.aaaaaaaaaaaa.tmp"));

  // The retrieval step too: it writes the PFX.
  writeFile(folder + leftovers[1], "sealed");
  // Status 2 sends the next step straight to the retrieval, without the call that would answer 20.
  authority.setStatus(kCode, "2");
  EXPECT_STEP(step(), 30, file(".pfx"));
  EXPECT_FALSE(std::filesystem::exists(folder + leftovers[1]));
}

// The flag is set in both calls. The first makes the key and stops with 5; the second finds the
// key stored and goes on to submit, so repeating the same call cannot get stuck.
TEST_F(Workflow, PhaseOneSplitStopsAfterStoringANewKeyOnly) {
  Result<StepAnswer> stored = step([](auto& c) { c.PhaseOneSplit = true; });
  EXPECT_STEP(stored, 5, file(".key"));
  // The text still names the key's path, but file, which producedPath resolves for the browser,
  // stays empty.
  EXPECT_EQ(stored->file, "") << "a key file is never handed out";
  EXPECT_TRUE(std::filesystem::exists(file(".key")));
  EXPECT_FALSE(std::filesystem::exists(file(".csr")));
  EXPECT_TRUE(authority.submissions().empty());
  EXPECT_STEP(step([](auto& c) { c.PhaseOneSplit = true; }), 10, file(".csr"));
  EXPECT_EQ(publicKeyOfCsr(authority.submissions()[0].csr), publicKeyOfKeyFile(file(".key"), kPassword));
}

TEST_F(Workflow, KeyFileFailuresCarryTheirStep) {
  struct Case {
    std::function<void()> prepare;
    std::string error;
  };
  const std::string keyPath = file(".key");
  // The cases fail one stage after another: too short to open, sealed under another password, and
  // opened but holding no key. A directory in the key's place is not taken for a stored key, so
  // the failure comes from the write.
  const Case cases[] = {
      {[&] { writeFile(keyPath, "short"); }, "Unexpected status: Erro ao decriptografar chave: Dados inválidos"},
      {[&] { writeFile(keyPath, *sealWithPassword(*toPkcs1Der(generateRsaKey()->get()), "outra")); },
       "Unexpected status: Erro ao decriptografar chave: cipher: message authentication failed"},
      {[&] { writeFile(keyPath, *sealWithPassword(bytesOf("not DER"), kPassword)); },
       "Unexpected status: Erro ao processar chave: not a PKCS#1 RSAPrivateKey"},
      {[&] { std::filesystem::create_directory(keyPath); },
       "Unexpected status: Erro ao gravar chave: " + keyPath + ": o caminho já existe e não é um arquivo"},
  };
  for (const Case& c : cases) {
    // remove_all clears whatever stands at the path, file or directory, so that each case starts
    // without a key.
    std::filesystem::remove_all(keyPath);
    c.prepare();
    Result<StepAnswer> result = step();
    EXPECT_STEP_ERROR(result, c.error);
  }
  EXPECT_TRUE(authority.submissions().empty());
}

TEST_F(Workflow, AMissingFolderFailsTheKeysWrite) {
  // Both client() and file() read this member, so the step and the expected message use the same
  // missing folder. The step does not create it.
  folder = dir.path() + "/missing/";
  EXPECT_STEP_ERROR(step(), "Unexpected status: Erro ao gravar chave: open " + file(".key") + ": No such file or directory");
}

TEST_F(Workflow, RequestCodesThatCannotNameFilesTouchNone) {
  // One code is too short, one has slashes and dots within its first sixteen characters, and one
  // holds a NUL byte. The last needs its length of 17 given, or the string would end after the
  // eighth letter.
  for (const std::string& code : {std::string("SHORT-CODE"), std::string("ABC/../../ETC/XY-1"),
                                 std::string("ABCDEFGH\0IJKLMNOP", 17)}) {
    // The order exists, so the failure comes from the code's form and not from an unknown code.
    order(RegistrationOrder{.password = kPassword}, code);
    Result<StepAnswer> result = client(code)->Iniciar();
    ASSERT_FALSE(result) << code;
    EXPECT_TRUE(result.error().message.starts_with("Unexpected status: Código de solicitação inválido"))
        << result.error().message;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Workflow, RetrievalFailuresCarryTheirStep) {
  // The status is forced although no CSR was submitted, so the authority has no certificate to
  // give.
  authority.setStatus(kCode, "2");
  EXPECT_STEP_ERROR(step(), "Unexpected status: Falha ao recuperar Certificado");

  authority.override("/webservice/recuperar-certificado", [](const SimRequest&) -> std::optional<SimReply> {
    // The capital S is the point: the reply's status is compared exactly, and only "sucesso" lets
    // the data through.
    return SimReply::json(R"({"mensagem":{"status":"Sucesso","data":"x"}})");
  });
  EXPECT_STEP_ERROR(step(), "Unexpected status: Falha ao recuperar Certificado");

  authority.override("/webservice/recuperar-certificado", [](const SimRequest&) -> std::optional<SimReply> {
    return SimReply::json(R"({"mensagem":{"status":"sucesso","data":"no PEM here"}})");
  });
  EXPECT_STEP_ERROR(step(), "Unexpected status: Erro ao ler P7B: nenhum bloco PEM encontrado");

  // The P7B is kept; without this machine's key there is no PFX.
  std::filesystem::remove(file(".p7b"));
  // This chain parses but holds only the two CA certificates. The step stores it first and then
  // fails on the missing key, which is why the P7B is there afterwards.
  authority.override("/webservice/recuperar-certificado", [this](const SimRequest&) -> std::optional<SimReply> {
    nlohmann::json body = {
        {"mensagem", {{"status", "sucesso"}, {"data", sim::writeP7b({authority.ca().root(), authority.ca().intermediate()})}}}};
    return SimReply::json(body.dump());
  });
  EXPECT_STEP_ERROR(step(), "Unexpected status: Erro ao carregar chave: open " + file(".key") + ": No such file or directory");
  EXPECT_TRUE(std::filesystem::exists(file(".p7b")));
}

TEST_F(Workflow, ConcurrentFirstStepsLeaveOneKeyThatEveryCsrCarries) {
  const std::string code = "EEEEEEEEEEEEEEEE-1";
  // staysAwaitingCsr keeps the order open after the first CSR, so that all six steps can submit
  // theirs.
  order(RegistrationOrder{.password = kPassword, .digitalTermHash = kDigest, .staysAwaitingCsr = true}, code);
  std::vector<std::thread> steps;
  // The vector has its full size before the threads start and each writes its own element, so no
  // lock is needed. The index is captured by value because the loop goes on changing it.
  std::vector<Result<StepAnswer>> results(6);
  for (size_t i = 0; i < results.size(); ++i) {
    steps.emplace_back([&, i] { results[i] = client(code)->Iniciar(); });
  }
  for (auto& s : steps) s.join();
  for (const Result<StepAnswer>& r : results) EXPECT_EQ(r ? r->code : 0, 10) << (r ? "" : r.error().message);
  auto submissions = authority.submissions();
  ASSERT_EQ(submissions.size(), results.size());
  const std::string key = publicKeyOfKeyFile(folder + "eeeeeeeeeeeeeeee.key", kPassword);
  for (const auto& s : submissions) EXPECT_EQ(publicKeyOfCsr(s.csr), key);
  expectNoProblems();
}

// A key stored by another process between this step's check and its write.
class LateKeyStorage : public FileStorage {
 public:
  using FileStorage::FileStorage;
  // Denies the first key it is asked about and answers truthfully from then on, which puts the
  // step in the position of one that checked just before another process stored its key.
  Result<bool> FileExists() override {
    if (Filename.ends_with(".key") && !lied) {
      lied = true;
      return false;
    }
    return FileStorage::FileExists();
  }
  bool lied = false;
};

// The step believes there is no key and goes on to store one of its own. The write must give way
// to the stored key, and the CSR must carry that one, or the other process's CSR would lose its
// private key.
TEST_F(Workflow, AKeyStoredMeanwhileIsReusedNotReplaced) {
  PKey theirs = std::move(*generateRsaKey());
  writeFile(file(".key"), *sealWithPassword(*toPkcs1Der(theirs.get()), kPassword));
  auto c = client();
  auto storage = std::make_shared<LateKeyStorage>(folder);
  c->FileStorage = storage;
  EXPECT_STEP(c->Iniciar(), 10, file(".csr"));
  // Without this check the test would also pass if the step never asked, and would then prove
  // nothing.
  EXPECT_TRUE(storage->lied);
  ASSERT_EQ(authority.submissions().size(), 1u);
  EXPECT_EQ(publicKeyOfCsr(authority.submissions()[0].csr), publicKeyOf(theirs.get()));
  EXPECT_EQ(publicKeyOfKeyFile(file(".key"), kPassword), publicKeyOf(theirs.get()));
}

// Here the simulator is expected to record a problem, so the list is checked for exactly this one.
// The refusal carries the "Unexpected status: " prefix, which the refusals of the validation call
// do not have.
TEST_F(Workflow, WithoutAnApplicationTheTokenIsNull) {
  Result<StepAnswer> result = step([](auto& c) { c.AppId = ""; });
  EXPECT_STEP_ERROR(result, "Unexpected status: 14 - Token da aplicação inválido");
  auto problems = authority.problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "no application token");
}

TEST_F(Workflow, TheTraceShowsNeitherPasswordNorApplicationKey) {
  ::testing::internal::CaptureStdout();
  Result<StepAnswer> result = step([](auto& c) { c.Debug = true; });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result ? result->code : 0, 10);
  EXPECT_TRUE(out.starts_with("INICIAR EMISSAO {Username:" + kCode)) << out;
  // These lines must be present first, since an empty trace would pass the checks for secrets
  // below. The cookie line shows the session cookie's name without its value.
  for (const char* line : {"Status..........: 0\n", "Obs.............: simulated\n", "Gera chave privada",
                           "-----BEGIN PKCS1-----", "REQUISIÇÃO PARA EMISSÃO DO CERTIFICADO:\n{\"tipo\":\"PKCS7\"",
                           "ID...: ZU VIRERA\n", "REQUEST COOKIES: [ARSESSION]\n", "Assinatura é válida\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  EXPECT_EQ(out.find(kAppKey), std::string::npos);
  EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
