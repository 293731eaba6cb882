// The price-table routes against the simulated business system.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/file_descriptor.h"

#include "business/price_tables.h"
#include "business_fixture.h"

namespace {

using namespace zavivede;
using namespace zavivede::testing;
using sim::SimReply;
using sim::SimRequest;

class PriceTables : public BusinessPages {};

TEST(PriceTableFilter, IsEmptyForABlankNumberAndKeepsTheNumberAsReceived) {
  using business::filterByDocumentJson;
  EXPECT_EQ(filterByDocumentJson(""), "");
  EXPECT_EQ(filterByDocumentJson("   "), "");
  EXPECT_EQ(filterByDocumentJson("\t\n"), "");
  EXPECT_EQ(filterByDocumentJson("12345678909"), R"({"type":1,"fields":{"cpfCnpj":"12345678909"}})");
  EXPECT_EQ(filterByDocumentJson(" 123"), R"({"type":1,"fields":{"cpfCnpj":" 123"}})");
  EXPECT_EQ(filterByDocumentJson("1<2>&\"3"), R"({"type":1,"fields":{"cpfCnpj":"1\u003c2\u003e\u0026\"3"}})");
}

TEST_F(PriceTables, AsksForTheTablesOfOneCustomer) {
  start();
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/list-tabela-de-preco/12345678909", R"({"type":1,"fields":{"cpfCnpj":"12345678909"}})"},
      {"/list-tabela-de-preco/12.345.678%2F0001-95", R"({"type":1,"fields":{"cpfCnpj":"12.345.678/0001-95"}})"},
      {"/list-tabela-de-preco/%20123", R"({"type":1,"fields":{"cpfCnpj":" 123"}})"},
      {"/list-tabela-de-preco/%20%20%20", ""},
      {"/list-tabela-de-preco/", ""},
  };
  for (const auto& c : cases) {
    auto reply = get(c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 200);
    const SimRequest sent = sim.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, sim::kFilteredTablesTarget);
    EXPECT_EQ(sent.body, c.body) << c.target;
    EXPECT_EQ(headerNames(sent), (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Accept",
                                                           "Authorization", "Content-Length"}));
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(sent.header("Content-Length"), std::to_string(c.body.size()));
  }
}

TEST_F(PriceTables, TheAnswerGoesBackByteForByteTypedByItsLeadingBytes) {
  start();
  struct Case {
    SimReply answer;
    std::string type;
  } cases[] = {
      {SimReply::json(R"({"tabelas":[{"id":1,"desconto":"10%"}]})"), "text/plain; charset=utf-8"},
      {SimReply::json(R"({"detail":"Unauthorized"})", 401), "text/plain; charset=utf-8"},
      {SimReply::text("<html><body>erro</body></html>", 502), "text/html; charset=utf-8"},
      {SimReply::text(std::string("%PDF-1.4\n\x00\x01", 11)), "application/pdf"},
      {SimReply::text(std::string("\x00\x01\x02", 3)), "application/octet-stream"},
      {SimReply::json("", 204), "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    sim.script(sim::kFilteredTablesTarget, [answer = c.answer](const SimRequest&) { return answer; });
    auto reply = get("/list-tabela-de-preco/1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.answer.body);
    EXPECT_EQ(reply->header("Content-Type"), c.type) << c.answer.body;
    EXPECT_FALSE(reply->header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(reply->header("X-Content-Type-Options"));
  }
}

// A body no two parts of which look alike, and not text: sniffed as binary.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 997) & 0xff);
  return s;
}

std::string chunkedCoding(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 40000) {
    std::string_view part = std::string_view(body).substr(at, 40000);
    out += fmt::format("{:x}\r\n", part.size());
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(PriceTables, AnswersStreamWithTheServicesLengthOrInChunksByteForByte) {
  start();
  const std::string json = R"({"tabelas":[)" + std::string(3u << 20, ' ') + "]}";
  struct Case {
    std::string name;
    std::string body;
    bool withLength;
    std::string type;
  } cases[] = {
      {"short, its length", "[]", true, "text/plain; charset=utf-8"},
      {"shorter than its typing bytes, in chunks", "<html>x</html>", false, "text/html; charset=utf-8"},
      {"empty in chunks", "", false, "text/plain; charset=utf-8"},
      {"large JSON, its length", json, true, "text/plain; charset=utf-8"},
      {"large JSON in chunks", json, false, "text/plain; charset=utf-8"},
      {"large binary, its length", patterned(6u << 20), true, "application/octet-stream"},
      {"large binary in chunks", patterned(6u << 20), false, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    sim.script(sim::kFilteredTablesTarget, [&c](const SimRequest&) {
      SimReply reply = SimReply::text(c.body);
      if (!c.withLength) {
        reply.headers.push_back({"Transfer-Encoding", "chunked"});
        reply.body = chunkedCoding(c.body);
      }
      return reply;
    });
    auto reply = get("/list-tabela-de-preco/1");
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body == c.body) << c.name;
    EXPECT_EQ(reply->header("Content-Type"), c.type) << c.name;
    // Short answers are held and sent whole, as any short reply is.
    if (c.withLength || c.body.size() <= 64 * 1024) {
      EXPECT_EQ(reply->header("Content-Length"), std::to_string(c.body.size())) << c.name;
    } else {
      EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked") << c.name;
    }
  }
}

TEST_F(PriceTables, ACutAnswerLeavesThePageWithoutAWholeReply) {
  start();
  struct Case {
    std::string name;
    std::string body;
    std::string seen;  // what the page gets of the body
  } cases[] = {
      // Cut inside the typing bytes: nothing went out, nothing will.
      {"short", "[1,2,3,4]", ""},
      // Cut after they went out with the service's length.
      {"long", std::string(8000, 'x'), std::string(4000, 'x')},
  };
  for (const auto& c : cases) {
    sim.script(sim::kFilteredTablesTarget, [&c](const SimRequest&) {
      SimReply reply = SimReply::json(c.body);
      reply.truncate = true;
      return reply;
    });
    std::string answer = rawExchange(port, "GET /list-tabela-de-preco/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (c.seen.empty()) {
      EXPECT_EQ(answer, "") << c.name;
    } else {
      EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << c.name;
      EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos)
          << c.name;
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.seen)) << c.name;
    }
  }
  EXPECT_EQ(get("/ping")->status, 200);
}

// A business system whose price tables never end: it sends chunks until its
// connection breaks, and says when it did.
class EndlessTables {
 public:
  EndlessTables() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessTables() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // A relay that did not stop must not hold the test.
    if (int peer = peer_.load(); peer >= 0) ::shutdown(peer, SHUT_RDWR);
    thread_.join();
  }

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::future<uint64_t> broken() { return broken_.get_future(); }

 private:
  void serve() {
    FileDescriptor peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return;
    peer_ = peer.get();
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    std::string chunk = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, 'x'));
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk;
    uint64_t sent = 0;
    for (;;) {
      ssize_t n = ::send(peer.get(), out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
      out.erase(0, static_cast<size_t>(n));
      if (out.empty()) out = chunk;
    }
    broken_.set_value(sent);
  }

  FileDescriptor listener_;
  uint16_t port_ = 0;
  std::atomic<int> peer_ = -1;
  std::promise<uint64_t> broken_;
  std::thread thread_;
};

// A page that asked for the endless tables and read the first megabyte of
// them.
void askForTablesAndReadSome(const FileDescriptor& page, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(::connect(page.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /list-tabela-de-preco/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(page.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string seen;
  char buffer[65536];
  while (seen.size() < (1u << 20)) {
    ssize_t n = ::recv(page.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    seen.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(statusLine(seen), "HTTP/1.1 200 OK");
  EXPECT_NE(seen.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
}

TEST_F(PriceTables, APageThatLeavesStopsTheRelay) {
  EndlessTables tables;
  auto broken = tables.broken();
  start({"KX_SH_APP_FULL=" + tables.baseUrl(), "KX_API_BEARER=a-long-token"});
  {
    // Part of the tables is read, then the page goes away.
    FileDescriptor page(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    askForTablesAndReadSome(page, port);
  }
  ASSERT_EQ(broken.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the business system is still sending";
  EXPECT_EQ(get("/ping")->status, 200);
}

TEST_F(PriceTables, APageThatStopsReadingStopsTheRelay) {
  EndlessTables tables;
  auto broken = tables.broken();
  CapturedOutput output;
  start({"KX_SH_APP_FULL=" + tables.baseUrl(), "KX_API_BEARER=a-long-token"}, std::chrono::milliseconds(300));
  // Part of the tables is read, then the page reads no more and stays.
  FileDescriptor page(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  askForTablesAndReadSome(page, port);
  ASSERT_EQ(broken.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the business system is still sending";
  EXPECT_EQ(get("/ping")->status, 200);
  // Every worker done, so its line is written.
  agent.stop();
  const std::string& err = output.err();
  const std::string line = "writing reply: the caller read nothing for 300 ms";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_NE(err.find("abandoned"), std::string::npos) << err;
}

TEST_F(PriceTables, WithoutBaseUrlTokenOrAnswerTheConnectionClosesWithoutReply) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string logged;
  } cases[] = {
      {"no base URL", {"KX_API_BEARER=a-long-token"}, "abandoned: Variáveis de ambiente não definidas KX_SH_APP || KX_SH_APP_FULL"},
      {"no token", {"KX_SH_APP_FULL=" + sim.baseUrl(), "KX_API_BEARER=  "}, "abandoned: Chave de api não encontrada"},
      {"refused",
       {"KX_SH_APP_FULL=http://127.0.0.1:" + std::to_string(reservePort()), "KX_API_BEARER=a-long-token"},
       "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    TearDown();
    start(c.env);
    CapturedOutput output;
    EXPECT_FALSE(get("/list-tabela-de-preco/123")) << c.name;
    EXPECT_FALSE(get("/list-tabela-de-preco/")) << c.name;
    EXPECT_NE(output.err().find(c.logged), std::string::npos) << c.name << "\n" << output.err();
    EXPECT_EQ(get("/ping")->status, 200);
  }
  EXPECT_TRUE(sim.requests().empty());
}

}  // namespace
