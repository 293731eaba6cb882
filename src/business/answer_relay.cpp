#include "business/answer_relay.h"

#include <algorithm>
#include <charconv>

#include "http/server/reply.h"
#include "http/server/sniff.h"

namespace zavivede::business {

std::optional<uint64_t> announcedLength(const http::HttpReply& head) {
  const int status = head.status;
  if ((status >= 100 && status < 200) || status == 204 || status == 304) return 0;
  if (head.header("Transfer-Encoding")) return std::nullopt;
  auto text = head.header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return length;
}

AnswerRelay::AnswerRelay(http::ReplyWriter& w, Form form) : w_(w), form_(form) {
  stream_.head = [this](const http::HttpReply& reply) { return head(reply); };
  stream_.body = [this](std::string_view part) { return body(part); };
}

Result<void> AnswerRelay::head(const http::HttpReply& reply) {
  length_ = announcedLength(reply);
  // A text answer is typed already: the page may have its head at once.
  if (form_ == Form::Text) return start();
  return {};
}

Result<void> AnswerRelay::start() {
  started_ = true;
  if (form_ == Form::Text) {
    w_.header().set("Content-Type", "text/plain; charset=utf-8");
    w_.header().set("X-Content-Type-Options", "nosniff");
    w_.writeHeader(200);
    if (length_) w_.expectLength(*length_ + 1);
    return {};
  }
  w_.header().set("Content-Type", http::sniffContentType(leading_));
  w_.writeHeader(200);
  if (length_) w_.expectLength(*length_);
  std::string leading = std::move(leading_);
  leading_ = {};
  return w_.write(leading);
}

Result<void> AnswerRelay::body(std::string_view part) {
  if (started_) return w_.write(part);
  // Only the leading bytes type an answer; they are all that is held.
  size_t taken = std::min(part.size(), http::kSniffLength - leading_.size());
  leading_.append(part.substr(0, taken));
  if (leading_.size() < http::kSniffLength) return {};
  if (auto sent = start(); !sent) return sent;
  return w_.write(part.substr(taken));
}

http::Outcome AnswerRelay::finish(const Result<void>& call, std::source_location where) {
  if (!call) return http::abandon(call.error().message, where);
  Result<void> sent;
  if (!started_) sent = start();
  if (sent && form_ == Form::Text) sent = w_.write("\n");
  return http::written(sent, where);
}

}  // namespace zavivede::business
