#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/sim/registration_ca.h"
#include "kit/sim/sim_server.h"

// The certification authority's registration web service as the agent meets
// it, on 127.0.0.1: the pool lookup, validation, the MAC session, the
// issuance request and the retrieval. It checks what the real service checks
// (every MAC, the session's counter and cookie, the application token, the
// CSR's name and self-signature, the term signature against the CSR's key),
// answers a failed check with the service's own refusal, and issues the
// submitted CSR with its test CA.
namespace zavivede::sim {

// One request opened at a registration office.
struct RegistrationOrder {
  std::string password;
  // What validation answers while nothing else moves it: "0" awaiting the
  // CSR, "1" working, "2" issued, "8", "9"...
  std::string status = "0";
  std::optional<std::string> digitalTermHash;  // hex; absent: no member
  std::optional<std::string> midia;            // absent: no member
  // Validation calls answered "1" after the submission before the
  // certificate is issued and the status turns "2".
  int workingPolls = 1;
  // Keep awaiting a CSR after each submission (every submission is issued
  // and recorded), as the service does while it has not yet processed one.
  bool staysAwaitingCsr = false;
};

// What the service received in an issuance request that passed its checks.
struct Submission {
  std::string code;
  std::string csr;                  // as sent
  std::string digitalTermSignature;  // as sent
  std::string requestJson;          // the "mensagem" text
  Der holder;                       // the certificate issued for it
};

class RegistrationAuthoritySim {
 public:
  // The application the service knows: its id and key.
  RegistrationAuthoritySim(std::string appId, std::string appKey);

  SimServer& server() { return server_; }
  // The pool's base URL ("BaseUrl" of the agent).
  std::string poolUrl() const { return server_.baseUrl(); }
  // The two registration servers the pool lists.
  std::string arUrl(int which) const { return server_.baseUrl() + "/ar" + std::to_string(which); }

  void addOrder(const std::string& code, RegistrationOrder order);
  // Issues the submitted CSR of the order now: the status becomes "2".
  void setStatus(const std::string& code, std::string status);
  std::string status(const std::string& code) const;

  // Chain written into the P7B as DER or BER.
  void setP7Encoding(P7Encoding encoding) { p7Encoding_ = encoding; }

  // A reply to give instead of the service's own for requests to a path that
  // ends with `suffix` ("/pool/busca-urls", "/webservice/valida-dados-emissao",
  // ...): when it returns a reply, that is the answer.
  using Override = std::function<std::optional<SimReply>(const SimRequest&)>;
  void override(std::string suffix, Override handler);

  std::vector<Submission> submissions() const;
  // Every check that failed, in words, in order. Empty when the agent spoke
  // the protocol exactly.
  std::vector<std::string> problems() const;
  // Requests received on a path ending with the suffix.
  size_t count(const std::string& suffix) const;
  const TestCa& ca() const { return ca_; }

 private:
  struct Session {
    std::string code;
    std::string path;
    std::string nonce1;
    std::string nonce2;
    int64_t counter = 0;
  };
  struct OrderState {
    RegistrationOrder order;
    int pollsLeft = 0;
    bool submitted = false;
    std::string p7b;
  };

  SimReply answer(const SimRequest& request);
  SimReply pool(const SimRequest& request);
  SimReply webservice(const SimRequest& request, const std::string& route);
  // Checks the form's MAC; an empty text when it holds.
  std::string checkMac(const std::map<std::string, std::string>& form, const SimRequest& request,
                       const std::string& route, OrderState& state, std::string* sessionCookie);
  SimReply issue(const std::map<std::string, std::string>& form, OrderState& state);
  void problem(std::string text);

  std::string appId_;
  std::string appKey_;
  TestCa ca_;
  P7Encoding p7Encoding_ = P7Encoding::Ber;
  mutable std::mutex lock_;
  std::map<std::string, OrderState> orders_;
  std::map<std::string, Session> sessions_;  // by cookie value
  std::vector<std::pair<std::string, Override>> overrides_;
  std::vector<Submission> submissions_;
  std::vector<std::string> problems_;
  uint64_t sequence_ = 0;
  SimServer server_;  // last: it stops before the state it uses goes
};

// The service's refusal: {"mensagem":{"erro":{"codigo":..,"mensagem":..}}}.
SimReply registrationError(int code, const std::string& message);

}  // namespace zavivede::sim
