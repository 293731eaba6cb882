#pragma once

// The connection logic of the local API, over any stream with StreamOps:
// the server serves TCP sockets with it (connection.cpp), and a fuzz target
// an in-memory stream, so that both run the very same code. Included only
// where a connection is made.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/console.h"
#include "base/spare_memory.h"
#include "base/text.h"
#include "base/translation.h"
#include "http/request_scope.h"
#include "http/server/framed_reply.h"
#include "http/server/freed_on_io.h"
#include "http/server/held_body.h"
#include "http/server/request_frame.h"
#include "http/server/router.h"
#include "http/server/server_ending.h"
#include "http/server/socket_lease.h"
#include "http/server/stream_ops.h"
#include "http/server/target.h"

namespace zavivede::http::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

template <typename Stream, typename Workers>
class SyncBody;

// A request head (request line and header fields), one chunk line with its
// extensions, and a chunked body's trailer section may each take this much,
// and no more. It is also the most the reading buffer holds, so nothing a
// peer sends grows without bound. It stays below what one header field may
// take in Beast (65533 bytes, beyond which it throws), so no field can ever
// reach that.
inline constexpr uint32_t kHeadLimit = 64 * 1024;
// What is left of a body the handler did not read is skipped up to this
// much to keep the connection; beyond it the connection is closed.
inline constexpr uint64_t kDrainLimit = 256 * 1024;
// A held body is read this much at a time at most, as the reading buffer
// takes it from the socket.
inline constexpr size_t kBodyStep = kHeadLimit;
// A connection closed before all of its request was read is first shut for
// sending and read on, and what comes is dropped, up to this much or this
// long: closed with unread bytes, the kernel would answer them with a reset,
// and a client still writing its body may then never read the answer.
inline constexpr uint64_t kLingerBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kLingerTime{1000};
// A body of announced length is dropped to its end, as a browser sends all
// of it before it reads the answer (a registration one byte over its 32 MiB
// is 32 MiB still to come), but no further than this, twice the largest
// route's bound, and for no longer than this: a page on this machine sends
// it in well under a second, and a client that announces 2^63 bytes or
// sends them slowly is cut all the same.
inline constexpr uint64_t kLingerAnnouncedBytes = 64ull << 20;
inline constexpr std::chrono::milliseconds kLingerAnnouncedTime{10000};
inline constexpr size_t kLingerStep = 4096;
// How often a request that waits for its gate's decision looks whether its
// page is still there.
inline constexpr std::chrono::milliseconds kPageLookInterval{250};

// A stall limit as a log line says it: "15 s", or "300 ms" below a second.
inline std::string spanText(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return fmt::format("{} s", span.count() / 1000);
  return fmt::format("{} ms", span.count());
}

inline bool wouldBlock(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A worker's blocking calls on a lent socket, each bounded by the stall
// limit: the socket is non-blocking while it is lent, and a call that
// cannot go on waits for the peer here, for at most `stall` each time. So a
// page that stops reading a long reply, or stops sending a body the handler
// streams, frees the worker, as a stalled head or held body frees its
// share on the I/O side.
template <typename Stream>
class LentIo {
 public:
  LentIo(BasicSocketLease<Stream>& lease, std::chrono::milliseconds stall) : lease_(lease), stall_(stall) {}

  Result<void> write(std::string_view bytes, std::string_view what) {
    while (!bytes.empty()) {
      beast::error_code ec;
      bytes.remove_prefix(lease_.socket().write_some(asio::buffer(bytes.data(), bytes.size()), ec));
      if (wouldBlock(ec)) {
        if (!StreamOps<Stream>::waitReady(lease_.socket(), StreamWait::Write, stall_)) {
          return fail(fmt::format("{}: the caller read nothing for {}", what, spanText(stall_)));
        }
      } else if (ec) {
        return fail(fmt::format("{}: {}", what, ec.message()));
      }
    }
    return {};
  }

  // One read of the request through its parser; a peer that sent nothing
  // for the stall limit is the error timed_out.
  template <typename Parser>
  void readSome(beast::flat_buffer& buffer, Parser& parser, beast::error_code& ec) {
    for (;;) {
      size_t parsed = bhttp::read_some(lease_.socket(), buffer, parser, ec);
      if (!wouldBlock(ec)) return;
      // What was parsed before the socket ran dry is the caller's now.
      if (parsed > 0) {
        ec.clear();
        return;
      }
      if (!StreamOps<Stream>::waitReady(lease_.socket(), StreamWait::Read, stall_)) {
        ec = asio::error::timed_out;
        return;
      }
    }
  }

  std::chrono::milliseconds stall() const { return stall_; }

 private:
  BasicSocketLease<Stream>& lease_;
  std::chrono::milliseconds stall_;
};

// Writes bytes to the socket from the worker that holds its lease.
template <typename Stream>
class SyncSink final : public ReplySink {
 public:
  explicit SyncSink(LentIo<Stream>& io) : io_(io) {}
  Result<void> write(std::string_view bytes) override { return io_.write(bytes, "writing reply"); }

 private:
  LentIo<Stream>& io_;
};

// The requests of one connection. The I/O thread reads each request head,
// lets the route's gate refuse it, and reads a body that the route takes
// whole; then it answers at once what never waits. A request whose handler
// may wait goes to a worker with the socket's lease (with its body still to
// come when the route streams it), and the worker gives the socket back for
// the next request. So a worker is taken only by a request that is all there.
template <typename Stream, typename Workers>
class Connection final : public BasicSocketLender<Stream>,
                         public std::enable_shared_from_this<Connection<Stream, Workers>> {
  using Lender = BasicSocketLender<Stream>;
  using Ops = StreamOps<Stream>;
  using Lender::asyncDone;
  using Lender::executor;
  using Lender::ioSocket;
  using Lender::lend;
  using Lender::lent;
  using Lender::startAsync;
  using std::enable_shared_from_this<Connection>::shared_from_this;
  using std::enable_shared_from_this<Connection>::weak_from_this;

 public:
  Connection(Stream socket, std::shared_ptr<const Router> router, std::shared_ptr<Workers> workers,
             std::shared_ptr<BodyBudget> bodies, std::shared_ptr<ServerEnding> ending,
             std::shared_ptr<FreedOnIo> freed, std::chrono::milliseconds stall)
      : Lender(std::move(socket)),
        router_(std::move(router)),
        workers_(std::move(workers)),
        ending_(std::move(ending)),
        freed_(std::move(freed)),
        bodies_(bodies),
        stall_(stall),
        timer_(executor()),
        heldBody_(std::move(bodies)) {
    auto remote = Ops::remote(ioSocket());
    peer_ = remote ? fmt::format("{}:{}", remote->address, remote->port) : std::string("unknown");
    if (remote) facts_.peer = std::move(*remote);
    if (auto local = Ops::local(ioSocket())) facts_.local = std::move(*local);
  }

  ~Connection() override {
    dropGateWait();
    if (bufferShare_) bodies_->giveBack(kHeadLimit);
  }

  void readHeader() {
    // Between requests a connection holds no more than a small buffer.
    releaseBuffer();
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // No limit on the body; "none" is not usable here, as this Beast compares
    // a Content-Length with an empty limit as if it were exceeded.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    watchStall(true);
    bhttp::async_read_header(startAsync(), buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->asyncDone();
      self->onHeader(ec);
    });
  }

 private:
  friend class SyncBody<Stream, Workers>;

  // Cuts the read in progress when it makes no progress for the stall limit.
  // A head is cut only once some of it came: a connection kept for its next
  // request waits for it, and holds nothing meanwhile.
  void watchStall(bool head) {
    stalled_ = false;
    watching_ = true;
    timer_.expires_after(stall_);
    // A wait that ended as its read did may still run: it then finds a newer
    // watch, and leaves it be.
    timer_.async_wait([weak = weak_from_this(), head, watch = ++watches_](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || !self->watching_ || self->watches_ != watch || self->lent()) return;
      if (head && self->buffer_.size() == 0) {
        self->watchStall(true);
        return;
      }
      self->stalled_ = true;
      Ops::cancel(self->ioSocket());
    });
  }

  // The read ended; true when it was cut for making no progress, and the
  // request is then answered 408.
  bool endWatch(beast::error_code ec) {
    watching_ = false;
    timer_.cancel();
    if (!stalled_ || ec != asio::error::operation_aborted) return false;
    sendAndClose(simpleReply(408, "408 Request Timeout", answerOrigin()));
    return true;
  }

  // Lets go of the read buffer when it holds nothing, with its share of the
  // budget.
  void releaseBuffer() {
    if (buffer_.size() != 0) return;
    size_t held = buffer_.capacity();
    buffer_.shrink_to_fit();
    if (bufferShare_) {
      bodies_->giveBack(kHeadLimit);
      bufferShare_ = false;
    }
    freed_->note(held);
  }

  // Grows the read buffer for a body, out of the budget of held bodies;
  // false when the budget has no room for it.
  bool growBuffer() {
    // A body that fits the buffer as the head left it needs no more.
    if (request_.contentLength && *request_.contentLength <= buffer_.capacity()) return true;
    if (!bufferShare_) {
      if (!bodies_->take(kHeadLimit)) return false;
      bufferShare_ = true;
    }
    // The buffer's room decides how much one read takes from the socket;
    // left as the head needed it, a large body would come 512 bytes a time.
    buffer_.reserve(buffer_.max_size());
    return true;
  }

  void onHeader(beast::error_code ec) {
    if (endWatch(ec)) return;
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        sendAndClose(simpleReply(431, "431 Request Header Fields Too Large", answerOrigin()));
      } else if (ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        sendAndClose(simpleReply(400, "400 Bad Request", answerOrigin()));
      } else {
        close();
      }
      return;
    }
    auto& message = parser_->get();
    auto target = parseRequestTarget(message.target());
    // A request may come from one origin only; which of two would count is
    // anybody's guess.
    if (!target || fieldCount(message, bhttp::field::origin) > 1) {
      sendAndClose(simpleReply(400, "400 Bad Request", answerOrigin()));
      return;
    }
    request_ = Request{};
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    request_.rawPath = std::move(target->rawPath);
    request_.path = std::move(target->path);
    request_.rawQuery = std::move(target->rawQuery);
    request_.peer = peer_;
    request_.connection = &facts_;
    for (const auto& field : message) request_.headers.add(field.name_string(), field.value());
    if (auto length = parser_->content_length()) request_.contentLength = *length;
    if (auto codings = transferCodings(message)) {
      if (int refusal = refuseCodings(*codings)) {
        sendAndClose(refusal == 501 ? simpleReply(501, "501 Not Implemented", answerOrigin())
                                    : simpleReply(400, "400 Bad Request", answerOrigin()));
        return;
      }
      // An HTTP/1.0 peer cannot have meant it; the connection ends with the reply.
      if (message.version() < 11) closeAfterReply_ = true;
    }
    auto expect = request_.headers.get("Expect");
    expectContinue_ = expect && equalsIgnoringCase(*expect, "100-continue") && message.version() >= 11;
    continueSent_ = false;
    departed_ = false;
    stalledBody_ = false;
    dispatch_ = router_->dispatch(request_.method, request_.rawPath, request_.rawQuery);
    reply_.emplace(request_.method == "HEAD", message.version());
    // Only work on a worker can still run when the server ends: what the I/O
    // thread answers is never in flight then, and skips the registry's lock.
    scope_.emplace(peer_, request_.method, std::string(routeName()),
                   dispatch_.kind == Router::Dispatch::Kind::Route ? dispatch_.route->afterCallerLeaves
                                                                   : AfterCallerLeaves::cut(),
                   Router::mayBlock(dispatch_) ? &ending_->live() : nullptr);
    request_.scope_ = &*scope_;

    if (dispatch_.kind != Router::Dispatch::Kind::Route || !dispatch_.route->gate) {
      admitted();
      return;
    }
    std::optional<GateAnswer> answer;
    if (!invoke([&]() -> Outcome {
          answer = dispatch_.route->gate(*reply_, request_);
          return {};
        })) {
      close();
      return;
    }
    if (answer->later) {
      waitForGate(std::move(answer->later));
    } else if (answer->through) {
      admitted();
    } else {
      refusedByGate();
    }
  }

  // Past the route's gate: the body, then the handler.
  void admitted() {
    if (auto bound = Router::heldBody(dispatch_)) {
      readHeldBody(*bound);
    } else {
      serveOnWorker();
    }
  }

  // The gate answered the request itself: the body is never read, so the
  // connection ends with the answer.
  void refusedByGate() {
    if (!parser_->is_done()) closeAfterReply_ = true;
    sendInline();
  }

  // Holds the request, and nothing more, until the gate's decision comes;
  // meanwhile the page is looked for now and then, as a page that left is
  // waited for no more.
  void waitForGate(std::shared_ptr<GateWait> wait) {
    gateWait_ = wait;
    wait->start([weak = weak_from_this(), ending = ending_, waited = std::weak_ptr<GateWait>(wait)] {
      ending->post([weak, waited] {
        auto self = weak.lock();
        auto wait = waited.lock();
        if (self && wait && self->gateWait_ == wait) self->onGateSettled();
      });
    });
    lookForPage();
  }

  // The look's timer is all a waiting request has in flight, so it holds the
  // connection: with no read or write pending, nothing else would, and the
  // connection would close the moment its gate began to wait. It lets go
  // once the wait is settled (which cancels it) or gone.
  void lookForPage() {
    timer_.expires_after(kPageLookInterval);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->gateWait_) return;
      if (!Ops::peerLeft(self->ioSocket())) {
        self->lookForPage();
        return;
      }
      self->dropGateWait();
      self->requestDone();
      self->close();
    });
  }

  void dropGateWait() {
    if (auto wait = std::exchange(gateWait_, nullptr)) wait->cancel();
  }

  void onGateSettled() {
    timer_.cancel();
    auto wait = std::exchange(gateWait_, nullptr);
    bool goOn = false;
    if (!invoke([&]() -> Outcome {
          goOn = wait->finish(*reply_, request_);
          return {};
        })) {
      requestDone();
      close();
      return;
    }
    goOn ? admitted() : refusedByGate();
  }

  // Reads the body whole, up to its bound, then serves the request. A body
  // announced beyond its bound is not read at all: the handler names it too
  // large, and the connection ends with the answer.
  void readHeldBody(uint64_t bound) {
    request_.body = &heldBody_;
    heldBody_.start(bound, request_.contentLength);
    if (parser_->is_done() || heldBody_.cut()) {
      bodyRead();
      return;
    }
    if (!growBuffer()) {
      refuseForBudget();
      return;
    }
    if (!expectContinue_) {
      readBodySome();
      return;
    }
    continueSent_ = true;
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(startAsync(), asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->asyncDone();
      if (ec) {
        self->close();
      } else {
        self->readBodySome();
      }
    });
  }

  void refuseForBudget() {
    console::log(_f("http: request from {} refused: too many request bodies held at once", peer_));
    sendAndClose(simpleReply(503, "503 Service Unavailable", answerOrigin()));
  }

  void readBodySome() {
    auto room = heldBody_.room(kBodyStep);
    if (!room) {
      refuseForBudget();
      return;
    }
    if (room->empty()) {
      bodyRead();
      return;
    }
    auto& body = parser_->get().body();
    body.data = room->data();
    body.size = room->size();
    watchStall(false);
    bhttp::async_read_some(startAsync(), buffer_, *parser_,
                           [self = shared_from_this(), given = room->size()](beast::error_code ec, size_t) {
                             self->asyncDone();
                             self->onBodySome(ec, given);
                           });
  }

  void onBodySome(beast::error_code ec, size_t given) {
    heldBody_.filled(given - parser_->get().body().size);
    if (endWatch(ec)) return;
    if (ec && ec != bhttp::error::need_buffer) {
      // A body that broke the protocol or its limits (a chunk line or a
      // trailer too long, a bad chunk) is answered; one cut off is not.
      if (isBadInput(ec)) {
        sendAndClose(simpleReply(400, "400 Bad Request", answerOrigin()));
      } else {
        close();
      }
      return;
    }
    if (parser_->is_done()) {
      bodyRead();
    } else {
      readBodySome();
    }
  }

  void bodyRead() {
    // Read whole: the room the body needed is not kept while it is served.
    releaseBuffer();
    if (heldBody_.cut()) closeAfterReply_ = true;
    if (Router::mayBlock(dispatch_)) {
      serveOnWorker();
    } else {
      serveInline();
    }
  }

  // Runs part of a request's work as a handler runs; false when it abandoned
  // the request.
  template <typename Work>
  bool invoke(Work&& work) {
    // What the handler marks as secret stays out of the line of an abandoned
    // request too.
    const RequestScope& scope = *scope_;
    auto inHandler = [&] { return fmt::format("    in the handler of {} {}", scope.method(), scope.route()); };
    try {
      Outcome outcome = work();
      if (!outcome) {
        logAbandoned(scope, outcome.error().reason, placeOf(outcome.error().where));
        return false;
      }
      // A reply that stopped going out, whose handler did not say so.
      if (const auto& failure = reply_->failure()) {
        logAbandoned(scope, failure->message, inHandler());
        return false;
      }
      return true;
    } catch (const std::exception& error) {
      logAbandoned(scope, error.what(), inHandler());
    } catch (...) {
      logAbandoned(scope, "unknown error", inHandler());
    }
    return false;
  }

  bool runHandler() {
    return invoke([this] { return router_->run(dispatch_, *reply_, request_); });
  }

  // The route's own path, parameters unfilled: a path may carry a session.
  std::string_view routeName() const {
    return dispatch_.kind == Router::Dispatch::Kind::Route ? std::string_view(dispatch_.route->path) : "(router)";
  }

  bool keepAlive() const {
    return parser_->get().keep_alive() && !reply_->wantsClose() && !closeAfterReply_;
  }

  // What the request held is let go once its answer is made.
  void requestDone() {
    request_.body = nullptr;
    request_.scope_ = nullptr;
    scope_.reset();
    size_t held = heldBody_.capacity();
    heldBody_.clear();
    // A worker gives its memory back as the request ends (see answerOn).
    if (!lent()) freed_->note(held);
  }

  void serveInline() {
    if (!runHandler()) {
      requestDone();
      close();
      return;
    }
    sendInline();
  }

  // Sends the answer the I/O side made, then reads the next request.
  void sendInline() {
    bool again = keepAlive() && parser_->is_done();
    bool unread = !parser_->is_done();
    out_ = reply_->finish(again);
    requestDone();
    asio::async_write(startAsync(), asio::buffer(out_),
                      [self = shared_from_this(), again, unread](beast::error_code ec, size_t) {
                        self->asyncDone();
                        if (ec) {
                          self->close();
                        } else if (!again) {
                          unread ? self->lingerThenClose() : self->close();
                        } else {
                          self->readHeader();
                        }
                      });
  }

  void serveOnWorker() {
    workers_->post(
        [self = shared_from_this(), lease = lend(shared_from_this())]() mutable { self->serveWith(std::move(lease)); },
        Router::share(dispatch_));
  }

  void serveWith(BasicSocketLease<Stream> lease);
  // Serves the request on the worker; true when the connection goes on.
  bool answerOn(BasicSocketLease<Stream>& lease);

  void resume() override {
    asio::post(executor(), [self = shared_from_this()] {
      if (self->lingerNext_) {
        self->lingerNext_ = false;
        self->lingerThenClose();
      } else {
        self->readHeader();
      }
    });
  }

  // Answers a request whose rest is not read, and closes.
  void sendAndClose(std::string bytes) {
    requestDone();
    out_ = std::move(bytes);
    asio::async_write(startAsync(), asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->asyncDone();
      ec ? self->close() : self->lingerThenClose();
    });
  }

  // The answer went out, but the client may still be sending: no more is
  // sent, and what comes is read and dropped, within bounds, before the
  // connection closes.
  void lingerThenClose() {
    Ops::shutdownSend(ioSocket());
    lingered_ = 0;
    lingerBytes_ = kLingerBytes;
    auto lingerTime = kLingerTime;
    if (auto rest = announcedRest(); rest && *rest > kLingerBytes) {
      lingerBytes_ = std::min(*rest, kLingerAnnouncedBytes);
      lingerTime = kLingerAnnouncedTime;
    }
    watching_ = false;
    // What is read now is dropped: a small buffer does, out of no budget.
    buffer_.consume(buffer_.size());
    releaseBuffer();
    timer_.expires_after(lingerTime);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && !self->lent()) self->close();
    });
    lingerRead();
  }

  void lingerRead() {
    buffer_.consume(buffer_.size());
    auto room = buffer_.prepare(kLingerStep);
    startAsync().async_read_some(room, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->asyncDone();
      self->lingered_ += n;
      if (ec || self->lingered_ >= self->lingerBytes_) {
        self->timer_.cancel();
        self->close();
      } else {
        self->lingerRead();
      }
    });
  }

  // Whom the frame's own answer is for: the page the request names in its
  // one Origin field, once the head was read; else any page (empty).
  std::string_view answerOrigin() const {
    if (!parser_ || !parser_->is_header_done()) return {};
    const auto& message = parser_->get();
    if (fieldCount(message, bhttp::field::origin) != 1) return {};
    return message[bhttp::field::origin];
  }

  // What the client has still to send of a body of announced length, past
  // what the read buffer holds; unset when the head was not read whole or
  // announced no length.
  std::optional<uint64_t> announcedRest() const {
    if (!parser_ || !parser_->is_header_done() || parser_->chunked() || parser_->is_done()) return std::nullopt;
    auto rest = parser_->content_length_remaining();
    if (!rest) return std::nullopt;
    return *rest - std::min<uint64_t>(*rest, buffer_.size());
  }

  // Ends the connection from the I/O side.
  void close() {
    // Freed as the last of its operations ends, right after this.
    freed_->note(buffer_.capacity() + heldBody_.capacity());
    Ops::close(ioSocket());
  }

  // Skips what is left of the request body; false when it is too much, bad
  // (badBody_ tells) or the connection fails, and the connection is then not
  // reused.
  bool drainBody(LentIo<Stream>& io) {
    if (parser_->is_done()) return true;
    if (expectContinue_ && !continueSent_) return false;
    uint64_t skipped = 0;
    char scratch[8192];
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = scratch;
      body.size = sizeof scratch;
      beast::error_code ec;
      io.readSome(buffer_, *parser_, ec);
      if (ec && ec != bhttp::error::need_buffer) {
        badBody_ = isBadInput(ec);
        stalledBody_ = ec == asio::error::timed_out;
        return false;
      }
      skipped += sizeof scratch - body.size;
      if (skipped > kDrainLimit) return false;
    }
    return true;
  }

  // What the route's gate decides later; set while the request waits for it.
  std::shared_ptr<GateWait> gateWait_;
  // Shared, so a handler still running on a worker keeps what it uses alive.
  std::shared_ptr<const Router> router_;
  std::shared_ptr<Workers> workers_;
  std::shared_ptr<ServerEnding> ending_;
  std::shared_ptr<FreedOnIo> freed_;
  std::shared_ptr<BodyBudget> bodies_;
  const std::chrono::milliseconds stall_;
  // Watches the I/O side's reads for progress, then bounds the last reads of
  // a closing connection.
  asio::steady_timer timer_;
  bool watching_ = false;
  uint64_t watches_ = 0;
  bool stalled_ = false;
  // The read buffer holds its share of the budget of held bodies.
  bool bufferShare_ = false;
  // Handed back by a worker to be closed as the I/O side closes.
  bool lingerNext_ = false;
  uint64_t lingered_ = 0;
  uint64_t lingerBytes_ = kLingerBytes;
  std::string peer_;
  ConnectionFacts facts_;
  beast::flat_buffer buffer_{kHeadLimit};
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Request request_;
  std::optional<RequestScope> scope_;
  Router::Dispatch dispatch_;
  std::optional<FramedReply> reply_;
  HeldBody heldBody_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool closeAfterReply_ = false;
  // The body broke the protocol or its limits (a chunk line or a trailer too
  // long, a bad chunk): the answer is 400 when nothing was sent yet.
  bool badBody_ = false;
  // A body read on a worker made no progress for the stall limit: the
  // answer is 408 when nothing was sent yet, and the connection closes at
  // once, as its client sends nothing.
  bool stalledBody_ = false;
  // The caller was seen gone; it never comes back.
  bool departed_ = false;
  std::string out_;
};

// The request body read on the handler's worker, straight from the socket.
template <typename Stream, typename Workers>
class SyncBody final : public BodySource {
 public:
  SyncBody(Connection<Stream, Workers>& connection, LentIo<Stream>& io) : c_(connection), io_(io) {}

  Result<size_t> read(char* buffer, size_t size) override {
    if (size == 0) return 0;
    auto& parser = *c_.parser_;
    if (parser.is_done()) return 0;
    if (c_.expectContinue_ && !c_.continueSent_) {
      c_.continueSent_ = true;
      if (auto sent = io_.write("HTTP/1.1 100 Continue\r\n\r\n", "reading request body"); !sent) {
        return std::unexpected(sent.error());
      }
    }
    // The buffer's room decides how much one read takes from the socket;
    // left as the head needed it, a large body would come 512 bytes a time.
    c_.buffer_.reserve(c_.buffer_.max_size());
    for (;;) {
      auto& body = parser.get().body();
      body.data = buffer;
      body.size = size;
      beast::error_code ec;
      io_.readSome(c_.buffer_, parser, ec);
      if (ec == asio::error::timed_out) {
        c_.stalledBody_ = true;
        return fail(fmt::format("reading request body: nothing came for {}", spanText(io_.stall())));
      }
      if (ec && ec != bhttp::error::need_buffer) {
        c_.badBody_ = isBadInput(ec);
        return fail("reading request body: " + ec.message());
      }
      size_t got = size - body.size;
      if (got > 0 || parser.is_done()) return got;
    }
  }

 private:
  Connection<Stream, Workers>& c_;
  LentIo<Stream>& io_;
};

// The frame's 400 for a body that broke the protocol, when nothing of the
// reply went out yet; the connection ends after it.
inline void sendBadRequest(ReplySink& sink, std::string_view origin) {
  // A peer that is gone already misses nothing.
  (void)sink.write(simpleReply(400, "400 Bad Request", origin));
}

template <typename Stream, typename Workers>
void Connection<Stream, Workers>::serveWith(BasicSocketLease<Stream> lease) {
  bool again;
  {
    // Registered while the request runs, so that the server's end can shut
    // the socket under a handler that waits on it.
    ServerEnding::InFlight inFlight(*ending_, Ops::handle(lease.socket()));
    // Non-blocking while lent, so that LentIo bounds every wait; as it was
    // for the I/O side once given back.
    Ops::setNonBlocking(lease.socket(), true);
    again = answerOn(lease);
    if (lease) Ops::setNonBlocking(lease.socket(), false);
  }
  if (again || lingerNext_) {
    lease.giveBack();
  } else {
    lease.close();
  }
}

template <typename Stream, typename Workers>
bool Connection<Stream, Workers>::answerOn(BasicSocketLease<Stream>& lease) {
  LentIo<Stream> io(lease, stall_);
  SyncBody<Stream, Workers> streamed(*this, io);
  if (!request_.body) request_.body = &streamed;
  scope_->watchCaller([this, &lease] { return departed_ || (departed_ = lease.peerLeft()); });
  SyncSink<Stream> sink(io);
  reply_->attach(&sink, [this] { return keepAlive() && !ending_->draining(); });
  bool completed = runHandler();
  const bool heldLargeBuffer = scope_->memory().heldLargeBuffer();
  requestDone();
  FramedReply& reply = *reply_;
  // A draining server keeps no connection for another request.
  bool again = false;
  bool answered = false;
  if (!completed) {
    if (stalledBody_ && !reply.sent()) {
      (void)sink.write(simpleReply(408, "408 Request Timeout", answerOrigin()));
    } else if (badBody_ && !reply.sent()) {
      sendBadRequest(sink, answerOrigin());
      answered = true;
    }
  } else {
    again = keepAlive() && !ending_->draining();
    if (again && !drainBody(io)) {
      again = false;
      if (badBody_ && !reply.sent()) {
        sendBadRequest(sink, answerOrigin());
        completed = false;
        answered = true;
      }
    }
    if (completed) {
      answered = static_cast<bool>(sink.write(reply.finish(again)));
      if (!answered) again = false;
    }
    if (reply.mustClose()) again = false;
  }
  lingerNext_ = !again && answered && !parser_->is_done() && !ending_->draining() && !stalledBody_;
  // The request is over and its buffers are freed; its memory goes back
  // before the connection's next request is read.
  if (heldLargeBuffer) returnSpareMemory();
  return again;
}


// Serves the requests of one connection on `socket` (see serveConnection);
// `workers` runs the handlers that may wait: anything with
// post(WorkerPool::Task, size_t share).
template <typename Stream, typename Workers>
void serveConnectionOn(Stream socket, std::shared_ptr<const Router> router, std::shared_ptr<Workers> workers,
                       std::shared_ptr<BodyBudget> bodies, std::shared_ptr<ServerEnding> ending,
                       std::shared_ptr<FreedOnIo> freed, std::chrono::milliseconds stall) {
  std::make_shared<Connection<Stream, Workers>>(std::move(socket), std::move(router), std::move(workers),
                                                std::move(bodies), std::move(ending), std::move(freed), stall)
      ->readHeader();
}

}  // namespace zavivede::http::connection
