#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "http/server/outcome.h"

namespace zavivede::http {
class RequestScope;
}

// What a route handler sees of its request and how it answers.
namespace zavivede::http {

struct Field {
  std::string name;
  std::string value;
};

// Header fields in their order; names compare without regard to letter case.
class Fields {
 public:
  // Replaces every field of that name by one with this value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<Field>& all() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// The request body, read as a stream.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills at most `size` bytes of `buffer` and says how many; 0 at the end of
  // the body. An error when the connection failed or the body broke the
  // protocol or its bound; nothing more is read then.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
  // The whole rest of the body at once, when the frame has it in memory
  // already; unset otherwise.
  virtual std::optional<std::string> takeWhole() { return std::nullopt; }
};

// One end of a TCP connection: its numeric address and its port.
struct Endpoint {
  std::string address;
  uint16_t port = 0;
};

// The connection a request came on. Its peer never changes, so what a gate
// learns of it is learned once and kept here for the connection's later
// requests.
struct ConnectionFacts {
  Endpoint local;  // ours
  Endpoint peer;
  // The user owning the peer's socket, once a gate learned it.
  std::optional<uint32_t> peerUser;
};

struct Request {
  std::string method;
  std::string target;    // as received
  std::string rawPath;   // as received, escapes kept: what the router splits
  std::string path;      // percent-decoded, for messages
  std::string rawQuery;  // without the "?"
  Fields headers;
  std::string peer;  // address:port of the client
  // The connection it came on; none for a request no server received. Only
  // the connection's thread (its gates) changes it.
  ConnectionFacts* connection = nullptr;
  // Known length of the body; unset for a chunked body.
  std::optional<uint64_t> contentLength;
  BodySource* body = nullptr;
  // The request's scope, made for it by the frame: its page, its secrets,
  // its log lines, its memory. Work done for the request reaches it here and
  // hands it on (to the remote calls it makes, to the locks it waits on).
  RequestScope& scope() const { return *scope_; }
  RequestScope* scope_ = nullptr;

  // Reads what is left of the body into memory, no more than `limit` bytes:
  // a longer body, or a length announced beyond the limit (then nothing is
  // read), is the error "request body larger than <limit> bytes".
  Result<std::string> readBody(uint64_t limit);
};

// Route parameters by name, decoded, in the order of the route's path, each
// with its text as the request wrote it.
class Params {
 public:
  void add(std::string name, std::string value, std::string raw = {}) {
    values_.push_back({std::move(name), std::move(value), std::move(raw)});
  }
  // The parameter's value; the empty text when the route has no such parameter.
  std::string_view get(std::string_view name) const;
  // The parameter as written in the request, escapes kept.
  std::string_view raw(std::string_view name) const;
  bool has(std::string_view name) const;

 private:
  struct Param {
    std::string name;
    std::string value;
    std::string raw;
  };
  const Param* find(std::string_view name) const;
  std::vector<Param> values_;
};

// The reply under construction. Headers may change until the status is sent;
// the status is sent by writeHeader() or, with 200, by the first write().
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual Fields& header() = 0;
  virtual void writeHeader(int status) = 0;
  // Fails once the reply cannot reach the caller any more (its connection
  // failed while part of it went out); nothing more of it is sent then, and
  // every later write fails the same way.
  virtual Result<void> write(std::string_view bytes) = 0;
  // The body's whole length, given before its first byte is written when it
  // is known ahead (a relayed answer): the reply goes out with that length
  // as it is written, held nowhere. Writing past it fails; a reply that ends
  // short of it closes its connection, so the caller sees the cut.
  virtual void expectLength(uint64_t length) { (void)length; }

  // The origin setCorsHeaders allows: every one ("*") unless the route serves
  // only some origins, and then the caller's own.
  void allowOrigin(std::string origin) { allowedOrigin_ = std::move(origin); }
  const std::string& allowedOrigin() const { return allowedOrigin_; }

 private:
  std::string allowedOrigin_ = "*";
};

using Handler = std::function<Outcome(ReplyWriter&, Request&, const Params&)>;

}  // namespace zavivede::http
