#pragma once

// Reading a Desktop Entry file back as a desktop session reads it, written
// from the Desktop Entry rules apart from the agent's writer, so that a
// mistake shared by both cannot hide. Strict: what the format does not allow
// is no entry at all, never a guess. Header only, with no test framework:
// the libFuzzer programs include it as well as the test suites.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace zavivede::testing::desktop_entry {

// A value of type string with its escapes undone: \s \n \t \r \\. Any other
// escape, or a backslash at the end, is not in the format.
inline std::optional<std::string> unescapeString(std::string_view value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      text += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      default: return std::nullopt;
    }
  }
  return text;
}

// Characters an argument may only hold inside quotes.
inline bool reserved(char c) {
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// The arguments of an Exec value, once its string escapes are undone: split
// at spaces, each quoted in whole or not at all; inside quotes a backslash
// escapes only " ` $ and \; then "%%" is one "%" and any other "%" starts a
// field code, which an entry that means a literal path must not have.
inline std::optional<std::vector<std::string>> execArguments(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (line[i] == '"') {
      for (++i;; ++i) {
        if (i == line.size()) return std::nullopt;
        char c = line[i];
        if (c == '"') break;
        if (c == '\\') {
          if (++i == line.size() || std::string_view("\"`$\\").find(line[i]) == std::string_view::npos) {
            return std::nullopt;
          }
          c = line[i];
        } else if (c == '`' || c == '$') {
          return std::nullopt;  // must be escaped inside quotes
        }
        arg += c;
      }
      ++i;
      if (i < line.size() && line[i] != ' ') return std::nullopt;  // quoted in whole only
    } else {
      for (; i < line.size() && line[i] != ' '; ++i) {
        if (reserved(line[i])) return std::nullopt;
        arg += line[i];
      }
    }
    std::string plain;
    for (size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] == '%') {
        if (k + 1 < arg.size() && arg[k + 1] == '%') {
          plain += '%';
          ++k;
          continue;
        }
        return std::nullopt;
      }
      plain += arg[k];
    }
    args.push_back(std::move(plain));
  }
  return args;
}

// The arguments of an Exec value as written in the file: its string escapes
// undone first, then split as above.
inline std::optional<std::vector<std::string>> execValueArguments(std::string_view value) {
  auto text = unescapeString(value);
  if (!text) return std::nullopt;
  return execArguments(*text);
}

struct Entry {
  std::optional<std::string> exec;
  std::optional<std::string> tryExec;
};

// The [Desktop Entry] group's Exec and TryExec, raw. Lines are split at line
// feeds; blanks around "=" are not part of the key or the value. A line of
// the entry holding a control character, a key given twice, or a line that
// is neither a group, a comment, blank nor key=value is not in the format.
inline std::optional<Entry> readEntry(std::string_view text) {
  if (!zavivede::isValidUtf8(text)) return std::nullopt;
  Entry entry;
  bool mainGroup = false;
  bool first = true;
  std::vector<std::string> keys;
  for (std::string_view line : zavivede::split(text, '\n')) {
    for (char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return std::nullopt;
      mainGroup = line == "[Desktop Entry]";
      if (first && !mainGroup) return std::nullopt;
      first = false;
      keys.clear();
      continue;
    }
    if (first) return std::nullopt;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::string_view value = line.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    for (const std::string& seen : keys) {
      if (seen == key) return std::nullopt;
    }
    keys.emplace_back(key);
    if (!mainGroup) continue;
    if (key == "Exec") entry.exec = std::string(value);
    if (key == "TryExec") entry.tryExec = std::string(value);
  }
  return entry;
}

}  // namespace zavivede::testing::desktop_entry
