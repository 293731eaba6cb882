#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "http/server/http_types.h"

// A reply as the connection sends it: its status line, its framing headers
// and its body, held or streamed.
namespace zavivede::http {

// Replies larger than this are sent in chunks while the handler writes.
inline constexpr size_t kReplyBufferLimit = 64 * 1024;

inline bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// How a reply's body is delimited and whether the connection stays.
struct Framing {
  std::optional<uint64_t> contentLength;  // unset: chunked, or no body at all
  bool chunked = false;
  std::string_view connection;  // "close", "keep-alive" or nothing
};

// The status line and header block of a reply: every reply head is written
// here. The framing headers are ours alone; a handler's own are dropped.
std::string responseHead(int status, const Fields& fields, const Framing& framing);

// The frame's own answer to a request it cannot serve, in the form of a
// route's plain text (the text and a line feed); the connection closes. It
// is readable by the page that sent the request: by `origin`, the request's
// Origin once its head was read, or by any page where that is empty.
std::string simpleReply(int status, std::string_view text, std::string_view origin);

// Where a reply goes while its handler writes it: the connection's socket,
// from the worker that holds it.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual Result<void> write(std::string_view bytes) = 0;
};

class FramedReply final : public ReplyWriter {
 public:
  FramedReply(bool headRequest, int version) : head_(headRequest), version_(version) {}

  // Where a reply too large to hold goes while the handler writes: the socket
  // of the worker that runs it. Without one, the whole reply is held.
  // `keepAlive`: whether the connection may stay as things stand when a head
  // goes out before the handler is done (the server may have begun to end).
  void attach(ReplySink* sink, std::function<bool()> keepAlive) {
    sink_ = sink;
    keepAlive_ = std::move(keepAlive);
  }

  void expectLength(uint64_t length) override {
    if (!sent()) length_ = length;
  }

  Fields& header() override { return status_ ? late_ : fields_; }

  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  Result<void> write(std::string_view bytes) override {
    if (failure_) return std::unexpected(*failure_);
    if (status_ == 0) status_ = 200;
    if (bodyless(status_) || bytes.empty()) return {};
    if (head_) {
      // A reply to HEAD announces the length the body would have had.
      headLength_ += bytes.size();
      return {};
    }
    if (chunked_) return sendChunk(bytes);
    if (length_ && sink_) return sendCounted(bytes);
    if (raw_) return send(bytes);
    if (sink_ && body_.size() + bytes.size() > kReplyBufferLimit && version_ < 11) {
      // HTTP/1.0 has no chunks: the end of the connection ends the body.
      raw_ = true;
      mustClose_ = true;
      Framing framing;
      framing.connection = "close";
      std::string start = responseHead(status_, fields_, framing);
      start += body_;
      body_.clear();
      body_.shrink_to_fit();
      if (auto sent = send(start); !sent) return sent;
      return send(bytes);
    }
    if (sink_ && body_.size() + bytes.size() > kReplyBufferLimit && version_ >= 11) {
      // Too large to hold: send what there is and stream the rest in chunks,
      // this write included, as it stands (a relayed reply is never copied).
      chunked_ = true;
      std::string start = head(false, true);
      if (!body_.empty()) {
        start += fmt::format("{:x}\r\n", body_.size());
        start += body_;
        start += "\r\n";
      }
      body_.clear();
      body_.shrink_to_fit();
      if (auto sent = send(start); !sent) return sent;
      return sendChunk(bytes);
    }
    body_.append(bytes);
    return {};
  }

  // Whether part of the reply went out already.
  bool sent() const { return chunked_ || raw_ || lengthSent_; }

  // Whether the connection must close after the reply: its body ends with
  // the connection, or it came short of its length.
  bool mustClose() const { return mustClose_; }

  // Why part of the reply could not go out; unset while nothing failed.
  const std::optional<Error>& failure() const { return failure_; }

  bool wantsClose() const {
    auto connection = fields_.get("Connection");
    return connection && equalsIgnoringCase(*connection, "close");
  }

  // The bytes still to send for a complete reply.
  std::string finish(bool keepAlive) {
    if (status_ == 0) status_ = 200;
    if (chunked_) return "0\r\n\r\n";
    if (raw_) return {};
    if (lengthSent_) {
      if (counted_ != *length_) mustClose_ = true;
      return {};
    }
    if (length_ && sink_ && !head_ && !bodyless(status_) && *length_ != 0) {
      // Nothing of an announced body came: the reply cannot be whole.
      mustClose_ = true;
      return {};
    }
    std::string out = head(keepAlive, false);
    if (!head_) out += body_;
    return out;
  }

 private:
  std::string head(bool keepAlive, bool chunked) const {
    Framing framing;
    framing.chunked = chunked;
    if (!chunked && !bodyless(status_)) framing.contentLength = head_ ? headLength_ : body_.size();
    if (!keepAlive && !chunked) {
      framing.connection = "close";
    } else if (keepAlive && version_ < 11) {
      framing.connection = "keep-alive";
    }
    return responseHead(status_, fields_, framing);
  }

  Result<void> send(std::string_view bytes) {
    auto sent = sink_->write(bytes);
    if (!sent) failure_ = sent.error();
    return sent;
  }

  // A body of announced length: the head goes with its first bytes.
  Result<void> sendCounted(std::string_view bytes) {
    if (bytes.size() > *length_ - counted_) {
      failure_ = Error(fmt::format("reply body longer than its announced {} bytes", *length_), ErrorKind::bound);
      return std::unexpected(*failure_);
    }
    if (!lengthSent_) {
      lengthSent_ = true;
      Framing framing;
      framing.contentLength = *length_;
      const bool keep = keepAlive_ && keepAlive_() && !wantsClose() && version_ >= 11;
      if (!keep) {
        framing.connection = "close";
        mustClose_ = true;
      }
      if (auto sent = send(responseHead(status_, fields_, framing)); !sent) return sent;
    }
    counted_ += bytes.size();
    return send(bytes);
  }

  Result<void> sendChunk(std::string_view bytes) {
    auto sent = send(fmt::format("{:x}\r\n", bytes.size()));
    if (sent) sent = send(bytes);
    if (sent) sent = send("\r\n");
    return sent;
  }

  bool head_;
  int version_;
  ReplySink* sink_ = nullptr;
  int status_ = 0;
  bool chunked_ = false;
  bool raw_ = false;  // HTTP/1.0 body sent as written, ended by the close
  std::optional<uint64_t> length_;
  bool lengthSent_ = false;
  uint64_t counted_ = 0;
  std::function<bool()> keepAlive_;
  bool mustClose_ = false;
  std::optional<Error> failure_;
  Fields fields_;
  Fields late_;  // changes after the status was sent have no effect
  std::string body_;
  size_t headLength_ = 0;
};

}  // namespace zavivede::http
