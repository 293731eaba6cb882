#pragma once

// Reading Desktop Entry files back as a desktop session does, and
// desktop-file-validate's verdict on them.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "kit/desktop_entry_reader.h"

namespace zavivede::testing {

// The shared strict reader (kit/desktop_entry_reader.h), for tests: what
// it does not take throws, with the value, so the test fails on that line and
// says why.

// A value of type string read back: its escapes undone.
inline std::string unescapeString(const std::string& value) {
  auto text = desktop_entry::unescapeString(value);
  if (!text) throw std::runtime_error("not a string value of the format: " + value);
  return *text;
}

// Reads an Exec value back as a desktop session does: first the escapes of
// the type string, then the arguments, quoted or not, then "%%".
inline std::vector<std::string> parseExec(const std::string& value) {
  auto args = desktop_entry::execValueArguments(value);
  if (!args) throw std::runtime_error("not an Exec value of the format: " + value);
  return *args;
}

// The entry's main group read as a desktop session reads the file.
inline desktop_entry::Entry readEntry(const std::string& entry) {
  auto read = desktop_entry::readEntry(entry);
  if (!read) throw std::runtime_error("not a Desktop Entry file: " + entry);
  return *read;
}

// The raw Exec and TryExec values of the entry's main group, as written.
inline std::string execValue(const std::string& entry) {
  auto exec = readEntry(entry).exec;
  if (!exec) throw std::runtime_error("no Exec in " + entry);
  return *exec;
}

inline std::string tryExecValue(const std::string& entry) {
  auto tryExec = readEntry(entry).tryExec;
  if (!tryExec) throw std::runtime_error("no TryExec in " + entry);
  return *tryExec;
}

// desktop-file-validate's verdict: empty when the file is valid and draws no
// remark (its remarks come on standard output).
inline std::string validate(const std::string& file) {
  auto outcome = platform::runCommand("/usr/bin/desktop-file-validate", {file}, platform::Capture::output);
  if (!outcome.ok()) return outcome.error->message + ": " + outcome.output;
  return outcome.output;
}

}  // namespace zavivede::testing
