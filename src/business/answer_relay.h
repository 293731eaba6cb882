#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client/http_client.h"
#include "http/server/http_types.h"

// A business system's answer passed on to the page as it arrives, with status
// 200 whatever the service's own was. The page gets the service's length
// (plus the line feed of a text answer) when the service gave one, chunks
// otherwise; the relay holds no more than the leading bytes that type an
// untyped answer. Its length is the service's: no bound of memory applies,
// and it lasts as long as the service sends and the page reads.
namespace zavivede::business {

class AnswerRelay {
 public:
  enum class Form {
    // The bytes as they came, typed by their leading bytes.
    Untyped,
    // As writeText: plain text, not sniffed, the CORS headers the caller set,
    // and a line feed after the answer.
    Text,
  };

  AnswerRelay(http::ReplyWriter& w, Form form);
  AnswerRelay(const AnswerRelay&) = delete;
  AnswerRelay& operator=(const AnswerRelay&) = delete;

  // What the remote call feeds.
  http::ReplyStream& stream() { return stream_; }

  // The request's outcome once the call is over. A call that failed is
  // abandoned: before any byte went out the page gets no reply, as when the
  // service never answered; after, the page's reply stops short of its end
  // (its length or its last chunk) and its connection closes, so a page never
  // takes a cut answer for a whole one.
  http::Outcome finish(const Result<void>& call, std::source_location where = std::source_location::current());

 private:
  Result<void> head(const http::HttpReply& reply);
  Result<void> body(std::string_view part);
  Result<void> start();

  http::ReplyWriter& w_;
  Form form_;
  http::ReplyStream stream_;
  std::optional<uint64_t> length_;  // the service's
  std::string leading_;             // kept until it can type the answer
  bool started_ = false;
};

// The length a reply's body has by its head: none for a chunked or
// close-delimited one; 0 for a status that has no body.
std::optional<uint64_t> announcedLength(const http::HttpReply& head);

}  // namespace zavivede::business
