#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A plain blocking HTTP/1.1 client for the tests, and a raw socket exchange
// for requests no client library would send.
namespace zavivede::testing {

struct TestReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request on a fresh connection. Throws std::runtime_error when the
// connection fails or closes without a whole reply.
TestReply httpRequest(uint16_t port, const TestRequest& request);
TestReply httpGet(uint16_t port, const std::string& target);

// A keep-alive connection: several requests, one after the other.
class TestConnection {
 public:
  explicit TestConnection(uint16_t port);
  ~TestConnection();
  TestReply send(const TestRequest& request);
  // Writes the bytes as they are, and reads nothing.
  void sendRaw(std::string_view bytes);
  // The bytes that came back as they are, from the first on, once `wanted`
  // is among them (without it: once the server has closed the connection),
  // or what came within the guard time.
  std::string readRaw(std::optional<std::string_view> wanted = std::nullopt,
                      std::chrono::milliseconds guard = std::chrono::seconds(30));
  // True when the server has closed the connection (reads EOF within the time).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // For what a test does to the socket itself (shut one side, reset it).
  int nativeHandle();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes the bytes as they are (as many as the server takes), then reads
// until the server closes the connection or the time runs out; returns what
// came back.
std::string rawExchange(uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The first line of a raw HTTP answer.
inline std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

}  // namespace zavivede::testing
