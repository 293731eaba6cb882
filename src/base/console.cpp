#include "base/console.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/text.h"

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
  std::string out;
  out.reserve(message.size() + 1);
  appendEscapedControls(out, message);
  out.push_back('\n');
  writeAll(stdout, out);
}

void text(std::string_view message) { writeAll(stdout, escapeControls(message)); }

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void log(std::string_view message) {
  std::string out = timestamp();
  appendEscapedControls(out, message);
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

std::string Output::prepared(std::span<const std::string_view> lines, bool startsLine) const {
  std::vector<std::string> masked;
  masked.reserve(lines.size());
  for (std::string_view line : lines) masked.push_back(mask(line));
  std::lock_guard guard(lock_);
  std::string out;
  for (size_t i = 0; i < masked.size(); ++i) {
    if (i > 0) out.push_back('\n');
    // Each line gets the tag, so that every line says whose it is.
    if (i > 0 || startsLine) out += tag_;
    appendEscapedControls(out, masked[i]);
  }
  return out;
}

void Output::line(std::string_view text) const { lines({text}); }

void Output::lines(std::initializer_list<std::string_view> texts) const {
  std::string out = prepared(std::span(texts.begin(), texts.size()), true);
  {
    std::lock_guard guard(lock_);
    atLineStart_ = true;
  }
  if (sink_) return sink_(Stream::line, out);
  out.push_back('\n');
  writeAll(stdout, out);
}

void Output::lines(std::span<const std::string> texts) const {
  if (texts.empty()) return;
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::string out = prepared(views, true);
  {
    std::lock_guard guard(lock_);
    atLineStart_ = true;
  }
  if (sink_) return sink_(Stream::line, out);
  out.push_back('\n');
  writeAll(stdout, out);
}

void Output::text(std::string_view text) const {
  if (text.empty()) return;
  bool startsLine;
  {
    std::lock_guard guard(lock_);
    startsLine = atLineStart_;
    // Its line feeds are escaped: a text never ends a line.
    atLineStart_ = false;
  }
  std::string_view only[] = {text};
  std::string out = prepared(only, startsLine);
  if (sink_) return sink_(Stream::text, out);
  writeAll(stdout, out);
}

void Output::log(std::string_view message) const { log({message}); }

void Output::log(std::initializer_list<std::string_view> lines) const {
  std::string body = prepared(std::span(lines.begin(), lines.size()), true);
  if (sink_) return sink_(Stream::log, body);
  std::string out = timestamp();
  out += body;
  out.push_back('\n');
  writeAll(stderr, out);
}

}  // namespace zavivede::console
