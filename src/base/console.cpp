#include "base/console.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/json_text.h"

namespace zavivede::console {
namespace {

std::mutex& outputLock() {
  static std::mutex lock;
  return lock;
}

void writeAll(std::FILE* stream, std::string_view bytes) {
  std::lock_guard guard(outputLock());
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

}  // namespace

void line(std::string_view message) {
  std::string out(message);
  out.push_back('\n');
  writeAll(stdout, out);
}

void text(std::string_view message) { writeAll(stdout, message); }

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void log(std::string_view message) {
  std::string out = timestamp();
  out.append(message);
  out.push_back('\n');
  writeAll(stderr, out);
}

std::string maskSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  size_t at = 0;
  while ((at = out.find(secret, at)) != std::string::npos) {
    out.replace(at, secret.size(), kMask);
    at += kMask.size();
  }
  return out;
}

Output::~Output() {
  for (std::string& secret : secrets_) std::fill(secret.begin(), secret.end(), '\0');
}

void Output::addSecret(std::string_view secret) {
  // Masking every "a" or "12" of a line would leave nothing to read, and so
  // short a text guards nothing: real sessions, PINs and keys are longer.
  if (secret.size() < kShortestMaskedSecret) return;
  std::lock_guard guard(lock_);
  secrets_.emplace_back(secret);
  // A logged JSON body shows its strings as the agent writes JSON, with
  // escapes a reader of the line decodes back into the secret.
  std::string written;
  appendJsonString(written, secret);
  std::string_view escaped = std::string_view(written).substr(1, written.size() - 2);
  if (escaped != secret) secrets_.emplace_back(escaped);
  std::fill(written.begin(), written.end(), '\0');
}

std::string Output::mask(std::string_view text) const {
  std::lock_guard guard(lock_);
  if (secrets_.empty()) return std::string(text);
  std::vector<std::string_view> secrets(secrets_.begin(), secrets_.end());
  // A secret inside a longer one must not leave the rest of the longer one.
  std::sort(secrets.begin(), secrets.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::string out(text);
  for (std::string_view secret : secrets) out = maskSecret(out, secret);
  return out;
}

void Output::tag(std::string tag) {
  std::lock_guard guard(lock_);
  tag_ = std::move(tag);
}

std::string Output::prepared(std::string_view text, bool startsLine) const {
  std::string masked = mask(text);
  std::lock_guard guard(lock_);
  if (tag_.empty()) return masked;
  // Each line of the text gets the tag, as a text may hold many lines (the
  // names of the certificates, in one write).
  std::string out;
  out.reserve(masked.size() + tag_.size());
  bool lineStart = startsLine;
  for (char c : masked) {
    if (lineStart) out += tag_;
    out += c;
    lineStart = c == '\n';
  }
  if (masked.empty() && startsLine) out += tag_;
  return out;
}

void Output::line(std::string_view text) const {
  std::string out = prepared(text, true);
  {
    std::lock_guard guard(lock_);
    atLineStart_ = true;
  }
  if (sink_) return sink_(Stream::line, out);
  console::line(out);
}

void Output::text(std::string_view text) const {
  bool startsLine;
  {
    std::lock_guard guard(lock_);
    startsLine = atLineStart_;
    if (!text.empty()) atLineStart_ = text.back() == '\n';
  }
  std::string out = prepared(text, startsLine && !text.empty());
  if (sink_) return sink_(Stream::text, out);
  console::text(out);
}

void Output::log(std::string_view message) const {
  std::string out = prepared(message, true);
  if (sink_) return sink_(Stream::log, out);
  console::log(out);
}

}  // namespace zavivede::console
