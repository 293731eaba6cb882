#pragma once

// The business routes in process: the agent's router and server over a
// context whose environment points at a simulated business system.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/codecs.h"
#include "http/client/http_client.h"
#include "runtime/context.h"
#include "kit/sim/business_system.h"
#include "kit/agent_process.h"
#include "kit/in_process_agent.h"
#include "kit/test_http.h"

namespace zavivede::testing {

inline constexpr const char* kInstance = "acme";
inline constexpr const char* kAccount = "loja-7";
inline constexpr const char* kAccountKey = "k3y-of-the-store";
inline constexpr const char* kToken = "tok-REST-5a7f";

// A 1x1 PNG.
inline const std::string kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

inline std::string basicCredential() { return "Basic " + toBase64(std::string(kInstance) + "@" + kAccount + ":" + kAccountKey); }

class BusinessPages : public ::testing::Test {
 protected:
  BusinessPages() : sim({basicCredential(), kToken}) {}

  // Variables every test starts with; a test may add entries in front (the
  // first of a name counts) or replace the list before start().
  std::vector<std::string> baseEnvironment() {
    return {"KX_SH_APP_FULL=" + sim.baseUrl(), std::string("KX_SH_APP=") + kInstance,
            std::string("KX_SH_ID=") + kAccount,     std::string("KX_SH_KEY=") + kAccountKey,
            std::string("KX_API_BEARER=") + kToken,  "TMPDIR=" + tmp.path(),
            // The maker's store, whose pages the tests that send an Origin stand for.
            "KX_ALLOWED_ORIGINS=https://loja"};
  }

  void start(std::vector<std::string> env, std::chrono::milliseconds stall = http::HttpServer::kStall) {
    context.fixedEnvironment = Environment(env);
    port = agent.start(context, stall);
  }
  void start() { start(baseEnvironment()); }
  void TearDown() override { agent.stop(); }

  // The agent's reply, or nothing when it closed the connection without one.
  std::optional<TestReply> send(const TestRequest& request) { return agent.request(request); }
  std::optional<TestReply> get(const std::string& target) { return send(TestRequest{"GET", target, {}, {}}); }
  std::optional<TestReply> post(const std::string& target, std::string body,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send(TestRequest{"POST", target, std::move(headers), std::move(body)});
  }

  static std::vector<std::string> headerNames(const sim::SimRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    return names;
  }

  TempDir tmp;
  sim::BusinessSystemSim sim;
  Context context;
  InProcessAgent agent;
  uint16_t port = 0;
};

// Captures both output streams of this process while it lives.
class CapturedOutput {
 public:
  CapturedOutput() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  ~CapturedOutput() { finish(); }
  void finish() {
    if (done_) return;
    done_ = true;
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
  }
  const std::string& out() {
    finish();
    return out_;
  }
  const std::string& err() {
    finish();
    return err_;
  }

 private:
  bool done_ = false;
  std::string out_, err_;
};

}  // namespace zavivede::testing
