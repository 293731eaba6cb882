#pragma once

// Reading Desktop Entry files back as a desktop session does, and
// desktop-file-validate's verdict on them.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"

namespace zavivede::testing {

// A value of type string read back: its escapes undone.
inline std::string unescapeString(const std::string& value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      default: throw std::runtime_error("unknown escape in " + value);
    }
  }
  return text;
}

// Reads an Exec value back as a desktop session does: first the escapes of
// the type string, then the arguments, quoted or not, then "%%".
inline std::vector<std::string> parseExec(const std::string& value) {
  std::string text = unescapeString(value);
  std::vector<std::string> args;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i == text.size()) throw std::runtime_error("unclosed quote in " + value);
        if (text[i] == '"') break;
        if (text[i] == '\\') {
          if (++i == text.size() || std::string_view("\"`$\\").find(text[i]) == std::string_view::npos) {
            throw std::runtime_error("bad escape inside quotes in " + value);
          }
        }
        arg += text[i];
      }
      ++i;
    } else {
      while (i < text.size() && text[i] != ' ') arg += text[i++];
    }
    std::string plain;
    for (size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] == '%') {
        if (k + 1 < arg.size() && arg[k + 1] == '%') {
          plain += '%';
          ++k;
          continue;
        }
        throw std::runtime_error("field code in " + value);
      }
      plain += arg[k];
    }
    args.push_back(plain);
  }
  return args;
}

// The raw value of a key, as written.
inline std::string keyValue(const std::string& entry, const std::string& key) {
  size_t at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 2;
  return entry.substr(at, entry.find('\n', at) - at);
}

inline std::string execValue(const std::string& entry) { return keyValue(entry, "Exec"); }

// desktop-file-validate's verdict: empty when the file is valid and draws no
// remark (its remarks come on standard output).
inline std::string validate(const std::string& file) {
  auto outcome = platform::runCommand("/usr/bin/desktop-file-validate", {file}, platform::Capture::output);
  if (!outcome.ok()) return outcome.error->message + ": " + outcome.output;
  return outcome.output;
}

}  // namespace zavivede::testing
