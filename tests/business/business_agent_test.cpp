// The five business routes of the real agent, pointed at the simulated
// business system with KX_SH_APP_FULL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "business_fixture.h"

namespace {

using namespace zavivede;
using namespace zavivede::testing;
using sim::SimReply;
using sim::SimRequest;
using json = nlohmann::json;

class BusinessAgent : public ::testing::Test {
 protected:
  BusinessAgent() : sim({basicCredential(), kToken}) {}

  std::unique_ptr<Agent> startAgent(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = std::move(extra);
    for (std::string entry : {"KX_SH_APP_FULL=" + sim.baseUrl(), std::string("KX_SH_APP=") + kInstance,
                              std::string("KX_SH_ID=") + kAccount, std::string("KX_SH_KEY=") + kAccountKey,
                              std::string("KX_API_BEARER=") + kToken, "TMPDIR=" + tmp.path()}) {
      env.push_back(entry);
    }
    auto agent = std::make_unique<Agent>(AgentOptions{.env = env});
    EXPECT_TRUE(agent->waitListening()) << agent->process().err();
    return agent;
  }

  static void expectNoCredential(Agent& agent) {
    const std::string encoded = basicCredential().substr(6);
    for (const std::string& stream : {agent.process().out(), agent.process().err()}) {
      EXPECT_EQ(stream.find(kAccountKey), std::string::npos) << stream;
      EXPECT_EQ(stream.find(kToken), std::string::npos) << stream;
      EXPECT_EQ(stream.find(encoded), std::string::npos) << stream;
    }
  }

  TempDir tmp;
  sim::BusinessSystemSim sim;
};

TEST_F(BusinessAgent, ServesAllFiveRoutes) {
  auto agent = startAgent();
  const uint16_t port = agent->port();

  const std::string order = R"({"produto":"e-CNPJ A1","quantidade":2})";
  auto checkout = httpRequest(port, TestRequest{"POST", "/request-certificate", {{"Content-Type", "application/json"}}, order});
  EXPECT_EQ(checkout.status, 200);
  EXPECT_EQ(checkout.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(json::parse(checkout.body)["bytes"], order.size());
  EXPECT_EQ(sim.requestsTo("/loja/api-checkout").at(0).body, order);
  EXPECT_FALSE(sim.requestsTo("/loja/api-checkout").at(0).header("Content-Type"));

  auto detail = httpGet(port, "/check-request-certificate?pedido=90210&b=2&a=1");
  EXPECT_EQ(detail.status, 200);
  EXPECT_EQ(sim.requestsTo("/loja/api-pos-order-detail").at(0).target,
            "/loja/api-pos-order-detail?a=1&b=2&pedido=90210");
  EXPECT_EQ(json::parse(detail.body)["status"], "pago");

  auto tables = httpGet(port, "/list-tabela-de-preco/12345678909");
  EXPECT_EQ(tables.status, 200);
  EXPECT_EQ(tables.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(json::parse(tables.body)["cpfCnpj"], "12345678909");
  auto allTables = httpGet(port, "/list-tabela-de-preco/");
  EXPECT_EQ(json::parse(allTables.body)["tabelas"].size(), 2u);
  auto tableCalls = sim.requestsTo("/action");
  ASSERT_EQ(tableCalls.size(), 2u);
  EXPECT_EQ(tableCalls[0].target, sim::kFilteredTablesTarget);
  EXPECT_EQ(tableCalls[1].body, "");

  json record = {{"codigo", "AG-1"}, {"descricao", "Agência"}, {"imagem", kPngBase64}};
  auto registered = httpRequest(port, TestRequest{"POST", "/send-costumer", {}, record.dump()});
  EXPECT_EQ(registered.status, 200) << registered.body;
  ASSERT_EQ(sim.files().size(), 1u);
  ASSERT_EQ(sim.units().size(), 1u);
  EXPECT_EQ(sim.units()[0].imageId, sim.files()[0].id);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
  EXPECT_TRUE(agent->process().waitForOut("Image created with id " + std::to_string(sim.files()[0].id) + "\n"));

  // Registering the same picture again uploads nothing.
  EXPECT_EQ(httpRequest(port, TestRequest{"POST", "/send-costumer", {}, record.dump()}).status, 200);
  EXPECT_EQ(sim.files().size(), 1u);
  expectNoCredential(*agent);
}

TEST_F(BusinessAgent, AFailedUploadLeavesTheAgentServing) {
  auto agent = startAgent();
  sim.script("/file", [](const SimRequest&) {
    SimReply reply;
    reply.drop = true;
    return reply;
  });
  json record = {{"codigo", "AG-2"}, {"imagem", kPngBase64}};
  auto failed = httpRequest(agent->port(), TestRequest{"POST", "/send-costumer", {}, record.dump()});
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(failed.body.starts_with("erro ao fazer request ")) << failed.body;
  EXPECT_TRUE(agent->process().running());
  EXPECT_EQ(httpGet(agent->port(), "/ping").status, 200);

  sim.script("/file", nullptr);
  EXPECT_EQ(httpRequest(agent->port(), TestRequest{"POST", "/send-costumer", {}, record.dump()}).status, 200);
  expectNoCredential(*agent);
}

TEST_F(BusinessAgent, StreamsALargeCheckoutThrough) {
  auto agent = startAgent({"KX_SH_HOMOLOGATION=true"});
  http::HttpClient browser;
  constexpr uint64_t size = 48u << 20;
  uint64_t produced = 0;
  http::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(agent->port()) + "/request-certificate";
  request.bodyReader = [&](char* buffer, size_t room) -> Result<size_t> {
    size_t n = static_cast<size_t>(std::min<uint64_t>(room, size - produced));
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>((produced + i) * 131 >> 7);
    produced += n;
    return n;
  };
  auto reply = browser.send(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  const SimRequest sent = sim.requestsTo("/loja/api-checkout").at(0);
  EXPECT_EQ(sent.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(sent.header("User-Agent"), "HOM ENV DOROVEVA");
  ASSERT_EQ(sent.body.size(), size);
  bool same = true;
  for (uint64_t i = 0; i < size && same; ++i) same = sent.body[i] == static_cast<char>(i * 131 >> 7);
  EXPECT_TRUE(same);
  EXPECT_TRUE(agent->process().waitForErr("RUNNIN IN HOM\n"));
}

TEST_F(BusinessAgent, ACheckoutTheBrowserAbandonsHalfwayPlacesNoOrder) {
  auto agent = startAgent();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(agent->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string start = "POST /request-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000000\r\n\r\n" +
                            std::string(1000000, 'o');
  ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  // The first part reaches the business system while the browser still has
  // the rest to send: the body streams through.
  EXPECT_TRUE(sim.server().waitForBodyBytes(1000000));
  ::close(fd);
  EXPECT_TRUE(agent->process().waitForErr("/loja/api-checkout: reading request body"));
  EXPECT_TRUE(sim.requests().empty()) << "a cut body never completes the order";
  EXPECT_EQ(httpGet(agent->port(), "/ping").status, 200);
}

TEST_F(BusinessAgent, WithoutTheTokenTheRequestIsDroppedAndNothingGoesOut) {
  auto agent = startAgent({"KX_API_BEARER= "});
  EXPECT_THROW(httpGet(agent->port(), "/list-tabela-de-preco/123"), std::exception);
  EXPECT_THROW(httpRequest(agent->port(), TestRequest{"POST", "/send-costumer", {}, R"({"codigo":"A"})"}),
               std::exception);
  EXPECT_TRUE(agent->process().waitForErr("Chave de api não encontrada"));
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_EQ(httpGet(agent->port(), "/ping").status, 200);
}

}  // namespace
