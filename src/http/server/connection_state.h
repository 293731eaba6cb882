#pragma once

// What one connection of the local API holds, and the phase it is in. Its
// work is split by phase over the files connection_impl.h gathers: reading
// a request (connection_reading.h), waiting for a gate's decision
// (connection_gate_wait.h), answering on the I/O side (connection_answer.h),
// the hand-off to a worker (connection_worker.h) and the end
// (connection_closing.h).
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "http/request_scope.h"
#include "http/server/connection_limits.h"
#include "http/server/connection_phase.h"
#include "http/server/framed_reply.h"
#include "http/server/io_memory_trim.h"
#include "http/server/held_body.h"
#include "http/server/worker_socket_io.h"
#include "http/server/request_frame.h"
#include "http/server/router.h"
#include "http/server/server_shutdown.h"
#include "http/server/socket_lease.h"
#include "http/server/stream_ops.h"

namespace zavivede::http::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

template <typename Stream, typename Workers>
class SyncBody;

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
             std::shared_ptr<BodyBudget> bodies, std::shared_ptr<ServerShutdown> shutdown,
             std::shared_ptr<IoMemoryTrim> freed, std::chrono::milliseconds stall)
      : Lender(std::move(socket)),
        router_(std::move(router)),
        workers_(std::move(workers)),
        shutdown_(std::move(shutdown)),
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

  // The work of ReadingHead, the phase a connection starts in and returns to
  // for each next request.
  void readHeader();

 private:
  friend class SyncBody<Stream, Workers>;

  // The one place the phase changes. A move the rules do not allow is
  // refused before anything of it is done.
  void moveTo(Phase next) {
    checkMove(phase_, next);
    phase_ = next;
  }

  // Reading a request (connection_reading.h).
  void watchStall(bool head);
  bool endWatch(beast::error_code ec);
  void releaseBuffer();
  bool growBuffer();
  void onHeader(beast::error_code ec);
  void admitted();
  void refusedByGate();
  void readHeldBody(uint64_t bound);
  void refuseForBudget();
  void readBodySome();
  void onBodySome(beast::error_code ec, size_t given);
  void bodyRead();

  // Waiting for the gate's decision (connection_gate_wait.h).
  void waitForGate(std::shared_ptr<GateWait> wait);
  void lookForPage();
  void dropGateWait();
  void onGateSettled();

  // Running the handler, and answering on the I/O side (connection_answer.h).
  template <typename Work>
  bool invoke(Work&& work);
  bool runHandler();
  void requestDone();
  void serveInline();
  void sendInline();

  // The hand-off to a worker (connection_worker.h).
  void serveOnWorker();
  void resume() override;
  void serveWith(BasicSocketLease<Stream> lease);
  // Serves the request on the worker; the phase the socket goes back in.
  Phase answerOn(BasicSocketLease<Stream>& lease);
  bool drainBody(WorkerSocketIo<Stream>& io);

  // The end (connection_closing.h).
  void sendAndClose(std::string bytes);
  void lingerThenClose();
  void lingerRead();
  void close();
  std::optional<uint64_t> announcedRest() const;

  // The route's own path, parameters unfilled: a path may carry a session.
  std::string_view routeName() const {
    return dispatch_.kind == Router::Dispatch::Kind::Route ? std::string_view(dispatch_.route->path) : "(router)";
  }

  bool keepAlive() const { return parser_->get().keep_alive() && !reply_->wantsClose() && !closeAfterReply_; }

  // Whom the frame's own answer is for: the page the request names in its
  // one Origin field, once the head was read; else any page (empty).
  std::string_view answerOrigin() const {
    if (!parser_ || !parser_->is_header_done()) return {};
    const auto& message = parser_->get();
    if (fieldCount(message, bhttp::field::origin) != 1) return {};
    return message[bhttp::field::origin];
  }

  Phase phase_ = Phase::ReadingHead;
  // What the route's gate decides later; set while the request waits for it.
  std::shared_ptr<GateWait> gateWait_;
  // Shared, so a handler still running on a worker keeps what it uses alive.
  std::shared_ptr<const Router> router_;
  std::shared_ptr<Workers> workers_;
  std::shared_ptr<ServerShutdown> shutdown_;
  std::shared_ptr<IoMemoryTrim> freed_;
  std::shared_ptr<BodyBudget> bodies_;
  const std::chrono::milliseconds stall_;
  // What the timer does is the phase's: it watches the reads of a head or a
  // held body for progress, looks for the page of a request that awaits its
  // gate, and bounds the last reads of a connection that lingers. Its clock
  // is the stream's.
  typename Ops::Timer timer_;
  // The number of the stall watch in force. One that ended (its read came
  // back) is behind it, so a wait of it that still runs finds it so.
  uint64_t watch_ = 0;
  // The watch in force cut its read for making no progress, and the request
  // is answered 408 when that read comes back cut. Not a phase: the read may
  // have ended the moment before the cut, and the connection then goes on.
  bool stalled_ = false;
  // The read buffer holds its share of the budget of held bodies.
  bool bufferShare_ = false;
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
  // The interim answer of a request that sent "Expect: 100-continue": its
  // client waits for it before it sends the body.
  enum class Interim : uint8_t { None, Owed, Sent };
  Interim interim_ = Interim::None;
  // The request's verdict on reuse: its body's framing or length rules out
  // another request after it. Not a phase: it holds from the head on, and
  // with the rest of what is known once the answer is out it decides which
  // phase follows the answer.
  bool closeAfterReply_ = false;
  // Why a worker's read of the body failed, which picks the frame's answer;
  // not phases either, as the handler goes on and ends the request. The
  // body broke the protocol or its limits (a chunk line or a trailer too
  // long, a bad chunk): the answer is 400 when nothing was sent yet.
  bool badBody_ = false;
  // It made no progress for the stall limit: the answer is 408 when nothing
  // was sent yet, and the connection closes at once, as its client sends
  // nothing.
  bool stalledBody_ = false;
  std::string out_;
};

}  // namespace zavivede::http::connection
