// Customer registration and its picture upload against the simulated
// business system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "business/business_pages.h"
#include "business/unit_lookup.h"
#include "business_fixture.h"
#include "kit/pseudo_random_bytes.h"

namespace {

using namespace zavivede;
using namespace zavivede::testing;
using sim::SimReply;
using sim::SimRequest;
using json = nlohmann::json;


std::string png() { return *fromBase64(kPngBase64); }

const std::string kLookupPath = "/unidade";

class Registration : public BusinessPages {
 protected:
  std::optional<TestReply> registerCustomer(const json& record) { return post("/send-costumer", record.dump()); }

  static json customer(std::string codigo, std::optional<std::string> imagem = std::nullopt) {
    json record = {{"descricao", "Loja Centro"}, {"codigo", std::move(codigo)}, {"status", 1}};
    if (imagem) record["imagem"] = *imagem;
    return record;
  }

  static void expectFailure(const std::optional<TestReply>& reply, const std::string& message) {
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, message + "\n");
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(reply->header("Access-Control-Allow-Origin"));
  }

  // The business system answers `answer` at `endpoint`: the registration of
  // `codigo` fails with a 400 whose text begins with `message`, or is it
  // whole.
  struct Refusal {
    std::string name;
    std::string endpoint;
    SimReply answer;
    std::string codigo;
    std::string message;
  };
  enum class Text { Begins, Whole };
  void expectRefusals(const std::vector<Refusal>& cases, Text text) {
    for (const auto& c : cases) {
      sim.script(c.endpoint, [answer = c.answer](const SimRequest&) { return answer; });
      auto reply = registerCustomer(customer(c.codigo, kPngBase64));
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, 400) << c.name;
      EXPECT_TRUE(text == Text::Whole ? reply->body == c.message + "\n" : reply->body.starts_with(c.message))
          << c.name << ": " << reply->body.substr(0, 300);
      sim.script(c.endpoint, nullptr);
    }
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : sim.requests()) out.push_back(request.path);
    return out;
  }

  json createdFields() const {
    auto created = sim.requestsTo("/action");
    EXPECT_EQ(created.size(), 1u);
    return created.empty() ? json() : json::parse(created.back().body)["fields"];
  }

  std::vector<std::filesystem::path> tempImages() const {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) out.push_back(entry.path());
    return out;
  }
};

TEST_F(Registration, ANewUnitWithAPictureIsUploadedThenCreated) {
  start();
  CapturedOutput output;
  auto reply = registerCustomer(customer("NOVA-1", kPngBase64));
  output.finish();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(paths(), (std::vector<std::string>{"/unidade", "/file", "/action"}));

  // The lookup.
  const SimRequest lookup = sim.requestsTo(kLookupPath).at(0);
  EXPECT_EQ(lookup.method, "GET");
  EXPECT_EQ(lookup.target,
            "/unidade?filter%5B0%5D%5Bfield%5D=codigo&filter%5B0%5D%5Btype%5D=eq&filter%5B0%5D%5Bvalue%5D=NOVA-1");
  EXPECT_EQ(headerNames(lookup), (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Accept", "Authorization"}));

  // The upload: one part named "file", the picture's bytes, named by a file
  // of the temporary folder that only the user can read.
  const SimRequest upload = sim.requestsTo("/file").at(0);
  EXPECT_EQ(headerNames(upload), (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Accept",
                                                            "Authorization", "Content-Length"}));
  EXPECT_EQ(upload.header("Accept"), "application/json");
  EXPECT_EQ(upload.header("Authorization"), std::string("Bearer ") + kToken);
  std::string contentType = upload.header("Content-Type").value_or("");
  ASSERT_TRUE(contentType.starts_with("multipart/form-data; boundary=")) << contentType;
  std::string boundary = contentType.substr(contentType.find('=') + 1);
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto parts = sim::parseMultipart(contentType, upload.body);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  const auto files = tempImages();
  ASSERT_EQ(files.size(), 1u);
  const std::string path = files[0].string();
  EXPECT_TRUE(files[0].filename().string().starts_with("image"));
  EXPECT_TRUE(files[0].filename().string().ends_with(".png"));
  EXPECT_EQ(parts->at(0).header("Content-Disposition"), "form-data; name=\"file\"; filename=\"" + path + "\"");
  EXPECT_EQ(parts->at(0).header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(parts->at(0).body, png());
  EXPECT_EQ(upload.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + path +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + png() + "\r\n--" + boundary +
                             "--\r\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream kept(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), png());

  // The creation names the uploaded file by its id, as text.
  const auto stored = sim.files();
  ASSERT_EQ(stored.size(), 1u);
  const SimRequest create = sim.requestsTo("/action").at(0);
  EXPECT_EQ(create.target, sim::kCreateCostumerTarget);
  EXPECT_EQ(headerNames(create), (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Accept",
                                                            "Authorization", "Content-Length"}));
  EXPECT_EQ(create.body, R"({"type":1,"fields":{"descricao":"Loja Centro","status":1,"codigo":"NOVA-1",)"
                         R"("parceiroData":{},"contratoData":{},"imagem":")" +
                             std::to_string(stored[0].id) + "\"}}");

  // The browser gets createCostumer's answer as it came.
  EXPECT_EQ(reply->body, json::parse(reply->body).dump());
  EXPECT_EQ(json::parse(reply->body)["codigo"], "NOVA-1");
  EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(reply->header("Access-Control-Allow-Origin"));
  EXPECT_NE(output.out().find("Image created with id " + std::to_string(stored[0].id) + "\n"), std::string::npos)
      << output.out();
  EXPECT_NE(output.out().find("HTTP/1.1 201 Created {"), std::string::npos) << output.out();
  EXPECT_NE(output.out().find("HTTP/1.1 200 OK {"), std::string::npos) << output.out();
}

TEST_F(Registration, AnExistingUnitsPictureIsUploadedOnlyWhenItChanged) {
  start();
  const std::string same = png();
  sim.addUnit("SAME", same);
  sim.addUnit("CHANGED", std::string("old picture"));
  sim.addUnit("BARE");
  CapturedOutput output;

  ASSERT_EQ(registerCustomer(customer("SAME", kPngBase64))->status, 200);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/unidade", "/action"}));
  EXPECT_FALSE(createdFields().contains("imagem"));

  ASSERT_EQ(registerCustomer(customer("CHANGED", kPngBase64))->status, 200);
  auto stored = sim.files();
  ASSERT_EQ(stored.size(), 3u);
  // The new id as a JSON string.
  EXPECT_TRUE(sim.requestsTo("/action").back().body.ends_with(R"("imagem":")" + std::to_string(stored[2].id) + "\"}}"))
      << sim.requestsTo("/action").back().body;
  output.finish();
  EXPECT_NE(output.out().find("checksum diff - Actual:" + stored[1].checksum + " - New:" + stored[2].checksum +
                              "\nAtualiza Imagem\n"),
            std::string::npos)
      << output.out();

  ASSERT_EQ(registerCustomer(customer("BARE", kPngBase64))->status, 200);
  EXPECT_EQ(sim.files().size(), 4u) << "a unit without a picture gets one";
  EXPECT_EQ(sim.requestsTo("/file").size(), 2u);
}

TEST_F(Registration, AStoredChecksumIsLoggedCutAt64KiB) {
  start();
  // Whatever the lookup says the stored picture's checksum is, the log line
  // that quotes it stays within a logged body's bound.
  const std::string checksum(100 << 10, 'c');
  sim.script("/unidade", [&](const SimRequest&) {
    json unit = {{"id", 7}, {"codigo", "ODD"}, {"_embedded", {{"imagem", {{"id", 3}, {"checksum", checksum}}}}}};
    return SimReply::json(json{{"_embedded", {{"unidade", json::array({unit})}}}, {"total_items", 1}}.dump());
  });
  CapturedOutput output;
  ASSERT_EQ(registerCustomer(customer("ODD", kPngBase64))->status, 200);
  output.finish();
  const std::string cut = checksum.substr(0, 64 << 10) + " \u2026 (" + std::to_string(checksum.size()) + " bytes in all)";
  EXPECT_NE(output.out().find("checksum diff - Actual:" + cut + " - New:" + sim.files().back().checksum + "\n"),
            std::string::npos)
      << output.out().substr(0, 300);
  sim.script("/unidade", nullptr);
}

TEST_F(Registration, UnitsWithoutPicturesAndTheLookupsOddAnswers) {
  start();
  // A new unit without a picture.
  ASSERT_EQ(registerCustomer(customer("SEM-FOTO"))->status, 200);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/unidade", "/action"}));
  // An existing unit the lookup counts but does not list: nothing to replace.
  sim.script("/unidade", [](const SimRequest&) {
    return SimReply::json(R"({"total_items":1,"_embedded":{"unidade":[]}})");
  });
  ASSERT_EQ(registerCustomer(customer("FANTASMA", kPngBase64))->status, 200);
  EXPECT_TRUE(sim.requestsTo("/file").empty());
  auto created = sim.requestsTo("/action");
  for (const auto& request : created) EXPECT_EQ(request.body.find("imagem"), std::string::npos) << request.body;
}

TEST_F(Registration, TheRecordPassesThroughWithEmptyFieldsLeftOut) {
  start();
  json record = {{"codigo", "P-1"},
                 {"Email", "loja@example.com"},
                 {"numero", 0},
                 {"telefone", ""},
                 {"tipoDeNegociacaoVendaOnline", json::array()},
                 {"produtoVendaOnline", {5, 6}},
                 {"parceiroData", {{"email", "socio@example.com"}, {"nome", "Ana <& Cia>"}}},
                 {"contratoData", nullptr},
                 {"extra", "ignored"}};
  ASSERT_EQ(registerCustomer(record)->status, 200);
  EXPECT_EQ(sim.requestsTo("/action").at(0).body,
            R"({"type":1,"fields":{"email":"loja@example.com","codigo":"P-1","produtoVendaOnline":[5,6],)"
            R"("parceiroData":{"nome":"Ana \u003c\u0026 Cia\u003e","email":"socio@example.com"},"contratoData":{}}})");
}

TEST_F(Registration, EveryFailureIsA400WithItsMessage) {
  sim.addUnit("TWICE");
  sim.addUnit("TWICE");
  sim.addUnit("EXISTS", std::string("stored picture"));
  start();
  struct Case {
    std::string name;
    std::string body;
    std::string message;
    std::vector<std::string> calls;
  } cases[] = {
      {"blank code", customer("   ").dump(), "Field codigo could not be empty", {}},
      {"no code", R"({"descricao":"x"})", "Field codigo could not be empty", {}},
      {"status as text", R"({"codigo":"A","status":"1"})",
       R"(json: cannot unmarshal string into field "status" of type int64)", {}},
      {"not JSON", "codigo=A", "json: ", {}},
      {"two units", customer("TWICE", kPngBase64).dump(), "Mais de um Parceiro encontrado com esse código",
       {"/unidade"}},
      {"data URL for a new unit", customer("NEW", "data:image/png;base64," + kPngBase64).dump(),
       "Erro ao decodificar a imagem em base64: illegal base64 data at input byte 4", {"/unidade"}},
      {"data URL for an existing unit", customer("EXISTS", "data:image/png;base64," + kPngBase64).dump(),
       "Erro no formato da imagem", {"/unidade"}},
  };
  for (const auto& c : cases) {
    size_t before = sim.requests().size();
    auto reply = post("/send-costumer", c.body);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 400) << c.name;
    EXPECT_TRUE(reply->body.starts_with(c.message)) << c.name << ": " << reply->body;
    EXPECT_TRUE(reply->body.ends_with("\n"));
    std::vector<std::string> calls;
    auto requests = sim.requests();
    for (size_t i = before; i < requests.size(); ++i) calls.push_back(requests[i].path);
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST_F(Registration, TheBusinessSystemsRefusalsReachTheBrowser) {
  sim.addUnit("EXISTS", std::string("stored picture"));
  start();
  expectRefusals({
      {"lookup refused", "/unidade", SimReply::json(R"({"detail":"Forbidden"})", 403), "A",
       R"({"detail":"Forbidden"})"},
      {"lookup not JSON", "/unidade", SimReply::text("<html>"), "A", "erro ao decodar Json json: "},
      {"count not a number", "/unidade", SimReply::json(R"({"total_items":"1"})"), "A",
       R"(erro ao decodar Json json: cannot unmarshal string into field "total_items" of type int64)"},
      {"count but no list", "/unidade", SimReply::json(R"({"total_items":1})"), "A",
       "json: unexpected end of JSON input"},
      {"list not an object", "/unidade", SimReply::json(R"({"total_items":1,"_embedded":[1]})"), "A",
       "json: cannot unmarshal array into value of type object"},
      {"store failed", "/file", SimReply::text("disco cheio", 500), "NEW", "500 - disco cheio"},
      {"store answer unreadable", "/file", SimReply::json(R"({"id":"x"})", 201), "NEW",
       R"(Erro ao decodar Json json: cannot unmarshal string into field "id" of type int64)"},
      {"creation refused", std::string(sim::kCreateCostumerTarget),
       SimReply::json(R"({"validation_messages":{"cep":"inválido"}})", 422), "NEW",
       R"({"validation_messages":{"cep":"inválido"}})"},
  }, Text::Begins);
}

TEST_F(Registration, RepliesAreBoundedByWhatEachCallExpects) {
  sim.addUnit("EXISTS", std::string("stored picture"));
  start();
  const std::string huge(300 << 10, 'r');
  const std::string cut = huge.substr(0, 64 << 10) + " \u2026 (" + std::to_string(huge.size()) + " bytes in all)";
  expectRefusals({
      // A refusal's body reaches the browser whole up to 64 KiB, cut beyond.
      {"lookup refused", "/unidade", SimReply::text(huge, 403), "A", cut},
      {"store failed", "/file", SimReply::text(huge, 500), "NEW", "500 - " + cut},
      {"creation refused", std::string(sim::kCreateCostumerTarget), SimReply::text(huge, 422), "NEW", cut},
      // Past its bound no reply is read at all.
      {"lookup past 4 MiB", "/unidade", SimReply::json(std::string((4 << 20) + 1, ' ')), "A",
       "erro ao fazer request GET " + sim.baseUrl() + "/unidade?" + business::unitLookupQuery("A") +
           ": reply body larger than 4 MiB, the most this call reads"},
      {"store past 1 MiB", "/file", SimReply::json(std::string((1 << 20) + 1, ' '), 201), "NEW",
       "erro ao fazer request POST " + sim.baseUrl() + "/file: reply body larger than 1 MiB, the most this call reads"},
      {"creation past 4 MiB", std::string(sim::kCreateCostumerTarget), SimReply::json(std::string((4 << 20) + 1, ' ')),
       "NEW",
       "erro ao fazer request POST " + sim.baseUrl() + std::string(sim::kCreateCostumerTarget) +
           ": reply body larger than 4 MiB, the most this call reads"},
  }, Text::Whole);
}

TEST_F(Registration, TheCreationAnswerGoesBackExactly) {
  start();
  const std::string answer = R"({"desconto":"10%","url":"%s%d %%"})";
  sim.script(sim::kCreateCostumerTarget, [answer](const SimRequest&) { return SimReply::json(answer); });
  auto reply = registerCustomer(customer("X"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, answer);
}

TEST_F(Registration, AFileStoreOutOfReachFailsTheRegistrationNotTheAgent) {
  start();
  sim.script("/file", [](const SimRequest&) {
    SimReply reply;
    reply.drop = true;
    return reply;
  });
  CapturedOutput output;
  auto reply = registerCustomer(customer("NOVA", kPngBase64));
  output.finish();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_TRUE(reply->body.starts_with("erro ao fazer request POST " + sim.baseUrl() + "/file: ")) << reply->body;
  EXPECT_NE(output.err().find("POST " + sim.baseUrl() + "/file: "), std::string::npos) << output.err();
  EXPECT_TRUE(sim.requestsTo("/action").empty());
  EXPECT_EQ(tempImages().size(), 1u) << "the temporary file stays";
  EXPECT_EQ(get("/ping")->status, 200);
}

TEST_F(Registration, ABusinessSystemOutOfReachIsReported) {
  auto env = baseEnvironment();
  env.insert(env.begin(), "KX_SH_APP_FULL=http://127.0.0.1:" + std::to_string(reservePort()));
  start(env);
  CapturedOutput output;
  auto reply = registerCustomer(customer("A"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_TRUE(reply->body.starts_with("erro ao fazer request GET http://127.0.0.1:")) << reply->body;
  EXPECT_NE(reply->body.find("Couldn't connect to server"), std::string::npos) << reply->body;
}

TEST_F(Registration, WithoutBaseUrlOrTokenNothingGoesOut) {
  start({"KX_API_BEARER=" + std::string(kToken)});
  expectFailure(registerCustomer(customer("A")), "Variáveis de ambiente não definidas KX_SH_APP || KX_SH_APP_FULL");
  TearDown();
  start({"KX_SH_APP_FULL=" + sim.baseUrl()});
  CapturedOutput output;
  EXPECT_FALSE(registerCustomer(customer("A")));
  EXPECT_NE(output.err().find("abandoned: Chave de api não encontrada"), std::string::npos) << output.err();
  // The record is judged before the token is read.
  expectFailure(registerCustomer(customer("  ")), "Field codigo could not be empty");
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Registration, APictureWithLineBreaksIsThePicture) {
  start();
  std::string wrapped;
  for (size_t i = 0; i < kPngBase64.size(); i += 20) wrapped += kPngBase64.substr(i, 20) + "\r\n";
  ASSERT_EQ(registerCustomer(customer("QUEBRAS", wrapped))->status, 200);
  ASSERT_EQ(sim.files().size(), 1u);
  EXPECT_EQ(sim.files()[0].bytes, png());
}

std::string pictureBytes(size_t size) { return zavivede::testing::pseudoRandomBytes(size); }

TEST_F(Registration, EveryPictureReachesTheFileStoreByteForByte) {
  start();
  const std::string large = pictureBytes(200'001);
  const std::string wrappedLarge = pictureBytes(150'002);
  struct Case {
    std::string name;
    std::string bytes;
    std::string base64;
  } cases[] = {
      {"no bytes: a line break only", "", "\r\n"},
      {"one byte, two padding signs", "\x89", toBase64(std::string_view("\x89"))},
      {"two bytes, one padding sign", std::string("\0\xff", 2), toBase64(std::string_view("\0\xff", 2))},
      {"three bytes, no padding", "PNG", toBase64(std::string_view("PNG"))},
      {"odd length, many pieces on one line", large, toBase64(large)},
      {"odd length in MIME lines", wrappedLarge, inLines(toBase64(wrappedLarge), 76, "\r\n")},
      {"odd length in long LF lines", large, inLines(toBase64(large), 65'537, "\n")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = tempImages();
    auto reply = registerCustomer(customer("PIC-" + std::to_string(++n), c.base64));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;

    auto after = tempImages();
    std::erase_if(after, [&](const auto& file) { return std::ranges::count(before, file) > 0; });
    ASSERT_EQ(after.size(), 1u);
    const std::string path = after[0].string();
    std::ifstream kept(path, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(kept), {}) == c.bytes) << "the temporary file";

    const SimRequest upload = sim.requestsTo("/file").back();
    const std::string contentType = upload.header("Content-Type").value_or("");
    const std::string boundary = contentType.substr(contentType.find('=') + 1);
    const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             path + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + c.bytes + "\r\n--" +
                             boundary + "--\r\n";
    EXPECT_EQ(upload.header("Content-Length"), std::to_string(form.size()));
    EXPECT_TRUE(upload.body == form) << "the upload differs from the form; sizes " << upload.body.size() << " and "
                                     << form.size();
    EXPECT_TRUE(sim.files().back().bytes == c.bytes) << "the stored file";
    EXPECT_EQ(sim.files().back().checksum, sim::sha1Hex(c.bytes));
  }
}

TEST_F(Registration, ABadPictureIsRefusedWhereverItsFaultLiesAndNothingIsWritten) {
  sim.addUnit("EXISTS", std::string("stored picture"));
  start();
  // 200,000 characters: the fault can lie well past the first pieces.
  const std::string good = toBase64(pictureBytes(150'000));
  auto withAt = [&](size_t at, char c) {
    std::string text = good;
    text[at] = c;
    return text;
  };
  struct Case {
    std::string name;
    std::string base64;
    std::string fault;
  } cases[] = {
      {"a bad sign far in", withAt(130'001, '-'), "illegal base64 data at input byte 130001"},
      {"a bad sign far in, counted without line breaks", inLines(withAt(130'001, '_'), 76, "\r\n"),
       "illegal base64 data at input byte 130001"},
      {"padding in the middle", withAt(70'000, '='), "illegal base64 data at input byte 70000"},
      {"one sign short", good.substr(0, good.size() - 1), "illegal base64 data at input byte 199999"},
      {"one sign short in lines", inLines(good.substr(0, good.size() - 1), 76, "\n"),
       "illegal base64 data at input byte 199999"},
      {"three padding signs", good.substr(0, good.size() - 4) + "A===", "illegal base64 data at input byte 199997"},
      {"a blank at the end", good + " ", "illegal base64 data at input byte 200000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t calls = sim.requests().size();
    expectFailure(registerCustomer(customer("NEW", c.base64)), "Erro ao decodificar a imagem em base64: " + c.fault);
    expectFailure(registerCustomer(customer("EXISTS", c.base64)), "Erro no formato da imagem");
    EXPECT_EQ(paths(), std::vector<std::string>(calls + 2, kLookupPath)) << "nothing but the lookups";
    EXPECT_TRUE(tempImages().empty()) << "no picture written";
  }
}

TEST_F(Registration, ALargePictureIsComparedByItsChecksum) {
  const std::string picture = pictureBytes(300'001);
  sim.addUnit("SAME", picture);
  sim.addUnit("CHANGED", pictureBytes(300'000));
  start();
  ASSERT_EQ(registerCustomer(customer("SAME", inLines(toBase64(picture), 76, "\r\n")))->status, 200);
  EXPECT_TRUE(sim.requestsTo("/file").empty());
  EXPECT_TRUE(tempImages().empty());
  ASSERT_EQ(registerCustomer(customer("CHANGED", toBase64(picture)))->status, 200);
  ASSERT_EQ(sim.requestsTo("/file").size(), 1u);
  EXPECT_TRUE(sim.files().back().bytes == picture);
}

TEST_F(Registration, ABodyBeyondTheLimitIsRefusedUnread) {
  start();
  // Refused on its announced length, before the body is read.
  std::string answer = rawExchange(port, "POST /send-costumer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                             std::to_string(business::kRegistrationBodyLimit + 1) + "\r\n\r\n{\"codigo\":");
  std::string message = "http: request body larger than " + std::to_string(business::kRegistrationBodyLimit) + " bytes\n";
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + message)) << answer;
  // A chunked body is refused once it grows beyond the limit.
  http::HttpClient client;
  http::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/send-costumer";
  request.bodyReader = [sent = size_t{0}](char* buffer, size_t size) mutable -> Result<size_t> {
    if (sent > business::kRegistrationBodyLimit + 1) return size_t{0};
    std::fill(buffer, buffer + size, ' ');
    sent += size;
    return size;
  };
  auto chunked = client.send(request);
  if (chunked) {
    EXPECT_EQ(chunked->status, 400);
    EXPECT_EQ(chunked->body, message);
  }
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Registration, TheTokenNeverReachesTheLog) {
  start();
  sim.script(sim::kCreateCostumerTarget, [](const SimRequest& request) {
    return SimReply::json("{\"echo\":\"" + request.header("Authorization").value_or("") + "\"}", 500);
  });
  CapturedOutput output;
  auto reply = registerCustomer(customer("NOVA", kPngBase64));
  output.finish();
  ASSERT_TRUE(reply);
  EXPECT_EQ(output.out().find(kToken), std::string::npos) << output.out();
  EXPECT_EQ(output.err().find(kToken), std::string::npos) << output.err();
}

}  // namespace
