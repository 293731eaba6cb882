#include "signing/signing_pages.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/log_body.h"
#include "base/records.h"
#include "http/reply.h"
#include "http/request_scope.h"
#include "signing/inventory.h"
#include "signing/sign_identity.h"
#include "signing/signing_records.h"
#include "signing/signing_service.h"
#include "signing/token_login.h"

namespace zavivede::signing {
namespace {

// The session is a credential: whatever echoes it (a reply header, a body,
// an error) shows the mask in its place, as decoded and as the page wrote it.
void markSessionSecret(http::RequestScope& scope, const http::Params& p) {
  scope.addSecret(p.get("session"));
  scope.addSecret(p.raw("session"));
}

// The session is a credential: the log shows the mask in its place. The
// publication route's line is followed by one holding a single blank.
void logSetCertificates(const http::RequestScope& scope, bool blankLine) {
  scope.log(fmt::format("Set certificates using token: {}{}", console::kMask, blankLine ? "\n " : ""));
}

}  // namespace

http::Outcome listCertificatesPage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p) {
  http::RequestScope& scope = r.scope();
  markSessionSecret(scope, p);
  setCorsHeaders(w);
  std::string base = context.signingUrl(p.get("env"));
  std::string body = toJson(listCertificates(context.identityStore(), scope));
  auto reply = callSigningService(context.httpClient(), scope, base, "/set-certificates", p.get("session"), std::move(body),
                                  kPublicationReplyBound);
  if (!reply) return http::abandon(reply.error().message);
  logServiceReply(scope, *reply);
  logSetCertificates(scope, true);
  return writePicture(w);
}

http::Outcome oauthTokenPage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p) {
  http::RequestScope& scope = r.scope();
  markSessionSecret(scope, p);
  setCorsHeaders(w);
  std::string base = context.signingUrl(p.get("env"));
  std::string_view session = p.get("session");

  LoginTransaction login{"get-data", "", "", ""};
  auto fetched =
      callSigningService(context.httpClient(), scope, base, "/set-certificate", session, toJson(login), kLoginReplyBound);
  if (!fetched) return http::abandon(fetched.error().message);
  decodeLenient(fetched->body, login);
  scope.addSecret(login.Password);
  scope.log("Get a login with info");
  logServiceReply(scope, *fetched);

  if (pkcs11_login(login.Cn, login.Alias, login.Password, scope)) {
    std::string body = toJson(listCertificates(context.identityStore(), scope));
    auto published = callSigningService(context.httpClient(), scope, base, "/set-certificates", session, std::move(body),
                                        kPublicationReplyBound);
    if (!published) return http::abandon(published.error().message);
    logServiceReply(scope, *published);
    logSetCertificates(scope, false);
  } else {
    // Nothing of the fetched login goes back: only the request to drop it.
    LoginTransaction clean{"clean-data", "", "", ""};
    auto cleaned =
        callSigningService(context.httpClient(), scope, base, "/set-certificate", session, toJson(clean), kLoginReplyBound);
    if (!cleaned) return http::abandon(cleaned.error().message);
    decodeLenient(cleaned->body, clean);
    scope.log("Clean a login info, invalid password");
    logServiceReply(scope, *cleaned);
  }
  return writePicture(w);
}

http::Outcome runSyncTransactionPage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p) {
  http::RequestScope& scope = r.scope();
  markSessionSecret(scope, p);
  setCorsHeaders(w);
  std::string base = context.signingUrl(p.get("env"));
  std::string_view session = p.get("session");

  Transaction transaction;
  transaction.Id = std::string(p.get("token"));
  transaction.Action = "get-data";
  auto fetched = callSigningService(context.httpClient(), scope, base, "/sign-info", session, toJson(transaction),
                                    kTransactionReplyBound);
  if (!fetched) return http::abandon(fetched.error().message);
  decodeLenient(fetched->body, transaction);
  logServiceReply(scope, *fetched);

  std::vector<std::string> digests;
  if (transaction.Documents) {
    for (const auto& document : *transaction.Documents) digests.push_back(document.MessageDigestRaw);
  }
  const Certificate& chosen = transaction.AuthData.DefaultCertificate;
  scope.log(fmt::format("Sign With:  CN: {}, Alias: {}", boundedText(chosen.CN), boundedText(chosen.Alias)));
  auto signatures = signWithMyIdentity(context.identityStore(), chosen.CN, chosen.Alias, digests, scope);
  if (!signatures) return http::abandon(signatures.error().message);

  for (size_t i = 0; i < signatures->size(); ++i) {
    Document& document = (*transaction.Documents)[i];
    document.SignatureRaw = (*signatures)[i];
    scope.log(fmt::format("Signature RAW: {}, Status: {}", document.SignatureRaw, boundedText(document.Status)));
  }
  transaction.Action = "set-data";
  std::string body = toJson(transaction);
  scope.log(bodyForLog(body));
  auto returned =
      callSigningService(context.httpClient(), scope, base, "/sign-info", session, std::move(body), kReturnReplyBound);
  if (!returned) return http::abandon(returned.error().message);
  logServiceReply(scope, *returned);
  return writePicture(w);
}

}  // namespace zavivede::signing
