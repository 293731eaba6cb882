#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client/http_client.h"
#include "http/request_scope.h"
#include "issuance/issuance_records.h"

// The registration protocol, spoken for one issuance step: the pool lookup
// and the choice of server, the form POST with its cookies, the request MAC
// with its nonces, and the MAC session. Nothing of it outlives the step: the
// service is met afresh, pool lookup included, by every step.
namespace zavivede::issuance {

// The most a reply of the service may hold before its call fails. The
// pool's list of servers and the validation, session and submission answers
// are a few hundred bytes of JSON; a retrieval carries the issued chain, some
// 10 KB of PEM. Both bounds leave a margin of a hundred times and more. The
// issuance's base URL is the page's choice, so they are all that stands
// between a hostile page and the agent's memory.
inline constexpr uint64_t kReplyBound = 1 << 20;
inline constexpr uint64_t kChainReplyBound = 4 << 20;

inline constexpr std::string_view kValidatePath = "/webservice/valida-dados-emissao";
inline constexpr std::string_view kIssuePath = "/webservice/emitir-certificado";
inline constexpr std::string_view kRetrievePath = "/webservice/recuperar-certificado";
inline constexpr std::string_view kSessionMessage = R"({"session":"_Zadoru_HMAC_Session_Request_"})";

// A cookie of a reply's Set-Cookie line.
struct Cookie {
  std::string name;
  std::string value;
  std::vector<std::string> attributes;  // "Path=/", "HttpOnly", ... as received
};

// The cookies of a Set-Cookie value; unset when the line is not a valid cookie.
std::optional<Cookie> parseSetCookie(std::string_view line);
// The valid cookies of a reply's Set-Cookie lines, in order; those kept for
// the next request of the step.
std::vector<Cookie> readCookies(const http::HttpReply& reply);
// The Cookie value that sends them back: "name=value" pairs joined by "; ".
std::string cookieHeader(const std::vector<Cookie>& cookies);

// Form fields by name; names are written in ascending byte order.
using FormFields = std::map<std::string, std::vector<std::string>>;

// "name=value" pairs form-encoded (formEncode) and joined by "&", names in
// ascending byte order.
std::string encodeForm(const FormFields& fields);

// The request MAC. Its key material is nonce1 and the password, followed
// inside an open session by the session's counter in decimal and nonce2; the
// MAC is the SHA-256 of the key material's hex SHA-256 followed by the
// message, in 64 lowercase hex digits. A plain digest over a concatenation,
// as the service computes it, not RFC 2104's HMAC.
struct MacSessionKey {
  int64_t counter = 0;
  std::string_view nonce2;
};
std::string requestMac(std::string_view nonce1, std::string_view password, std::optional<MacSessionKey> session,
                       std::string_view mensagem);

// How hmacSend protects its request: on its own, with a fresh nonce1
// (Outside), or inside a MAC session opened for it on the same path, with the
// session's nonce2, counter and cookies (Inside). A session serves the one
// request it is opened for.
enum class MacSession { Outside, Inside };

// The registration authority as one issuance step sees it: its pool service
// and the registration server chosen from it, the session state of the
// protocol, the headers and the connection policy of each kind of call and
// each call's reply bound, all for the request the step runs for (its calls
// are cut off once the step's work must stop).
//
// The request code, the password, the pool's URL and Debug are those of the
// step's input, read at each call: the caller fills them after the service is
// made, and the step upper-cases the code before its first request.
class RegistrationService {
 public:
  RegistrationService(http::HttpClient& client, http::RequestScope& scope, const IssueInput& input)
      : client_(client), scope_(scope), input_(input) {}
  RegistrationService(const RegistrationService&) = delete;
  RegistrationService& operator=(const RegistrationService&) = delete;

  // GET <baseUrl>/pool/busca-urls?solicitacao=<request code>: the servers
  // that can take the request, one of the first two drawn and kept for the
  // requests that follow. Shares the agent's connections.
  Result<std::string> LocalizarAR(std::string_view baseUrl);

  // A MAC-protected form POST of the message to the chosen server's path
  // (looked up first while there is none), its reply's body read whole up
  // to the call's bound: the chain's for a retrieval, kReplyBound otherwise.
  Result<std::string> hmacSend(std::string_view urlReq, std::string_view mensagem, MacSession session);

 private:
  std::string getNonce1(bool forceNew);
  std::string hmacCalc(std::string_view mensagem) const;
  // Every form request goes out on a connection of its own, as the service
  // is used to: a kept connection that the service drops just as a request
  // goes out would fail the step, since a request is never sent twice.
  Result<std::string> send(std::string_view urlReq, const FormFields& params, bool includeCookies,
                           uint64_t replyBound);
  Result<void> startSession(std::string_view urlReq);
  void trace(std::string_view line) const;

  http::HttpClient& client_;
  http::RequestScope& scope_;
  const IssueInput& input_;
  std::vector<Cookie> cookies;  // those of the last reply
  std::string nonce1;
  std::string nonce2;  // the open session's
  bool useSession = false;
  bool sessionStarted = false;
  int64_t sessionCounter = 0;  // requests sent in the open session; -1 while it opens
  std::string urlAr;           // the registration server, once looked up
};

}  // namespace zavivede::issuance
