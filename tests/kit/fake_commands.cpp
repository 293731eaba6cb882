/*
 * Writes shell scripts that stand in for real commands, reads back the calls they logged, and
 * swaps PATH for a while so that they are found first. A recorder and its reader share only the
 * log file named by logPath.
 */
#include "kit/fake_commands.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zavivede::testing {

std::string FakeCommands::pathEntry() const {
  const char* path = std::getenv("PATH");
  return "PATH=" + dir() + ":" + (path ? path : "/usr/bin:/bin");
}

std::string FakeCommands::script(const std::string& name, const std::string& body) {
  std::string file = dir() + "/" + name;
  writeFile(file, "#!/bin/sh\n" + body + "\n");
  if (::chmod(file.c_str(), 0755) != 0) throw std::runtime_error("chmod failed: " + file);
  return file;
}

std::string FakeCommands::logPath(const std::string& name) const { return dir() + "/" + name + ".log"; }

std::string FakeCommands::recorder(const std::string& name, int status) {
  // The arguments go in as data for '%s', so a percent sign in them is logged as it is. Called
  // with a and b, the script appends the line "a b".
  return script(name, "printf '%s\\n' \"$*\" >> '" + logPath(name) + "'\nexit " + std::to_string(status));
}

std::vector<std::string> FakeCommands::calls(const std::string& name) const {
  std::vector<std::string> lines;
  // A recorder that never ran has no log, which reads as empty and gives no calls; a call without
  // arguments still counts, as an empty line.
  std::istringstream in(readFile(logPath(name)));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ScopedPathPrefix::ScopedPathPrefix(const std::string& dir) {
  const char* path = std::getenv("PATH");
  // Kept apart from the value so that the destructor can tell an unset PATH from an empty one.
  hadPath_ = path != nullptr;
  if (path) oldPath_ = path;
  std::string value = dir + ":" + (path ? path : "/usr/bin:/bin");
  ::setenv("PATH", value.c_str(), 1);
}

ScopedPathPrefix::~ScopedPathPrefix() {
  if (hadPath_) {
    ::setenv("PATH", oldPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

}  // namespace zavivede::testing
