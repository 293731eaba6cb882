// Raw bytes from a page, read by the connection logic of the local API itself
// (the same template the server runs over its TCP sockets), over an
// in-memory stream and on this thread alone: request heads, bodies of every
// framing, chunk lines and trailers, pipelined requests, Expect, HTTP/1.0,
// keep-alive and close; the router with its parameters, redirects and
// preflights; the gates of the routes that act for the user; handlers that
// read the body whole, stream it, write past their announced length, throw or
// abandon. Whatever comes in, what goes out must read as a sequence of HTTP
// responses, the connection must end, and every byte of the shared body
// budget must come back. The socket target (request) keeps what only the
// kernel shows.
//
// The first byte chooses how the stream hands the bytes over (all at once,
// or a few at a time, so that every head and chunk line is also read cut in
// pieces) and who the peer is to the user gate; the rest is what the client
// sends, after which it closes its sending side.
//
// fuzz-dictionary: http
#include <unistd.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/pages.h"
#include "app/route_gates.h"
#include "app/site_gate.h"
#include "base/worker_pool.h"
#include "fuzz_target.h"
#include "http/server/connection_impl.h"
#include "http/server/reply.h"

namespace zavivede::fuzz {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The clock of a connection over the in-memory stream stands still: a timer
// it arms (a stalled read, the page looked for, the lingering) never comes
// due. So what ends a connection is its input alone, never the time an input
// took on a loaded machine, and an input whose connection would end only
// when a timer fires is found at once (it does not end), not after seconds.
struct StillClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<StillClock>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  static time_point now() noexcept { return time_point(); }
};

// Beast's in-memory stream, with the few things a connection asks of a
// socket besides reading and writing it. It carries a token of its own, so
// that the target sees when the connection that holds it is gone.
class MemoryStream : public beast::test::stream {
 public:
  MemoryStream(asio::io_context& io, uint16_t peerPort) : beast::test::stream(io), peerPort_(peerPort) {}
  MemoryStream(MemoryStream&&) = default;

  uint16_t peerPort() const { return peerPort_; }
  std::weak_ptr<const void> held() const { return held_; }

 private:
  uint16_t peerPort_;
  std::shared_ptr<const void> held_ = std::make_shared<int>();
};

}  // namespace
}  // namespace zavivede::fuzz

namespace zavivede::http {

template <>
struct StreamOps<fuzz::MemoryStream> {
  using Stream = fuzz::MemoryStream;
  using Timer = boost::asio::basic_waitable_timer<fuzz::StillClock>;
  static std::optional<Endpoint> remote(Stream& s) { return Endpoint{"127.0.0.1", s.peerPort()}; }
  static std::optional<Endpoint> local(Stream&) { return Endpoint{"127.0.0.1", 10000}; }
  // The test stream has no half-close: closing it still lets its reads take
  // what was sent before, then end, which is what a shut sending side does.
  static void shutdownSend(Stream& s) { s.close(); }
  static void close(Stream& s) { s.close(); }
  // Only a stall cancels a read, and the still clock never lets one come;
  // closing ends the read in progress with operation_aborted as a cancel
  // does.
  static void cancel(Stream& s) { s.close(); }
  // The client has sent all it will before the connection starts, and shut
  // its side: as a socket's POLLRDHUP says, it has left.
  static bool peerLeft(Stream&) { return true; }
  static int handle(Stream&) { return -1; }
  // The stream never makes a read or a write wait: a read finds what the
  // client sent or its end, and a write lands in the client's buffer. So a
  // worker's wait on the peer never comes, and would be over at once.
  static void setNonBlocking(Stream&, bool) {}
  static bool waitReady(Stream&, http::StreamWait, std::chrono::milliseconds) { return true; }
};

}  // namespace zavivede::http

namespace zavivede::fuzz {
namespace {

// A decision that comes after the gate returned.
class DecidedLater final : public http::GateWait {
 public:
  explicit DecidedLater(bool yes) : yes_(yes) {}
  void start(std::function<void()> settled) override { settled(); }
  void cancel() override {}
  bool finish(http::ReplyWriter& w, http::Request&) override {
    if (yes_) return true;
    http::setCorsHeaders(w);
    http::writeText(w, 403, "refused later");
    return false;
  }

 private:
  bool yes_;
};

// The handlers that may wait run here, on the I/O thread itself, at once:
// the same steps in the same order as on a worker, without a thread.
struct InlineWorkers {
  void post(WorkerPool::Task task, size_t) { task(); }
};

constexpr uint64_t kBudget = 8ull << 20;
constexpr uint16_t kOwnPeer = 40000, kStrangerPeer = 40001, kUnknownPeer = 40002;

http::Router makeRouter(const Context* context) {
  using namespace http;
  Router router;
  auto owners = std::make_shared<const platform::SocketOwnerLookup>(
      // Asked about the client's socket: its own end is the peer's.
      [](const platform::TcpEnd& client, const platform::TcpEnd&) -> Result<uid_t> {
        if (client.port == kOwnPeer) return ::geteuid();
        if (client.port == kStrangerPeer) return ::geteuid() + 1;
        return fail("the peer's socket is gone");
      });
  // Open, answered on the I/O side.
  router.add("GET", "/", [context](ReplyWriter& w, Request& r, const Params& p) { return homePage(*context, w, r, p); },
             false);
  router.add("GET", "/ping", [](ReplyWriter& w, Request&, const Params&) { return writePicture(w); }, false);
  router.add("GET", "/items/:id", [](ReplyWriter& w, Request&, const Params& p) {
    return writeResponse(w, 200, Response{1, std::string(p.get("id")), std::string(p.raw("id")), ""});
  }, false);
  router.add("GET", "/items/:id/:sub/", [](ReplyWriter& w, Request& r, const Params& p) {
    return writeText(w, 200, std::string(p.get("id")) + "|" + std::string(p.get("sub")) + "|" + r.rawQuery);
  }, false);
  // A body read whole before the handler runs, up to its route's bound.
  router.add("POST", "/echo", [](ReplyWriter& w, Request& r, const Params&) -> Outcome {
    auto body = r.readBody(1 << 20);
    if (!body) return writeText(w, 413, body.error().message);
    return writeText(w, 200, *body);
  }, Router::Options{.body = 1 << 20});
  router.add("POST", "/small", [](ReplyWriter& w, Request& r, const Params&) -> Outcome {
    auto body = r.readBody(16);
    return writeText(w, body ? 200 : 413, body ? *body : body.error().message);
  }, Router::Options{.body = 16});
  // A body read as it comes, and a reply that may outgrow what is held.
  router.add("PUT", "/stream/:n", [](ReplyWriter& w, Request& r, const Params& p) -> Outcome {
    char buffer[100];
    size_t total = 0;
    for (;;) {
      auto n = r.body->read(buffer, sizeof buffer);
      if (!n) return abandon(n.error().message);
      if (*n == 0) break;
      total += *n;
    }
    size_t size = (total + p.get("n").size() * 30011) % 140000;
    for (size_t sent = 0; sent < size; sent += 7000) {
      if (auto written = w.write(std::string(std::min<size_t>(7000, size - sent), 'x')); !written) {
        return abandon(written.error().message);
      }
    }
    return {};
  });
  // A body nobody reads: the frame skips it to keep the connection.
  router.add("POST", "/ignore", [](ReplyWriter& w, Request&, const Params&) { return writeText(w, 202, "ignored"); });
  // A length announced ahead and then not kept, short or long.
  router.add("GET", "/length/:n", [](ReplyWriter& w, Request&, const Params& p) -> Outcome {
    size_t n = p.get("n").size();
    w.expectLength(n * 2);
    return written(w.write(std::string(n * 3 % 7 + n, 'y')));
  });
  router.add("DELETE", "/abort", [](ReplyWriter& w, Request&, const Params&) -> Outcome {
    (void)w.write("partial");
    return abandon("abandoned on purpose");
  });
  router.add("DELETE", "/abort-late", [](ReplyWriter& w, Request&, const Params&) -> Outcome {
    (void)w.write(std::string(70000, 'z'));
    return abandon("abandoned after a chunk went out");
  });
  router.add("GET", "/throw", [](ReplyWriter&, Request&, const Params&) -> Outcome {
    throw std::runtime_error("thrown on purpose");
  });
  // Routes behind the gates the agent puts before what acts for the user.
  for (const char* method : {"GET", "POST"}) {
    router.add(method, "/for-user/:session", [](ReplyWriter& w, Request& r, const Params& p) -> Outcome {
      auto body = r.readBody(4096);
      setCorsHeaders(w);
      return writeText(w, 200, std::string(p.get("session")) + (body ? *body : body.error().message));
    }, Router::Options{.body = 4096, .gate = forUserGate(context, owners, "forUser", SitePurpose::Signing)});
  }
  // A gate that decides later, as one that asks the user does: the request
  // is held, then let through or refused once the decision comes (at once
  // here, through the loop, as an answer from another thread comes).
  router.add("POST", "/asks/:answer", [](ReplyWriter& w, Request& r, const Params&) -> Outcome {
    auto body = r.readBody(4096);
    setCorsHeaders(w);
    return writeText(w, 200, body ? "allowed " + *body : body.error().message);
  }, Router::Options{.body = 4096, .gate = [](ReplyWriter&, Request& r) {
    return GateAnswer(std::shared_ptr<GateWait>(std::make_shared<DecidedLater>(r.path.ends_with("/yes"))));
  }});
  router.setPreflight([context](ReplyWriter& w, Request& r, const Params& p) {
    bool open = r.path == "/" || r.path == "/ping" || r.path.starts_with("/items/");
    return handlePreflight(open ? std::optional<std::string>("*") : preflightOrigin(*context, r), w, r, p);
  });
  return router;
}

// What stays from one input to the next, as it does in the server.
struct MemoryFrame {
  MemoryFrame() {
    context.fixedEnvironment = Environment({"KX_ALLOWED_ORIGINS=https://app.example,http://localhost:3000"});
    router = std::make_shared<const http::Router>(makeRouter(&context));
    ending->setLoop([this](std::function<void()> work) { asio::post(io, std::move(work)); });
  }

  Context context;
  asio::io_context io{1};
  std::shared_ptr<const http::Router> router;
  std::shared_ptr<InlineWorkers> workers = std::make_shared<InlineWorkers>();
  std::shared_ptr<http::BodyBudget> bodies = std::make_shared<http::BodyBudget>(kBudget);
  std::shared_ptr<http::ServerShutdown> ending = std::make_shared<http::ServerShutdown>();
  std::shared_ptr<http::IoMemoryTrim> freed = std::make_shared<http::IoMemoryTrim>(io.get_executor());
};

// Runs what is ready until nothing is; never waits for a timer.
void settle(asio::io_context& io) {
  for (;;) {
    if (io.stopped()) io.restart();
    if (io.poll() == 0) return;
  }
}

// Every byte the server sent reads as HTTP responses, one after the other;
// the last may be cut short, as a connection closed under a reply is.
void checkResponses(std::string_view out) {
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(out.size()), asio::buffer(out.data(), out.size())));
  while (buffer.size() > 0) {
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.eager(true);
    parser.header_limit(1 << 20);
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    // Where the bodies go: only their framing is checked.
    static char sink[65536];
    beast::error_code ec;
    while (!parser.is_done()) {
      parser.get().body().data = sink;
      parser.get().body().size = sizeof sink;
      size_t used = buffer.size() ? parser.put(buffer.data(), ec) : 0;
      buffer.consume(used);
      if (ec == bhttp::error::need_buffer) {
        ec = {};
        continue;
      }
      if (ec == bhttp::error::need_more || (!ec && used == 0)) {
        // The end of what was sent: a body that lasts to the close ends
        // here, and any other message is cut short.
        parser.put_eof(ec);
        if (ec && ec != bhttp::error::partial_message) __builtin_trap();
        return;
      }
      if (ec) __builtin_trap();
    }
  }
}

}  // namespace
}  // namespace zavivede::fuzz

ZV_FUZZ_TARGET(http_frame) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  using namespace zavivede::fuzz;
  static MemoryFrame frame;
  if (size == 0) return;
  // Mostly whole, as a browser's requests come on loopback; cut in pieces
  // often enough to reach every state of the parser. A read of one byte at a
  // time costs a hundred times more and finds nothing two bytes do not.
  static constexpr size_t kReadSizes[] = {0, 0, 0, 0, 2, 7, 61, 512};
  static constexpr uint16_t kPeers[] = {kOwnPeer, kOwnPeer, kStrangerPeer, kUnknownPeer};
  const uint8_t choice = data[0];
  std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);

  MemoryStream server(frame.io, kPeers[(choice >> 3) & 3]);
  beast::test::stream client(frame.io);
  server.connect(client);
  if (size_t n = kReadSizes[choice & 7]) server.read_size(n);
  server.append(sent);
  server.close_remote();
  std::weak_ptr<const void> connection = server.held();

  // The client reads until the server's end closes.
  std::string out;
  bool ended = false;
  std::function<void()> readMore;
  static char piece[8192];
  readMore = [&] {
    client.async_read_some(asio::buffer(piece), [&](beast::error_code ec, size_t n) {
      out.append(piece, n);
      if (ec) {
        ended = true;
      } else {
        readMore();
      }
    });
  };
  readMore();

  zavivede::http::connection::serveConnectionOn(std::move(server), frame.router, frame.workers, frame.bodies, frame.ending,
                                      frame.freed, std::chrono::milliseconds(15000));
  settle(frame.io);
  // Nothing is left to wait for: the input ended, so the connection must have.
  if (!ended) __builtin_trap();
  // Nor is anything of it left: no timer or operation holds it, waiting.
  if (!connection.expired()) __builtin_trap();
  // What the bodies held came back whole.
  if (!frame.bodies->take(kBudget)) __builtin_trap();
  frame.bodies->giveBack(kBudget);
  // A reply to HEAD announces a body it does not carry; the responses are
  // read without knowing which requests were HEAD, so those are left out.
  if (sent.find("HEAD") == std::string_view::npos) checkResponses(out);
}
