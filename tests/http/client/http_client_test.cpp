#include "http/client/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/log_body.h"
#include "kit/sim/sim_server.h"
#include "kit/agent_process.h"

namespace {

using namespace zavivede;
using sim::SimReply;
using sim::SimRequest;
using sim::SimServer;

std::vector<std::string> headerNames(const SimRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  return names;
}

http::HttpRequest post(const std::string& url, std::string body, http::HttpHeaders headers = {}) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  request.headers = std::move(headers);
  return request;
}

// A body of any length whose bytes depend on their position, made piece by
// piece as the client asks for it.
struct PatternBody {
  uint64_t total;
  uint64_t produced = 0;
  static char at(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }
  static std::string whole(uint64_t n) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i) s[i] = at(i);
    return s;
  }
  size_t read(char* buffer, size_t size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, total - produced));
    for (size_t i = 0; i < n; ++i) buffer[i] = at(produced + i);
    produced += n;
    return n;
  }
};

TEST(HttpClient, SendsOnlyTheHeadersGiven) {
  SimServer server;
  server.otherwise([](const SimRequest&) { return SimReply::json("{}"); });
  http::HttpClient client;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // A body over 1 MiB is where curl would otherwise ask "Expect: 100-continue".
  for (const std::string& body : {std::string(), std::string("[]"), std::string(2 << 20, 'x')}) {
    auto reply = client.send(post(server.baseUrl() + "/set-certificates", body, {{"Authorization", "Bearer s"}}));
    ASSERT_TRUE(reply) << reply.error().message;
    const SimRequest request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/set-certificates");
    EXPECT_EQ(headerNames(request),
              (std::vector<std::string>{"Host", "User-Agent", "Authorization", "Content-Length"}));
    EXPECT_EQ(request.header("Host"), host);
    EXPECT_EQ(request.header("Authorization"), "Bearer s");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(request.body, body);
  }

  // What the caller sets is sent once, in the caller's order, with its values;
  // a GET without a body announces no length.
  http::HttpRequest get;
  get.url = server.baseUrl() + "/unidade?filter%5B0%5D=A+B";
  get.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"User-Agent", "HOM ENV DOROVEVA"},
                 {"X-Empty", ""}};
  ASSERT_TRUE(client.send(get));
  const SimRequest request = server.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/unidade?filter%5B0%5D=A+B");
  EXPECT_EQ(headerNames(request),
            (std::vector<std::string>{"Host", "Content-Type", "Accept", "User-Agent", "X-Empty"}));
  EXPECT_EQ(request.header("User-Agent"), "HOM ENV DOROVEVA");
  EXPECT_EQ(request.header("X-Empty"), "");
}

TEST(HttpClient, SendsTheTargetAsWritten) {
  SimServer server;
  http::HttpClient client;
  const std::string target = "/a/../b/./c?controller=Sales%5CV1&x=%2F&y=1";
  ASSERT_TRUE(client.send(post(server.baseUrl() + target, "{}")));
  EXPECT_EQ(server.requests().back().target, target);
}

struct ReplyCase {
  int status;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

TEST(HttpClient, DeliversEveryReplyWhole) {
  SimServer server;
  http::HttpClient client;
  const std::vector<ReplyCase> cases = {
      {200, "", {{"Content-Type", "application/json"}}, R"({"id":"1"})"},
      {201, "Created", {{"Set-Cookie", "b=2; Path=/"}, {"X-A", "1"}, {"Set-Cookie", "a=1; HttpOnly"}}, ""},
      {302, "Found", {{"Location", "/elsewhere"}}, "moved"},  // redirects are not followed
      {401, "Unauthorized", {}, "no session"},
      {404, "", {}, ""},
      {500, "Internal Server Error", {{"Content-Type", "text/html"}}, "<h1>oops</h1>"},
      {599, "Odd", {}, "odd status"},
      {200, "", {}, PatternBody::whole(5 << 20)},
  };
  for (const auto& c : cases) {
    server.on("POST", "/reply", [&](const SimRequest&) {
      SimReply reply;
      reply.status = c.status;
      reply.reason = c.reason;
      reply.headers = c.headers;
      reply.body = c.body;
      return reply;
    });
    auto reply = client.send(post(server.baseUrl() + "/reply", "{}"));
    ASSERT_TRUE(reply) << c.status << ": " << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->protocol, "HTTP/1.1");
    EXPECT_EQ(reply->body.size(), c.body.size());
    EXPECT_TRUE(reply->body == c.body) << c.status;
    // The server's own headers (Content-Length) follow the scripted ones.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& h : reply->headers) got.emplace_back(h.name, h.value);
    ASSERT_GE(got.size(), c.headers.size());
    got.resize(c.headers.size());
    EXPECT_EQ(got, c.headers) << c.status;
    EXPECT_EQ(reply->header("content-length"), std::to_string(c.body.size()));
  }
  server.on("POST", "/reply", [](const SimRequest&) {
    SimReply reply;
    reply.headers = {{"Set-Cookie", "s=1"}, {"Set-Cookie", "t=2"}, {"Set-Cookie", "u=3"}};
    return reply;
  });
  auto reply = client.send(post(server.baseUrl() + "/reply", ""));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headerValues("set-cookie"), (std::vector<std::string_view>{"s=1", "t=2", "u=3"}));
}

TEST(HttpClient, StreamsALargeBodyWithItsKnownLength) {
  SimServer server;
  http::HttpClient client;
  constexpr uint64_t kSize = 8 << 20;
  PatternBody source{kSize};
  bool waitedForServer = false;
  http::HttpRequest request = post(server.baseUrl() + "/loja/api-checkout", "", {{"Authorization", "Basic x"}});
  request.bodyLength = kSize;
  request.bodyReader = [&](char* buffer, size_t size) -> Result<size_t> {
    EXPECT_LE(size, 1u << 20);
    // Past three quarters, the first half must already be at the server:
    // a client that gathered the body before sending would wait here forever.
    if (!waitedForServer && source.produced >= kSize * 3 / 4) {
      waitedForServer = true;
      EXPECT_TRUE(server.waitForBodyBytes(kSize / 2)) << "the body was not streamed";
    }
    return source.read(buffer, size);
  };
  auto reply = client.send(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(waitedForServer);
  const SimRequest got = server.requests().back();
  EXPECT_EQ(headerNames(got), (std::vector<std::string>{"Host", "User-Agent", "Authorization", "Content-Length"}));
  EXPECT_EQ(got.header("Content-Length"), std::to_string(kSize));
  ASSERT_EQ(got.body.size(), kSize);
  EXPECT_TRUE(got.body == PatternBody::whole(kSize));
}

TEST(HttpClient, StreamsABodyOfUnknownLengthChunked) {
  SimServer server;
  http::HttpClient client;
  constexpr uint64_t kSize = 3 << 20;
  PatternBody source{kSize};
  http::HttpRequest request = post(server.baseUrl() + "/loja/api-checkout", "");
  request.bodyReader = [&](char* buffer, size_t size) -> Result<size_t> {
    return source.read(buffer, std::min<size_t>(size, 1000));
  };
  auto reply = client.send(request);
  ASSERT_TRUE(reply) << reply.error().message;
  const SimRequest got = server.requests().back();
  EXPECT_EQ(headerNames(got), (std::vector<std::string>{"Host", "User-Agent", "Transfer-Encoding"}));
  EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(got.body == PatternBody::whole(kSize));

  // An empty stream is an empty body.
  request.bodyReader = [](char*, size_t) -> Result<size_t> { return 0; };
  ASSERT_TRUE(client.send(request));
  EXPECT_EQ(server.requests().back().body, "");
}

TEST(HttpClient, AStreamThatFailsStopsTheRequest) {
  SimServer server;
  http::HttpClient client;
  http::HttpRequest request = post(server.baseUrl() + "/upload", "");

  // Shorter than announced: the server must not wait for the rest.
  PatternBody shortSource{1000};
  request.bodyLength = 5000;
  request.bodyReader = [&](char* buffer, size_t size) -> Result<size_t> { return shortSource.read(buffer, size); };
  auto reply = client.send(request);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("request body ended after 1000 of 5000 bytes"), std::string::npos)
      << reply.error().message;

  // Longer than announced: only the announced bytes go out.
  PatternBody longSource{5000};
  request.bodyLength = 10;
  request.bodyReader = [&](char* buffer, size_t size) -> Result<size_t> { return longSource.read(buffer, size); };
  ASSERT_TRUE(client.send(request));
  EXPECT_EQ(server.requests().back().body, PatternBody::whole(10));

  request.bodyLength.reset();
  request.bodyReader = [](char*, size_t) -> Result<size_t> { return fail("disk gone"); };
  reply = client.send(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "POST " + server.baseUrl() + "/upload: disk gone");

  // An exception from the reader (a request abort) reaches the caller as it
  // was, and the client stays usable.
  request.bodyReader = [](char*, size_t) -> Result<size_t> { throw std::runtime_error("browser went away"); };
  EXPECT_THROW(
      {
        try {
          (void)client.send(request);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "browser went away");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(client.send(post(server.baseUrl() + "/after", "ok")));
  EXPECT_EQ(server.requests().back().body, "ok");
}

TEST(HttpClient, ReusesConnectionsThroughThePool) {
  SimServer server;
  server.otherwise([](const SimRequest& r) { return SimReply::text(r.body); });
  http::HttpClient client;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.send(post(server.baseUrl() + "/x", std::to_string(i))));
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  for (const auto& request : server.requests()) EXPECT_EQ(request.connection, 1u);
}

TEST(HttpClient, NeverSendsAPostTwice) {
  // The first connection takes a whole request and closes without a word, as
  // a server going down does; on a fresh connection it would answer.
  SimServer server;
  auto reused = std::make_shared<std::set<uint64_t>>();
  server.on("POST", "/open", [reused](const SimRequest& r) {
    reused->insert(r.connection);
    return SimReply::text("open");
  });
  server.on("POST", "/set-data", [reused](const SimRequest& r) {
    SimReply reply = SimReply::text("done");
    reply.drop = reused->contains(r.connection);
    return reply;
  });
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed body" : "body in memory");
    http::HttpClient client;
    size_t before = server.requests().size();
    ASSERT_TRUE(client.send(post(server.baseUrl() + "/open", "{}")));
    http::HttpRequest request = post(server.baseUrl() + "/set-data", "{\"signature\":\"ab\"}");
    if (streamed) {
      auto body = std::make_shared<std::string>(request.body);
      request.bodyLength = body->size();
      request.bodyReader = [body, at = size_t{0}](char* buffer, size_t size) mutable -> Result<size_t> {
        size_t n = std::min(size, body->size() - at);
        std::memcpy(buffer, body->data() + at, n);
        at += n;
        return n;
      };
    }
    // The loss surfaces as the failure it is, in words, and the service saw
    // it once.
    auto reply = client.send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message,
              "POST " + server.baseUrl() + "/set-data: the connection was closed by the server before a reply");
    auto requests = server.requests();
    size_t sets = std::count_if(requests.begin() + static_cast<long>(before), requests.end(),
                                [](const SimRequest& r) { return r.path == "/set-data"; });
    EXPECT_EQ(sets, 1u);
  }
}

TEST(HttpClient, AFreshConnectionIsNeitherTakenFromThePoolNorKept) {
  SimServer server;
  server.otherwise([](const SimRequest& r) { return SimReply::text(r.body); });
  http::HttpClient client;
  ASSERT_TRUE(client.send(post(server.baseUrl() + "/pooled", "0")));
  for (int i = 1; i <= 3; ++i) {
    http::HttpRequest fresh = post(server.baseUrl() + "/form", std::to_string(i));
    fresh.freshConnection = true;
    ASSERT_TRUE(client.send(fresh));
  }
  ASSERT_TRUE(client.send(post(server.baseUrl() + "/pooled", "4")));
  std::vector<uint64_t> connections;
  for (const auto& request : server.requests()) connections.push_back(request.connection);
  // The pooled connection serves again once the fresh ones are done.
  EXPECT_EQ(connections, (std::vector<uint64_t>{1, 2, 3, 4, 1}));
}

TEST(HttpClient, EachCallReadsUpToItsOwnBound) {
  constexpr uint64_t kBound = 1 << 20;
  SimServer server;
  // Bodies of a given length, with their length or chunked (no length to go
  // by), at the bound and one byte past it.
  server.otherwise([](const SimRequest& r) {
    const bool chunked = r.path.starts_with("/chunked/");
    const size_t size = std::stoul(r.path.substr(r.path.rfind('/') + 1));
    SimReply reply = SimReply::text(PatternBody::whole(size));
    if (chunked) {
      std::string body;
      for (size_t at = 0; at < reply.body.size(); at += 10000) {
        std::string_view piece = std::string_view(reply.body).substr(at, 10000);
        body += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      }
      reply.body = body + "0\r\n\r\n";
      reply.headers.push_back({"Transfer-Encoding", "chunked"});
    }
    return reply;
  });
  http::HttpClient client;
  for (std::string form : {"length", "chunked"}) {
    SCOPED_TRACE(form);
    http::HttpRequest fits = post(fmt::format("{}/{}/{}", server.baseUrl(), form, kBound), "{}");
    fits.replyLimit = kBound;
    auto reply = client.send(fits);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_TRUE(reply->body == PatternBody::whole(kBound));
    // One buffer, never grown past the bound.
    EXPECT_EQ(reply->body.capacity(), kBound);

    const std::string url = fmt::format("{}/{}/{}", server.baseUrl(), form, kBound + 1);
    http::HttpRequest past = post(url, "{}");
    past.replyLimit = kBound;
    auto refused = client.send(past);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "POST " + url + ": reply body larger than 1 MiB, the most this call reads");

    // A reply only looked at is cut at the bound instead, and the call
    // succeeds; one within the bound is whole.
    for (uint64_t size : {kBound - 1, kBound, kBound + 1, 3 * kBound}) {
      http::HttpRequest cut = post(fmt::format("{}/{}/{}", server.baseUrl(), form, size), "{}");
      cut.replyLimit = kBound;
      cut.cutAtLimit = true;
      auto kept = client.send(cut);
      ASSERT_TRUE(kept) << size << ": " << kept.error().message;
      EXPECT_EQ(kept->status, 200);
      EXPECT_EQ(kept->cut, size > kBound) << size;
      EXPECT_TRUE(kept->body == PatternBody::whole(size).substr(0, std::min(size, kBound))) << size;
      EXPECT_LE(kept->body.capacity(), kBound) << size;
    }
  }
  // A call without its own bound takes the client's.
  auto unbounded = client.send(post(server.baseUrl() + "/length/" + std::to_string(kBound + 1), "{}"));
  ASSERT_TRUE(unbounded) << unbounded.error().message;
}

TEST(HttpClient, ABodyAnnouncedPastTheBoundIsRefusedBeforeItArrives) {
  // The service announces ten gigabytes and sends none of them: read, the
  // call would wait for them for ever.
  SimServer server;
  server.otherwise([](const SimRequest&) {
    SimReply reply;
    reply.headers = {{"Content-Length", "10000000000"}};
    return reply;
  });
  http::HttpClient client;
  http::HttpRequest request = post(server.baseUrl() + "/huge", "{}");
  request.replyLimit = 64 * 1024;
  auto reply = client.send(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message,
            "POST " + server.baseUrl() + "/huge: reply body larger than 64 KiB, the most this call reads");
}

TEST(HttpClient, AReplyLargerThanTheBoundIsAnError) {
  SimServer server;
  server.on("POST", "/big", [](const SimRequest&) { return SimReply::text(std::string(300000, 'b')); });
  server.on("POST", "/fits", [](const SimRequest&) { return SimReply::text(std::string(100000, 'f')); });
  http::HttpClient::Options options;
  options.maxReplyBody = 200000;
  http::HttpClient client(options);
  auto big = client.send(post(server.baseUrl() + "/big", "{}"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("reply body larger than 200000 bytes, the most this call reads"), std::string::npos)
      << big.error().message;
  auto fits = client.send(post(server.baseUrl() + "/fits", "{}"));
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->body.size(), 100000u);
}

TEST(HttpClient, ServesManyThreadsAtOnce) {
  SimServer server;
  server.otherwise([](const SimRequest& r) {
    SimReply reply = SimReply::text(r.body);
    reply.delay = std::chrono::milliseconds(r.body.back() % 3);
    return reply;
  });
  http::HttpClient client;
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      int good = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        auto reply = client.send(post(server.baseUrl() + "/echo", body));
        if (reply && reply->status == 200 && reply->body == body) ++good;
      }
      return good;
    }));
  }
  for (auto& worker : workers) EXPECT_EQ(worker.get(), kEach);
  // Never more connections than requests in flight at once.
  EXPECT_LE(server.connectionsAccepted(), static_cast<uint64_t>(kThreads));
}

TEST(HttpClient, TransportFailuresAreErrors) {
  SimServer server;
  server.on("POST", "/truncated", [](const SimRequest&) {
    SimReply reply = SimReply::json(std::string(10000, 'x'));
    reply.truncate = true;
    return reply;
  });
  server.on("POST", "/dropped", [](const SimRequest&) {
    SimReply reply;
    reply.drop = true;
    return reply;
  });
  http::HttpClient client;
  const std::string refused = "http://127.0.0.1:" + std::to_string(zavivede::testing::reservePort());
  const std::string tlsToPlain = "https://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {server.baseUrl() + "/truncated", "transfer closed with 5000 bytes remaining to read"},
           {server.baseUrl() + "/dropped", "the connection was closed by the server before a reply"},
           {refused + "/set-certificates", "Couldn't connect to server"},
           {tlsToPlain + "/sign-info", "SSL"},
       }) {
    auto reply = client.send(post(c.url, "{}"));
    ASSERT_FALSE(reply) << c.url;
    EXPECT_TRUE(reply.error().message.starts_with("POST " + c.url + ": ")) << reply.error().message;
    EXPECT_NE(reply.error().message.find(c.expected), std::string::npos) << reply.error().message;
  }
  // The client is still good afterwards.
  EXPECT_TRUE(client.send(post(server.baseUrl() + "/fine", "{}")));
}

TEST(HttpClient, KeepsACutReplyWhenAsked) {
  SimServer server;
  server.on("POST", "/truncated", [](const SimRequest&) {
    SimReply reply = SimReply::json(std::string(5000, 'a') + std::string(5000, 'b'), 422);
    reply.truncate = true;
    return reply;
  });
  server.on("POST", "/dropped", [](const SimRequest&) {
    SimReply reply;
    reply.drop = true;
    return reply;
  });
  http::HttpClient client;
  http::HttpRequest cut = post(server.baseUrl() + "/truncated", "{}");
  cut.keepCutReply = true;
  auto reply = client.send(cut);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(reply->cut);
  EXPECT_EQ(reply->status, 422);
  EXPECT_EQ(reply->body, std::string(5000, 'a'));

  // Without a whole head there is no reply to keep.
  http::HttpRequest dropped = post(server.baseUrl() + "/dropped", "{}");
  dropped.keepCutReply = true;
  EXPECT_FALSE(client.send(dropped));

  http::HttpRequest whole = post(server.baseUrl() + "/fine", "{}");
  whole.keepCutReply = true;
  auto fine = client.send(whole);
  ASSERT_TRUE(fine);
  EXPECT_FALSE(fine->cut);
}

TEST(HttpClient, AStreamedReplyGoesOutAsItArrivesPastTheClientsBound) {
  SimServer server;
  const std::string large = PatternBody::whole(3u << 20);
  server.on("POST", "/large", [&](const SimRequest&) { return SimReply::json(large, 404); });
  server.on("POST", "/empty", [](const SimRequest&) { return SimReply::json("", 204); });
  server.on("POST", "/cut", [](const SimRequest&) {
    SimReply reply = SimReply::json(std::string(10000, 'c'));
    reply.truncate = true;
    return reply;
  });
  http::HttpClient::Options options;
  options.maxReplyBody = 1 << 20;  // the stream holds nothing, so this is not its bound
  http::HttpClient client(options);

  struct Seen {
    int heads = 0;
    int status = 0;
    std::string contentLength;
    std::string body;
    size_t parts = 0;
  };
  auto streamInto = [](Seen& seen) {
    http::ReplyStream stream;
    stream.head = [&seen](const http::HttpReply& head) -> Result<void> {
      ++seen.heads;
      seen.status = head.status;
      seen.contentLength = std::string(head.header("Content-Length").value_or(""));
      EXPECT_TRUE(seen.body.empty()) << "the head comes first";
      return {};
    };
    stream.body = [&seen](std::string_view part) -> Result<void> {
      EXPECT_EQ(seen.heads, 1);
      seen.body.append(part);
      ++seen.parts;
      return {};
    };
    return stream;
  };

  Seen seen;
  http::ReplyStream stream = streamInto(seen);
  http::HttpRequest call = post(server.baseUrl() + "/large", "{}");
  call.stream = &stream;
  auto reply = client.send(call);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 404);
  EXPECT_TRUE(reply->body.empty());
  EXPECT_EQ(seen.heads, 1);
  EXPECT_EQ(seen.status, 404);
  EXPECT_EQ(seen.contentLength, std::to_string(large.size()));
  EXPECT_TRUE(seen.body == large);
  EXPECT_GT(seen.parts, 1u);

  // A reply without a body still hands its head over.
  Seen empty;
  stream = streamInto(empty);
  call = post(server.baseUrl() + "/empty", "{}");
  call.stream = &stream;
  ASSERT_TRUE(client.send(call));
  EXPECT_EQ(empty.heads, 1);
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");

  // A body cut short is an error unless a cut reply is wanted; its part came.
  Seen cut;
  stream = streamInto(cut);
  call = post(server.baseUrl() + "/cut", "{}");
  call.stream = &stream;
  EXPECT_FALSE(client.send(call));
  EXPECT_EQ(cut.body, std::string(5000, 'c'));

  // A stream that refuses a part stops the call with its error.
  stream = http::ReplyStream{};
  stream.body = [](std::string_view) -> Result<void> { return fail("writing reply: Broken pipe"); };
  call = post(server.baseUrl() + "/large", "{}");
  call.stream = &stream;
  auto refused = client.send(call);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("writing reply: Broken pipe"), std::string::npos) << refused.error().message;

  // A bound set for the call still holds.
  Seen bounded;
  stream = streamInto(bounded);
  call = post(server.baseUrl() + "/large", "{}");
  call.stream = &stream;
  call.replyLimit = 1000;
  auto tooLong = client.send(call);
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message.find("reply body larger than 1000 bytes"), std::string::npos);
}

TEST(HttpClient, SendsLiteralBackslashesInTheTarget) {
  SimServer server;
  http::HttpClient client;
  const std::string target = "/action?controller=Sales\\V1\\Rest\\Unidade\\Controller&action=createCostumer";
  ASSERT_TRUE(client.send(post(server.baseUrl() + target, "{}")));
  EXPECT_EQ(server.requests().back().target, target);
}

// A TLS server from the openssl command line tool with a certificate of our
// own making, not in the system's trust store.
class TlsServer {
 public:
  explicit TlsServer(const std::string& subjectAltName) {
    cert_ = dir_.path() + "/cert.pem";
    const std::string key = dir_.path() + "/key.pem";
    zavivede::testing::ChildProcess make({"/usr/bin/openssl",
                                          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                           "/CN=test server", "-addext", "subjectAltName=" + subjectAltName, "-keyout",
                                           key, "-out", cert_},
                                          std::nullopt,
                                          {"PATH=/usr/bin:/bin"}});
    EXPECT_EQ(make.waitExit(std::chrono::seconds(60)), 0) << make.err();
    port_ = zavivede::testing::reservePort();
    server_ = std::make_unique<zavivede::testing::ChildProcess>(zavivede::testing::ProcessOptions{
        "/usr/bin/openssl",
        {"s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert_, "-key", key, "-www", "-quiet"},
        std::nullopt,
        {"PATH=/usr/bin:/bin"}});
    for (int i = 0; i < 500 && !zavivede::testing::isListening(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& cert() const { return cert_; }

 private:
  zavivede::testing::TempDir dir_;
  std::string cert_;
  uint16_t port_ = 0;
  std::unique_ptr<zavivede::testing::ChildProcess> server_;
};

TEST(HttpClient, VerifiesTlsPeers) {
  TlsServer rightName("IP:127.0.0.1");
  TlsServer wrongName("DNS:elsewhere.example");
  http::HttpRequest get;

  http::HttpClient systemTrust;
  get.url = rightName.url();
  auto untrusted = systemTrust.send(get);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("self-signed certificate"), std::string::npos) << untrusted.error().message;

  http::HttpClient trusting(http::HttpClient::Options{.caFile = rightName.cert()});
  auto trusted = trusting.send(get);
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->status, 200);

  http::HttpClient trustingOther(http::HttpClient::Options{.caFile = wrongName.cert()});
  get.url = wrongName.url();
  auto mismatch = trustingOther.send(get);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message.find("matches target host name"), std::string::npos)
      << mismatch.error().message;
}

TEST(HttpClient, RefusesWhatWouldInjectIntoTheRequest) {
  SimServer server;
  http::HttpClient client;
  struct Case {
    http::HttpRequest request;
    std::string expected;
  };
  const std::string url = server.baseUrl() + "/x";
  auto withHeader = [&](std::string name, std::string value) {
    return post(url, "{}", {{"Accept", "a"}, {std::move(name), std::move(value)}});
  };
  http::HttpRequest badMethod = post(url, "");
  badMethod.method = "GET /evil HTTP/1.1\r\nX:";
  std::vector<Case> cases = {
      {withHeader("Authorization", "Bearer a\r\nX-Injected: 1"),
       "header \"Authorization\" refused: its value holds a line break or NUL"},
      {withHeader("Authorization", "Bearer a\nX-Injected: 1"), "its value holds a line break or NUL"},
      {withHeader("Authorization", std::string("Bearer a\0b", 10)), "its value holds a line break or NUL"},
      {withHeader("X-A\r\nX-Injected", "1"), "header name \"X-A\\x0d\\x0aX-Injected\" refused"},
      {withHeader("X A", "1"), "header name \"X A\" refused"},
      {withHeader("X:A", "1"), "header name \"X:A\" refused"},
      {withHeader("", "1"), "header name \"\" refused"},
      {badMethod, "method \"GET /evil HTTP/1.1\\x0d\\x0aX:\" refused"},
      {post(server.baseUrl() + "/a b\r\nX: 1", ""), "malformed URL"},
      {post("ftp://127.0.0.1/x", ""), "unsupported URL scheme \"ftp\""},
      {post("not a url", ""), "malformed URL"},
  };
  for (const auto& c : cases) {
    auto reply = client.send(c.request);
    ASSERT_FALSE(reply) << c.expected;
    EXPECT_NE(reply.error().message.find(c.expected), std::string::npos) << reply.error().message;
  }
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST(HttpClient, NeverSendsLoopbackTrafficThroughAProxy) {
  SimServer server;
  // A proxy that would answer every request itself.
  SimServer proxy;
  proxy.otherwise([](const SimRequest&) { return SimReply::text("from the proxy"); });
  server.otherwise([](const SimRequest&) { return SimReply::text("direct"); });
  ::setenv("http_proxy", proxy.baseUrl().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.baseUrl().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  http::HttpClient client;
  auto viaAddress = client.send(post(server.baseUrl() + "/x", ""));
  auto viaName = client.send(post("http://localhost:" + std::to_string(server.port()) + "/x", ""));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(viaAddress) << viaAddress.error().message;
  EXPECT_EQ(viaAddress->body, "direct");
  ASSERT_TRUE(viaName) << viaName.error().message;
  EXPECT_EQ(viaName->body, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(HttpClient, DescribesAReplyOnOneLineWithSecretsMasked) {
  http::HttpReply reply;
  reply.status = 200;
  reply.protocol = "HTTP/1.1";
  reply.headers = {{"Content-Type", "application/json"},
                   {"Set-Cookie", "SESSION=abc; HttpOnly"},
                   {"set-cookie", "other=def"},
                   {"Authorization", "Bearer t"},
                   {"Content-Length", "2"}};
  EXPECT_EQ(describeReply(reply),
            "HTTP/1.1 200 OK {Content-Type: application/json, Set-Cookie: ***, set-cookie: ***, Authorization: ***, "
            "Content-Length: 2}");
  reply.status = 422;
  reply.reason = "Unprocessable";
  reply.headers.clear();
  EXPECT_EQ(describeReply(reply), "HTTP/1.1 422 Unprocessable {}");
  reply.status = 299;
  reply.reason.clear();
  EXPECT_EQ(describeReply(reply), "HTTP/1.1 299 {}");
  // Headers of some hundreds of KB make a line of 64 KiB.
  reply.headers.assign(40, {"X-Padding", std::string(8000, 'p')});
  const size_t whole = std::string_view("HTTP/1.1 299 {}").size() + 40 * std::string_view("X-Padding: ").size() +
                       40 * 8000 + 39 * std::string_view(", ").size();
  const std::string tail = fmt::format(" \u2026 ({} bytes in all)", whole);
  std::string line = describeReply(reply);
  EXPECT_EQ(line.size(), kLoggedBodyLimit + tail.size());
  EXPECT_TRUE(line.starts_with("HTTP/1.1 299 {X-Padding: ppp"));
  EXPECT_TRUE(line.ends_with(tail)) << line.substr(kLoggedBodyLimit);
}

}  // namespace
