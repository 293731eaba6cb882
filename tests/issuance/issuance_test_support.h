#pragma once

// Small helpers the issuance tests share: files in a test folder and the
// openssl command line, which checks what the agent makes independently of
// the code that made it.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"

namespace zavivede::issuance_test {

// The request code, password and app key of the tests' orders.
inline const std::string kCode = "275E78568711EBBF 11222333000181";
inline const std::string kPassword = "senha-do-pedido";
inline const std::string kAppKey = "chave-app-12345";

inline void writeFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeFile(const std::string& path, std::string_view text) {
  writeFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// openssl with the arguments; the output, or the failure as the error.
inline platform::CommandOutcome openssl(const std::vector<std::string>& args) {
  return platform::runCommand("openssl", args, platform::Capture::output);
}

// openssl with the arguments and its standard error joined to its output
// (some of what openssl reports goes there).
inline platform::CommandOutcome opensslWithErrors(const std::vector<std::string>& args) {
  std::string command = "openssl";
  for (const std::string& arg : args) {
    command += " '";
    for (char c : arg) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  return platform::runCommand("sh", {"-c", command + " 2>&1"}, platform::Capture::output);
}

}  // namespace zavivede::issuance_test
