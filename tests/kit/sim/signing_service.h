#pragma once

#include <string>
#include <vector>

#include "kit/sim/sim_server.h"

namespace zavivede::sim {

// The remote signing service as the agent meets it: "/set-certificates",
// "/set-certificate" (get-data, clean-data) and "/sign-info" (get-data,
// set-data). Every request is recorded; each answer is what the test set.
class SigningServiceSim {
 public:
  explicit SigningServiceSim(uint16_t port = 0);

  SimServer& server() { return server_; }
  std::string baseUrl() const { return server_.baseUrl(); }

  // Answers of the service; the defaults are plain successes.
  void onSetCertificates(SimReply reply) { setCertificates_ = std::move(reply); }
  void onLoginFetch(SimReply reply) { loginFetch_ = std::move(reply); }
  void onLoginClean(SimReply reply) { loginClean_ = std::move(reply); }
  void onTransactionFetch(SimReply reply) { transactionFetch_ = std::move(reply); }
  void onTransactionReturn(SimReply reply) { transactionReturn_ = std::move(reply); }

  std::vector<SimRequest> requests() const { return server_.requests(); }
  std::vector<SimRequest> requestsTo(const std::string& path) const;

 private:
  SimReply answer(const SimRequest& request);

  SimServer server_;
  SimReply setCertificates_ = SimReply::json(R"({"status":"ok"})");
  SimReply loginFetch_ = SimReply::json(R"({"action":"get-data","cn":"","alias":"","password":""})");
  SimReply loginClean_ = SimReply::json(R"({"action":"clean-data"})");
  SimReply transactionFetch_ = SimReply::json("{}");
  SimReply transactionReturn_ = SimReply::json(R"({"status":"ok"})");
};

}  // namespace zavivede::sim
