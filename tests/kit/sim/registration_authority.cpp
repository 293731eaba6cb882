/*
 * Plays a certificate registration service over HTTP: it names its service addresses, checks each
 * form's MAC, takes a signing request and hands out the certificate chain. A request passes
 * through answer, where overrides come first, then to pool or webservice; webservice calls
 * checkMac before any route and issue for an issuance. Orders, sessions, submissions and problems
 * share lock_, which answer holds through all of the built-in handling. Client mistakes are noted
 * as problems, some with an error reply and some while the request goes on, so a test should check
 * problems() as well as the replies.
 */
#include "kit/sim/registration_authority.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "base/codecs.h"
#include "base/handles.h"

namespace zavivede::sim {
namespace {

using ordered_json = nlohmann::ordered_json;

const std::string kSessionText = R"({"session":"_Zadoru_HMAC_Session_Request_"})";
const std::string kCookieName = "ARSESSION";

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return toHex(std::span<const uint8_t>(digest, length));
}

std::string randomHex(size_t bytes) {
  std::vector<uint8_t> random(bytes);
  RAND_bytes(random.data(), static_cast<int>(random.size()));
  return toHex(random);
}

// Also false when the suffix is longer than the text, which keeps the subtraction from wrapping.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "a+b=c%20d" pieces decoded as a form decoder does; unset on a bad escape.
std::optional<std::string> formDecode(std::string piece) {
  // Plus signs turn into spaces before the escapes are decoded, so "a+b%2Bc" gives "a b+c" and an
  // escaped plus survives.
  for (char& c : piece) {
    if (c == '+') c = ' ';
  }
  return percentDecode(piece);
}

struct Form {
  std::map<std::string, std::string> fields;
  std::vector<std::string> names;  // in the order sent
  bool valid = true;
};

// Splits at '&' and then at the first '=', so a value may contain more of them. A repeated name or
// a bad escape clears valid but parsing goes on: "a=1&a=2" keeps 2 and lists the name twice. An
// empty body gives one field with an empty name and value.
Form parseForm(const std::string& body) {
  Form form;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    size_t equals = pair.find('=');
    auto name = formDecode(pair.substr(0, equals));
    auto value = formDecode(equals == std::string::npos ? "" : pair.substr(equals + 1));
    if (!name || !value || form.fields.contains(*name)) form.valid = false;
    if (name && value) {
      form.fields[*name] = *value;
      form.names.push_back(*name);
    }
    start = end + 1;
  }
  return form;
}

// Queries of the pool: "solicitacao=<escaped code>".
std::optional<std::string> queryValue(const std::string& target, const std::string& name) {
  size_t question = target.find('?');
  if (question == std::string::npos) return std::nullopt;
  Form query = parseForm(target.substr(question + 1));
  // The query's valid flag is not consulted, so of a repeated name the last value counts.
  auto found = query.fields.find(name);
  if (found == query.fields.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> cookieValue(const SimRequest& request, const std::string& name) {
  auto header = request.header("Cookie");
  if (!header) return std::nullopt;
  std::string text = *header;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("; ", start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    // The '=' is part of the comparison, so a cookie whose name merely starts with this one does
    // not match.
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    start = end + 2;
  }
  return std::nullopt;
}

// Strips the markers wherever they occur, then line breaks and spaces, and decodes the rest as
// base64. Text that does not decode gives an empty result, which the checks on the CSR and the
// signature then refuse.
std::vector<uint8_t> unarmour(std::string text, const std::string& begin, const std::string& end) {
  std::string digits;
  for (size_t at; (at = text.find(begin)) != std::string::npos;) text.erase(at, begin.size());
  for (size_t at; (at = text.find(end)) != std::string::npos;) text.erase(at, end.size());
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') digits += c;
  }
  auto decoded = fromBase64(digits);
  if (!decoded) return {};
  return std::vector<uint8_t>(decoded->begin(), decoded->end());
}

// The term's block as the service rebuilds it from its digest.
std::vector<uint8_t> termBlock(const std::vector<uint8_t>& digest) {
  // The block is 01, a run of FF, a 00 and the digest. A 32-byte digest puts the 00 at index 222
  // and itself at 223 to 254, leaving 221 bytes of FF. With 255 bytes, it is a 256-byte RSA block
  // without its leading zero, which does not matter once it is read as a number.
  std::vector<uint8_t> block(255, 0xFF);
  block[0] = 0x01;
  block[254 - digest.size()] = 0x00;
  std::copy(digest.begin(), digest.end(), block.end() - static_cast<ptrdiff_t>(digest.size()));
  return block;
}

// signature ^ e mod n == block, with the request's public key.
bool termSignatureHolds(EVP_PKEY* key, const std::vector<uint8_t>& signature, const std::vector<uint8_t>& block) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  bool read = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  // Both numbers are taken into owners before the early return, so the first is freed even when
  // reading the second fails.
  Bignum modulus(n), exponent(e);
  if (!read) return false;
  Bignum s(BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr));
  Bignum m(BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr));
  Bignum result(BN_new());
  BignumCtx ctx(BN_CTX_new());
  // An RSA signature has to be a number below the modulus. An empty one, as unarmour gives for
  // unreadable text, is refused here too.
  if (signature.empty() || BN_cmp(s.get(), modulus.get()) >= 0) return false;
  if (BN_mod_exp(result.get(), s.get(), exponent.get(), modulus.get(), ctx.get()) != 1) return false;
  return BN_cmp(result.get(), m.get()) == 0;
}

// Gives the name only when it is the subject's single entry. The bracketed texts stand in for it
// otherwise; they differ from an order's code, so issue refuses them and the problem says why.
std::string subjectCommonName(X509_REQ* request) {
  X509_NAME* name = X509_REQ_get_subject_name(request);
  if (X509_NAME_entry_count(name) != 1) return "(not a single entry)";
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return "(no common name)";
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

}  // namespace

SimReply registrationError(int code, const std::string& message) {
  // Code 5 with message "x" becomes {"mensagem":{"erro":{"codigo":5,"mensagem":"x"}}}: the error
  // is told in the body.
  ordered_json body = {{"mensagem", {{"erro", {{"codigo", code}, {"mensagem", message}}}}}};
  return SimReply::json(body.dump());
}

RegistrationAuthoritySim::RegistrationAuthoritySim(std::string appId, std::string appKey)
    : appId_(std::move(appId)), appKey_(std::move(appKey)) {
  server_.otherwise([this](const SimRequest& request) { return answer(request); });
}

void RegistrationAuthoritySim::addOrder(const std::string& code, RegistrationOrder order) {
  std::lock_guard guard(lock_);
  // Adding a code again replaces the order along with its progress and any certificate already
  // issued.
  orders_[code] = OrderState{std::move(order), 0, false, ""};
}

void RegistrationAuthoritySim::setStatus(const std::string& code, std::string status) {
  std::lock_guard guard(lock_);
  // An unknown code throws, here and in status(). Setting "2" by hand does not make a certificate:
  // retrieval stays pending until one has been issued.
  orders_.at(code).order.status = std::move(status);
}

std::string RegistrationAuthoritySim::status(const std::string& code) const {
  std::lock_guard guard(lock_);
  return orders_.at(code).order.status;
}

void RegistrationAuthoritySim::override(std::string suffix, Override handler) {
  std::lock_guard guard(lock_);
  overrides_.emplace_back(std::move(suffix), std::move(handler));
}

std::vector<Submission> RegistrationAuthoritySim::submissions() const {
  std::lock_guard guard(lock_);
  return submissions_;
}

std::vector<std::string> RegistrationAuthoritySim::problems() const {
  std::lock_guard guard(lock_);
  return problems_;
}

// Counts from the server's own record, so requests answered by an override are included.
size_t RegistrationAuthoritySim::count(const std::string& suffix) const {
  size_t n = 0;
  for (const SimRequest& request : server_.requests()) n += endsWith(request.path, suffix);
  return n;
}

// Takes no lock, since the handlers that call it run while answer holds lock_.
void RegistrationAuthoritySim::problem(std::string text) { problems_.push_back(std::move(text)); }

SimReply RegistrationAuthoritySim::answer(const SimRequest& request) {
  std::vector<Override> chosen;
  {
    std::lock_guard guard(lock_);
    // Matching overrides are collected newest first, so a later one can take over from an earlier
    // one.
    for (auto it = overrides_.rbegin(); it != overrides_.rend(); ++it) {
      if (endsWith(request.path, it->first)) chosen.push_back(it->second);
    }
  }
  // Run on copies with the lock free, so an override may call setStatus() or other locking methods
  // without blocking itself. One that returns nothing passes the request on to the next, and
  // finally to the built-in handling.
  for (const Override& handler : chosen) {
    if (auto reply = handler(request)) return *reply;
  }
  std::lock_guard guard(lock_);
  if (request.method == "GET" && request.path == "/pool/busca-urls") return pool(request);
  // Both prefixes lead to the same orders and sessions. "/ar2/webservice/emitir-certificado" is
  // handled as "/webservice/emitir-certificado", so a session opened under one prefix also holds
  // under the other.
  for (int which : {1, 2}) {
    std::string prefix = "/ar" + std::to_string(which);
    if (request.method == "POST" && request.path.rfind(prefix + "/webservice/", 0) == 0) {
      return webservice(request, request.path.substr(prefix.size()));
    }
  }
  problem("unexpected request " + request.method + " " + request.target);
  SimReply notFound = SimReply::text("not found", 404);
  return notFound;
}

SimReply RegistrationAuthoritySim::pool(const SimRequest& request) {
  if (request.header("Cookie")) problem("the pool lookup carried cookies");
  auto code = queryValue(request.target, "solicitacao");
  // An unknown code gets an error status in the JSON and is not noted as a problem.
  if (!code || !orders_.contains(*code)) return SimReply::json(R"({"status":"error","data":null})");
  ordered_json body = {{"status", "success"}, {"data", {{"urls", {arUrl(1), arUrl(2)}}}}};
  return SimReply::json(body.dump());
}

// Returns an empty text when the MAC holds, otherwise the reason. The presence of nonce1 picks the
// scheme: with it, the key comes from that nonce and the order's password; without it, from an
// open session. sessionCookie is set only in the second case, which is how webservice knows it is
// in a session.
std::string RegistrationAuthoritySim::checkMac(const std::map<std::string, std::string>& form,
                                               const SimRequest& request, const std::string& route,
                                               OrderState& state, std::string* sessionCookie) {
  const std::string& mensagem = form.at("mensagem");
  auto hmac = form.find("hmac");
  if (hmac == form.end()) return "no hmac";
  auto nonce1 = form.find("nonce1");
  if (nonce1 != form.end()) {
    // A cookie is accepted alongside nonce1 only when the request opens a session.
    if (request.header("Cookie") && mensagem != kSessionText) problem("cookies sent outside a session");
    // The key is the hash's hex text, not its raw bytes, and the message is appended to that text
    // before hashing again.
    std::string key = sha256Hex(nonce1->second + state.order.password);
    if (sha256Hex(key + mensagem) != hmac->second) return "outside-session MAC does not hold";
    return "";
  }
  auto cookie = cookieValue(request, kCookieName);
  if (!cookie) return "in-session request without the session cookie";
  auto session = sessions_.find(*cookie);
  if (session == sessions_.end()) return "unknown session cookie";
  Session& open = session->second;
  // A session is tied to the order and route it was opened for; any other use is refused before
  // its counter moves.
  if (open.code != form.at("solicitacao") || open.path != route) return "session opened for another request";
  // Raised before the MAC is checked, so a failed attempt uses up the session's one request too.
  // The first request is keyed with "1". A second is keyed with "2" and noted as a problem, but is
  // not refused for that alone.
  ++open.counter;
  if (open.counter != 1) problem("session used for more than one request");
  std::string key = sha256Hex(open.nonce1 + state.order.password + std::to_string(open.counter) + open.nonce2);
  if (sha256Hex(key + mensagem) != hmac->second) return "in-session MAC does not hold";
  *sessionCookie = *cookie;
  return "";
}

SimReply RegistrationAuthoritySim::webservice(const SimRequest& request, const std::string& route) {
  // A missing header compares as different, so it is noted just like a wrong one.
  if (request.header("Content-Type") != "application/x-www-form-urlencoded") problem("form without its content type");
  if (request.header("Accept") != "application/json") problem("request without Accept: application/json");
  Form form = parseForm(request.body);
  if (!form.valid) problem("malformed form: " + request.body);
  // Names are compared in the order sent; the map in fields is sorted anyway and could not show
  // this.
  if (!std::is_sorted(form.names.begin(), form.names.end())) problem("form names not in byte order");
  if (!form.fields.contains("mensagem") || !form.fields.contains("solicitacao")) {
    problem("form without mensagem or solicitacao");
    return registrationError(5, "Requisição inválida (HMAC)");
  }
  const std::string code = form.fields.at("solicitacao");
  auto found = orders_.find(code);
  // Has to come before the MAC check, which needs the order's password.
  if (found == orders_.end()) return registrationError(403, "Usuário e/ou Senha incorretos.[3]");
  OrderState& state = found->second;
  const std::string& mensagem = form.fields.at("mensagem");

  std::string cookie;
  if (std::string wrong = checkMac(form.fields, request, route, state, &cookie); !wrong.empty()) {
    problem(wrong + " (" + route + ")");
    return registrationError(5, "Requisição inválida (HMAC)");
  }

  if (mensagem == kSessionText) {
    if (!form.fields.contains("nonce1")) problem("session opened without nonce1");
    // The random value becomes the cookie and the key into sessions_. The route is stored with it,
    // so the client must open the session on the very route it will use next. The counter starts
    // at 0 because checkMac adds one before deriving the key.
    std::string value = randomHex(16);
    Session session{code, route, form.fields.at("nonce1"), std::to_string(++sequence_) + randomHex(4), 0};
    sessions_[value] = session;
    SimReply reply = SimReply::json(ordered_json{{"nonce2", session.nonce2}}.dump());
    reply.headers.emplace_back("Set-Cookie", kCookieName + "=" + value + "; Path=/; HttpOnly");
    return reply;
  }

  const bool inSession = !cookie.empty();
  // Validation and retrieval both carry just the order's code, and the text has to match this JSON
  // byte for byte.
  const std::string expectedMessage = ordered_json{{"mensagem", code}}.dump();
  if (route == "/webservice/valida-dados-emissao") {
    if (inSession) problem("validation sent inside a session");
    if (mensagem != expectedMessage) problem("validation message is " + mensagem);
    RegistrationOrder& order = state.order;
    // Each validation poll moves a submitted order along. With pollsLeft at 2, two polls answer
    // "1" and the third answers "2". A status of "1" set by the test without a submission stays as
    // it is.
    if (state.submitted && order.status == "1") {
      if (state.pollsLeft > 0) {
        --state.pollsLeft;
      } else {
        order.status = "2";
      }
    }
    ordered_json emissao = {{"status", order.status}};
    // The term's hash is left out when the order has none, and issue then skips the check of its
    // signature.
    if (order.digitalTermHash) emissao["digitalterm_hash"] = *order.digitalTermHash;
    emissao["obs"] = "simulated";
    ordered_json certificado = ordered_json::object();
    if (order.midia) certificado["midia"] = *order.midia;
    return SimReply::json(ordered_json{{"mensagem", {{"emissao", emissao}, {"certificado", certificado}}}}.dump());
  }
  if (route == "/webservice/emitir-certificado") {
    // Unlike the remarks on the other routes, this one is refused outright.
    if (!inSession) {
      problem("issuance request outside a session");
      return registrationError(5, "Requisição inválida (HMAC)");
    }
    if (form.fields.contains("nonce1")) problem("nonce1 sent inside the session");
    // Status "0" is the one that awaits a CSR, so a second issuance is turned down once the first
    // has moved the order on.
    if (state.order.status != "0") return registrationError(10, "Solicitação não aguarda CSR");
    return issue(form.fields, state);
  }
  if (route == "/webservice/recuperar-certificado") {
    if (inSession) problem("retrieval sent inside a session");
    if (mensagem != expectedMessage) problem("retrieval message is " + mensagem);
    // Both are needed: the chain is stored at issuance but withheld until the status is "2".
    // Anything else is reported as pending, not as an error.
    if (state.order.status != "2" || state.p7b.empty()) {
      return SimReply::json(R"({"mensagem":{"status":"pendente"}})");
    }
    return SimReply::json(ordered_json{{"mensagem", {{"status", "sucesso"}, {"data", state.p7b}}}}.dump());
  }
  problem("unknown route " + route);
  return SimReply::text("not found", 404);
}

// Checks the request in stages. Differences in the descriptive members are only noted; a bad
// token, CSR or term signature ends it with an error, leaving the order unchanged. Nothing is
// stored before the last check has passed.
SimReply RegistrationAuthoritySim::issue(const std::map<std::string, std::string>& form, OrderState& state) {
  const std::string& code = form.at("solicitacao");
  // Parsing without exceptions gives a value that is not an object when the text is malformed, so
  // the next test covers that as well as arrays and plain values.
  ordered_json request = ordered_json::parse(form.at("mensagem"), nullptr, false);
  if (!request.is_object()) {
    problem("issuance request is not JSON");
    return registrationError(11, "Requisição de emissão inválida");
  }
  std::vector<std::string> keys;
  for (auto it = request.begin(); it != request.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expectedKeys{"tipo",   "token", "computador", "sistema_operacional", "versao",
                                              "csr",    "digitalterm_signature", "interfaces", "app"};
  // The ordered JSON type keeps members as sent, so this catches a wrong order as well as missing
  // or extra members.
  if (keys != expectedKeys) problem("issuance request members out of order: " + request.dump());
  // A member that is absent reads as "(missing)", which then shows up in the problem's text.
  auto text = [&](const char* key) { return request.value(key, std::string("(missing)")); };
  if (text("tipo") != "PKCS7" || text("token") != "AWS Lambda A1" || text("computador") != "AWS Lambda") {
    problem("issuance request's fixed texts differ: " + request.dump());
  }
  std::string system = text("sistema_operacional");
  // The prefix takes 21 characters, so exactly two more must follow it.
  if (system.size() != 23 || system.rfind("AWS Lambda / Linux / ", 0) != 0) problem("sistema_operacional: " + system);
  if (text("versao").size() != 7) problem("versao: " + text("versao"));
  // Indexing adds a null for an absent member, so a missing "interfaces" is noted here, and a
  // missing "app" fails the object test below.
  if (request["interfaces"] != ordered_json::parse(R"([{"nome":"lo","ip":"127.0.0.1","mac":"lo"}])")) {
    problem("interfaces: " + request["interfaces"].dump());
  }
  const std::string csr = text("csr");
  const std::string signature = text("digitalterm_signature");

  const ordered_json& app = request["app"];
  if (!app.is_object()) {
    problem("no application token");
    return registrationError(14, "Token da aplicação inválido");
  }
  std::string nonce = app.value("nonce", "");
  // The token hashes four texts in a row: the application's id, the hash of its key, the hash of
  // the CSR text as sent, armour included, and the nonce. A token therefore fits one CSR only.
  std::string expectedToken = sha256Hex(app.value("appid", "") + sha256Hex(appKey_) + sha256Hex(csr) + nonce);
  if (app.value("appid", "") != appId_ || app.value("token", "") != expectedToken || nonce.size() < 5) {
    problem("application token does not hold: " + app.dump());
    return registrationError(14, "Token da aplicação inválido");
  }

  std::vector<uint8_t> der = unarmour(csr, "-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----");
  const unsigned char* cursor = der.data();
  X509Req parsed(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size())));
  EVP_PKEY* key = parsed ? X509_REQ_get0_pubkey(parsed.get()) : nullptr;
  // The self-signature shows that the sender holds the private key belonging to the public key in
  // the request.
  if (!parsed || !key || X509_REQ_verify(parsed.get(), key) != 1) {
    problem("CSR unreadable or its self-signature does not hold");
    return registrationError(12, "CSR inválido");
  }
  // Version 1 of a certificate request is encoded as 0.
  if (X509_REQ_get_version(parsed.get()) != 0) problem("CSR version is not 0");
  std::string cn = subjectCommonName(parsed.get());
  if (cn != code) {
    problem("CSR common name is " + cn);
    return registrationError(12, "CSR inválido");
  }
  if (state.order.digitalTermHash) {
    // The term is checked with the key from the CSR, so both signatures have to come from the same
    // private key. A stored hash that is not valid hex fails here too.
    auto digest = fromHex(*state.order.digitalTermHash);
    std::vector<uint8_t> sig = unarmour(signature, "-----BEGIN PKCS1-----", "-----END PKCS1-----");
    if (!digest || !termSignatureHolds(key, sig, termBlock(*digest))) {
      problem("term signature does not hold against the CSR's key");
      return registrationError(13, "Assinatura do termo inválida");
    }
  }

  Der holder = ca_.issue(key, cn);
  state.p7b = writeP7b(ca_.chainFor(holder), p7Encoding_);
  // An order that stays awaiting its CSR keeps its status and can take another issuance, whose
  // certificate replaces this one. Its chain is handed out only once the test sets the status to
  // "2".
  if (!state.order.staysAwaitingCsr) {
    state.submitted = true;
    state.order.status = "1";
    state.pollsLeft = state.order.workingPolls;
  }
  // Reached only by accepted requests, so refused ones leave a problem but no submission.
  submissions_.push_back(Submission{code, csr, signature, form.at("mensagem"), holder});
  return SimReply::json(R"({"mensagem":{"sucesso":"Requisição de emissão recebida"}})");
}

}  // namespace zavivede::sim
