#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/request_scope.h"

// The agent's client for the remote services: one instance is shared by every
// handler thread (runtime/service_client.h makes the agent's).
namespace zavivede::http {

struct HttpHeader {
  std::string name;
  std::string value;
};

using HttpHeaders = std::vector<HttpHeader>;

// Produces the next part of a streamed request body: fills at most `size`
// bytes of `buffer` and returns how many, 0 at the end of the body. An error
// stops the request, and send() returns that error. An exception stops the
// request too and is thrown again from send(), so an error of the handler's
// own, raised while reading its body, reaches the handler's frame as it was.
using BodyReader = std::function<Result<size_t>(char* buffer, size_t size)>;

struct HttpReply;

// The two ends of a connection the client made, numeric addresses: the
// server's (the far end) and its own.
struct ConnectionEnds {
  std::string serverAddress;
  uint16_t serverPort = 0;
  std::string clientAddress;
  uint16_t clientPort = 0;
};

// Which user serves a connection to this machine (see Options::localServer).
using LocalServerOwner = std::function<Result<uid_t>(const ConnectionEnds& ends)>;

// Takes a reply as it arrives instead of it being held. `head` is called once,
// with the final reply's status, reason and headers (its body empty), before
// any of the body; then `body` with each part of the body in order. Either
// may fail: the call is cut off then and send() returns that error.
struct ReplyStream {
  std::function<Result<void>(const HttpReply& head)> head;
  std::function<Result<void>(std::string_view part)> body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL, sent as written
  // Sent in this order, and besides them only Host, the body's length (or
  // "Transfer-Encoding: chunked") and the client's User-Agent unless one is
  // given here. An empty value is sent as an empty header.
  HttpHeaders headers;
  // The body, from memory unless a reader is set. POST, PUT and PATCH always
  // carry a body (an empty one has "Content-Length: 0").
  std::string body;
  BodyReader bodyReader;
  // Length of the streamed body when known: sent as Content-Length, and the
  // reader must produce exactly that many bytes. Unknown: sent chunked.
  std::optional<uint64_t> bodyLength;
  // When the reply's head arrived whole but the connection ended or failed
  // before its body did, deliver the reply with the part of the body that
  // arrived (marked `cut`) instead of an error.
  bool keepCutReply = false;
  // The request the call is made for; none: work no page waits for. Once
  // its work must stop (see RequestScope::cancelled), nothing more is sent:
  // a call not yet begun is not made, and one under way is cut off within
  // about a second (the check runs at least once a second, also while the
  // service says nothing). Both are errors. The buffers the call holds are
  // noted on it.
  RequestScope* scope = nullptr;
  // The most of the reply body this call reads, set by what the service
  // sends for it; a longer body is a transport error that names the bound.
  // Unset: the client's own bound (Options::maxReplyBody).
  std::optional<uint64_t> replyLimit;
  // For a reply that is only looked at, never acted on: past the bound the
  // body is cut there and the rest is not read, and the reply is delivered
  // (marked `cut`) instead of the error.
  bool cutAtLimit = false;
  // Where the reply goes as it arrives; none: it is read whole into the
  // reply. A streamed reply holds nothing of its body, so only `replyLimit`
  // bounds it, not the client's own bound; its head still arrives whole.
  ReplyStream* stream = nullptr;
  // Sent on a connection of its own, closed after the reply: none of the
  // pool's is reused for it, and it is not kept.
  bool freshConnection = false;
};

struct HttpReply {
  int status = 0;
  std::string reason;    // as received; may be empty
  std::string protocol;  // "HTTP/1.1"
  HttpHeaders headers;   // in order as received, repeated ones (Set-Cookie) kept
  std::string body;      // whole; empty when the reply was streamed
  bool cut = false;      // the body ended early (only with keepCutReply) or was cut at its bound (cutAtLimit)

  // The first header of that name (letter case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // Every header of that name, in order.
  std::vector<std::string_view> headerValues(std::string_view name) const;
  // "200 OK": the code with the received reason, or the standard one.
  std::string statusText() const;
};

class HttpClient {
 public:
  struct Options {
    // Easy handles kept for reuse once idle; each keeps its own connections
    // open, so this bounds the idle connections too. More handles are made
    // while more requests run at once.
    size_t idleHandles = 8;
    // Sent when the request names none.
    std::string userAgent = "zavivede";
    // Trust anchors in PEM; empty: the system's trust store.
    std::string caFile;
    // The most of a reply body read into memory when the request sets no
    // bound of its own. Replies are read whole, and a service (or, through
    // the issuance's base URL, a page) could otherwise send without end until
    // the agent is out of memory; a larger reply is a transport error.
    uint64_t maxReplyBody = 256ull << 20;
    // Who serves a connection whose far end is on this machine's loopback
    // (127.0.0.0/8, ::1): asked once the connection is made and before any
    // byte of a request goes on it, on every request, a reused connection's
    // too. Any user of the machine can listen on a free loopback port (the
    // LOCAL signing service's among them), and a page names the issuance's
    // base address: a request is sent only to a service of the user who
    // runs the agent (its effective uid), else it is not sent at all and
    // send() fails naming the user who serves it. Unset: nobody is asked
    // (the tests' own clients; the agent's always have one).
    LocalServerOwner localServer;
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply, whatever its status. No
  // overall time limit; redirects are not followed; TLS peers are verified.
  // The reply body is read into one buffer, sized by its Content-Length when
  // it has one, and handed over as it is. Errors: a request that cannot be
  // sent as given (bad URL, method or header with CR, LF or NUL: nothing is
  // sent), and transport failures (refused, name not resolved, TLS,
  // connection lost, a reply body cut short or past its bound), with curl's
  // own text; a service on the loopback that is not the agent's user's
  // (Options::localServer), with nothing sent.
  Result<HttpReply> send(const HttpRequest& request);

 private:
  class Pool;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

// A reply on one line for the log, e.g.
// `HTTP/1.1 200 OK {Content-Type: application/json, Content-Length: 2}`,
// with the values of Authorization, Proxy-Authorization, Cookie and Set-Cookie
// masked; cut as a logged body is past 64 KiB.
std::string describeReply(const HttpReply& reply);

// Whether a header may be sent as given: a token for a name, and no CR, LF or
// NUL in the value. The error never quotes the value.
Result<void> checkHeader(std::string_view name, std::string_view value);

}  // namespace zavivede::http
