#include "issuance/registration_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/codecs.h"
#include "base/text.h"
#include "issuance/authority_answers.h"
#include "issuance/key_material.h"
#include "issuance/pseudo_random.h"
#include "issuance/bytes.h"

namespace zavivede::issuance {
namespace {

bool isCookieValueByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

// "name=value" for the Cookie header; a value with a blank or a comma is
// quoted, as the values may hold them but the header must keep them apart.
std::string cookiePair(const Cookie& cookie) {
  bool quote = cookie.value.find_first_of(" ,") != std::string::npos;
  return cookie.name + "=" + (quote ? "\"" + cookie.value + "\"" : cookie.value);
}

// The cookie names only: values are session credentials.
std::string showCookieNames(const std::vector<Cookie>& cookies) {
  std::string out = "[";
  for (size_t i = 0; i < cookies.size(); ++i) {
    if (i) out += ' ';
    out += cookies[i].name;
  }
  return out + "]";
}

// What a request can be made for: an absolute http or https URL with a host
// and without blanks or control bytes.
std::optional<std::string> urlProblem(std::string_view url) {
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() >= scheme.size() && equalsIgnoringCase(url.substr(0, scheme.size()), scheme)) {
      rest = url.substr(scheme.size());
    }
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
    return "not an absolute http or https URL";
  }
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return "invalid character in URL";
  }
  return std::nullopt;
}

}  // namespace

std::optional<Cookie> parseSetCookie(std::string_view line) {
  std::vector<std::string_view> parts = split(trim(line), ';');
  std::string_view pair = trim(parts.front());
  size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view name = pair.substr(0, equals);
  std::string_view value = pair.substr(equals + 1);
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return std::nullopt;
  if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (!std::all_of(value.begin(), value.end(), isCookieValueByte)) return std::nullopt;
  Cookie cookie{std::string(name), std::string(value), {}};
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view attribute = trim(parts[i]);
    if (!attribute.empty()) cookie.attributes.emplace_back(attribute);
  }
  return cookie;
}

std::vector<Cookie> readCookies(const http::HttpReply& reply) {
  std::vector<Cookie> cookies;
  for (std::string_view line : reply.headerValues("Set-Cookie")) {
    if (auto cookie = parseSetCookie(line)) cookies.push_back(std::move(*cookie));
  }
  return cookies;
}

std::string cookieHeader(const std::vector<Cookie>& cookies) {
  std::string header;
  for (const Cookie& cookie : cookies) {
    if (!header.empty()) header += "; ";
    header += cookiePair(cookie);
  }
  return header;
}

std::string encodeForm(const FormFields& fields) {
  std::string out;
  for (const auto& [name, values] : fields) {
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += formEncode(name);
      out += '=';
      out += formEncode(value);
    }
  }
  return out;
}

std::string requestMac(std::string_view nonce1, std::string_view password, std::optional<MacSessionKey> session,
                       std::string_view mensagem) {
  Secret material(nonce1);
  material += password;
  if (session) {
    material += std::to_string(session->counter);
    material += session->nonce2;
  }
  Secret keyed(sha256Hex(material.view()));
  keyed += mensagem;
  return sha256Hex(keyed.view());
}

void RegistrationService::trace(std::string_view line) const {
  if (input_.Debug) scope_.line(line);
}

Result<std::string> RegistrationService::LocalizarAR(std::string_view baseUrl) {
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::string(baseUrl) + "/pool/busca-urls?solicitacao=" + formEncode(input_.Username);
  request.scope = &scope_;
  request.replyLimit = kReplyBound;
  auto reply = client_.send(request);
  if (!reply) return fail("HTTP Request Error: ", reply.error());

  auto chosen = readServerList(reply->body, [] {
    reseedPseudoRandom(nowNanoseconds());
    return static_cast<size_t>(pseudoRandomBelow(2));
  });
  if (!chosen) return std::unexpected(chosen.error());
  urlAr = std::move(*chosen);
  return urlAr;
}

std::string RegistrationService::getNonce1(bool forceNew) {
  if (forceNew || nonce1.empty()) nonce1 = makeNonce();
  return nonce1;
}

std::string RegistrationService::hmacCalc(std::string_view mensagem) const {
  std::optional<MacSessionKey> session;
  if (useSession && sessionStarted) session = MacSessionKey{sessionCounter, nonce2};
  return requestMac(nonce1, input_.Password.view(), session, mensagem);
}

Result<std::string> RegistrationService::send(std::string_view urlReq, const FormFields& params, bool includeCookies,
                                              uint64_t replyBound) {
  if (auto problem = urlProblem(urlReq)) {
    return fail(ErrorKind::input, fmt::format("HTTP Client Error: parse \"{}\": {}", urlReq, *problem));
  }
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::string(urlReq);
  request.body = encodeForm(params);
  request.replyLimit = replyBound;
  request.freshConnection = true;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.scope = &scope_;
  if (includeCookies) {
    trace("REQUEST COOKIES: " + showCookieNames(cookies));
    if (std::string header = cookieHeader(cookies); !header.empty()) request.headers.push_back({"Cookie", header});
  }
  auto reply = client_.send(request);
  if (!reply) return fail("HTTP Request Error: ", reply.error());
  cookies = readCookies(*reply);
  return std::move(reply->body);
}

Result<void> RegistrationService::startSession(std::string_view urlReq) {
  useSession = true;
  sessionStarted = false;
  sessionCounter = -1;
  getNonce1(true);
  FormFields fields{{"mensagem", {std::string(kSessionMessage)}},
                    {"nonce1", {nonce1}},
                    {"solicitacao", {input_.Username}},
                    {"hmac", {hmacCalc(kSessionMessage)}}};
  auto body = send(urlAr + std::string(urlReq), fields, false, kReplyBound);
  if (!body) return std::unexpected(body.error());
  auto received = readSessionAnswer(*body);
  if (!received) return std::unexpected(received.error());
  nonce2 = std::move(*received);
  sessionStarted = true;
  sessionCounter = 0;
  return {};
}

Result<std::string> RegistrationService::hmacSend(std::string_view urlReq, std::string_view mensagem,
                                                  MacSession session) {
  // A session serves the one request it was opened for: each request asks
  // for its own.
  useSession = session == MacSession::Inside;
  sessionStarted = false;
  if (urlAr.empty()) {
    auto found = LocalizarAR(input_.BaseUrl);
    if (!found) return fail("HTTP Request Error: ", found.error());
  }
  const uint64_t bound = urlReq == kRetrievePath ? kChainReplyBound : kReplyBound;
  FormFields fields{{"mensagem", {std::string(mensagem)}}, {"solicitacao", {input_.Username}}};
  if (useSession) {
    if (auto opened = startSession(urlReq); !opened) return std::unexpected(opened.error());
    ++sessionCounter;
    fields["hmac"] = {hmacCalc(mensagem)};
    return send(urlAr + std::string(urlReq), fields, true, bound);
  }
  fields["nonce1"] = {getNonce1(true)};
  fields["hmac"] = {hmacCalc(mensagem)};
  return send(urlAr + std::string(urlReq), fields, false, bound);
}

}  // namespace zavivede::issuance
