#include "kit/sim/signing_service.h"

#include <nlohmann/json.hpp>

namespace zavivede::sim {
namespace {

std::string actionOf(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object() && json.contains("action") && json["action"].is_string()) return json["action"];
  return {};
}

}  // namespace

SigningServiceSim::SigningServiceSim(uint16_t port) : server_(port) {
  server_.otherwise([this](const SimRequest& request) { return answer(request); });
}

SimReply SigningServiceSim::answer(const SimRequest& request) {
  if (request.method != "POST") return SimReply::text("method not allowed", 405);
  std::string action = actionOf(request.body);
  if (request.path == "/set-certificates") return setCertificates_;
  if (request.path == "/set-certificate") return action == "clean-data" ? loginClean_ : loginFetch_;
  if (request.path == "/sign-info") return action == "set-data" ? transactionReturn_ : transactionFetch_;
  return SimReply::text("404 page not found", 404);
}

std::vector<SimRequest> SigningServiceSim::requestsTo(const std::string& path) const {
  std::vector<SimRequest> out;
  for (auto& request : server_.requests()) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

}  // namespace zavivede::sim
