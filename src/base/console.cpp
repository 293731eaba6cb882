#include "base/console.h"

#include "base/text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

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

// Finds the end (one past the closing quote) of the JSON string that opens at
// `open`, and its content with the simple escapes resolved. Unicode escapes are
// kept as written, which is enough to compare member names.
size_t scanString(std::string_view text, size_t open, std::string* content) {
  size_t i = open + 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') return i + 1;
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[i + 1];
      if (content) content->push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
      i += 2;
      continue;
    }
    if (content) content->push_back(c);
    ++i;
  }
  return text.size();
}

thread_local SecretScope* innermost = nullptr;

size_t skipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

}  // namespace

SecretScope::SecretScope() : outer_(innermost) { innermost = this; }

SecretScope::~SecretScope() {
  innermost = outer_;
  for (std::string& secret : secrets_) std::fill(secret.begin(), secret.end(), '\0');
}

void addSecret(std::string_view secret) {
  if (innermost && !secret.empty()) innermost->secrets_.emplace_back(secret);
}

std::string maskSecrets(std::string_view text) {
  if (!innermost) return std::string(text);
  std::vector<std::string_view> secrets;
  for (const SecretScope* scope = innermost; scope; scope = scope->outer_) {
    secrets.insert(secrets.end(), scope->secrets_.begin(), scope->secrets_.end());
  }
  // A secret inside a longer one must not leave the rest of the longer one.
  std::sort(secrets.begin(), secrets.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::string out(text);
  for (std::string_view secret : secrets) out = maskSecret(out, secret);
  return out;
}

void line(std::string_view message) {
  std::string out = maskSecrets(message);
  out.push_back('\n');
  writeAll(stdout, out);
}

void text(std::string_view message) { writeAll(stdout, maskSecrets(message)); }

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void log(std::string_view message) {
  std::string out = timestamp();
  out.append(maskSecrets(message));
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

std::string maskJsonMember(std::string_view text, std::string_view key) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    std::string name;
    size_t end = scanString(text, i, &name);
    out.append(text.substr(i, end - i));
    i = end;
    size_t colon = skipBlanks(text, i);
    if (colon >= text.size() || text[colon] != ':' || !equalsIgnoringCase(name, key)) continue;
    size_t value = skipBlanks(text, colon + 1);
    out.append(text.substr(i, value - i));
    if (value >= text.size()) {
      i = value;
      continue;
    }
    size_t valueEnd = value;
    if (text[value] == '"') {
      valueEnd = scanString(text, value, nullptr);
    } else if (text[value] != '{' && text[value] != '[') {
      while (valueEnd < text.size() && text[valueEnd] != ',' && text[valueEnd] != '}' && text[valueEnd] != ']' &&
             text[valueEnd] != '\n' && text[valueEnd] != ' ')
        ++valueEnd;
    }
    if (valueEnd > value) {
      out.append("\"").append(kMask).append("\"");
    }
    i = valueEnd;
  }
  return out;
}

}  // namespace zavivede::console
