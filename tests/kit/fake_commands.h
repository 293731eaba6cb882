#pragma once

#include <string>
#include <vector>

#include "kit/agent_process.h"

namespace zavivede::testing {

// A folder of stand-in programs (small shell scripts) for the outside
// commands the agent runs, to be put first on PATH.
class FakeCommands {
 public:
  FakeCommands() = default;

  const std::string& dir() const { return dir_.path(); }
  // "PATH=" with this folder in front of the tests' own search path.
  std::string pathEntry() const;

  // Writes an executable script; `body` follows "#!/bin/sh". Returns its path.
  std::string script(const std::string& name, const std::string& body);
  // A stand-in that records each call as one line (its arguments joined by
  // blanks) and ends with the given status.
  std::string recorder(const std::string& name, int status = 0);
  // The calls a recorder has seen, in order.
  std::vector<std::string> calls(const std::string& name) const;
  std::string logPath(const std::string& name) const;

 private:
  TempDir dir_;
};

// Puts a folder in front of this process's PATH until the owner goes away.
class ScopedPathPrefix {
 public:
  explicit ScopedPathPrefix(const std::string& dir);
  ~ScopedPathPrefix();
  ScopedPathPrefix(const ScopedPathPrefix&) = delete;
  ScopedPathPrefix& operator=(const ScopedPathPrefix&) = delete;

 private:
  bool hadPath_ = false;
  std::string oldPath_;
};

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace zavivede::testing
