#include "signing/signing_pages.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/log_body.h"
#include "base/records.h"
#include "http/server/reply.h"
#include "http/request_scope.h"
#include "signing/inventory.h"
#include "signing/sign_identity.h"
#include "signing/signing_records.h"
#include "signing/signing_service.h"
#include "signing/token_login.h"

namespace zavivede::signing {
namespace {

// The service of the page's environment, for the request: the session is
// a credential, and whatever echoes it (a reply header, a body, an error)
// shows the mask in its place, as decoded and as the page wrote it.
SigningService serviceFor(const Context& context, http::Request& r, const http::Params& p) {
  http::RequestScope& scope = r.scope();
  scope.addSecret(p.raw("session"));
  return SigningService(context.httpClient(), context.signingUrl(p.get("env"), &scope), p.get("session"), scope);
}

// The session is a credential: the log shows the mask in its place. The
// publication route's line is followed by one holding a single blank.
void logSetCertificates(const http::RequestScope& scope, bool blankLine) {
  std::string line = fmt::format("Set certificates using token: {}", console::kMask);
  if (blankLine) {
    scope.log({line, " "});
  } else {
    scope.log(line);
  }
}

}  // namespace

http::Outcome listCertificatesPage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p) {
  http::RequestScope& scope = r.scope();
  SigningService service = serviceFor(context, r, p);
  setCorsHeaders(w);
  auto reply = service.publishCertificates(toJson(listCertificates(context.identityIndex(), scope)));
  if (!reply) return http::abandon(reply.error().message);
  service.logReply(*reply);
  logSetCertificates(scope, true);
  return writePicture(w);
}

http::Outcome oauthTokenPage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p) {
  http::RequestScope& scope = r.scope();
  SigningService service = serviceFor(context, r, p);
  setCorsHeaders(w);

  LoginTransaction login{"get-data", "", "", ""};
  auto fetched = service.exchangeLogin(toJson(login));
  if (!fetched) return http::abandon(fetched.error().message);
  readPendingLogin(*fetched, login, scope);

  if (logInIdentityToken(context.identityIndex(), login.Cn, login.Alias, login.Password.view(), scope) ||
      pkcs11_login(context.tokenLists(), login.Cn, login.Alias, login.Password.view(), scope)) {
    if (context.notices && scope.site()) context.notices->loggedInFor(*scope.site(), login.Cn);
    auto published = service.publishCertificates(toJson(listCertificates(context.identityIndex(), scope)));
    if (!published) return http::abandon(published.error().message);
    service.logReply(*published);
    logSetCertificates(scope, false);
  } else {
    // Nothing of the fetched login goes back: only the request to drop it.
    LoginTransaction clean{"clean-data", "", "", ""};
    auto cleaned = service.exchangeLogin(toJson(clean));
    if (!cleaned) return http::abandon(cleaned.error().message);
    decodeLenient(cleaned->body, clean, &scope);
    scope.log("Clean a login info, invalid password");
    service.logReply(*cleaned);
  }
  return writePicture(w);
}

http::Outcome runSyncTransactionPage(const Context& context, http::ReplyWriter& w, http::Request& r,
                                     const http::Params& p) {
  http::RequestScope& scope = r.scope();
  SigningService service = serviceFor(context, r, p);
  setCorsHeaders(w);

  Transaction transaction;
  transaction.Id = std::string(p.get("token"));
  transaction.Action = "get-data";
  auto fetched = service.fetchTransaction(toJson(transaction));
  if (!fetched) return http::abandon(fetched.error().message);
  decodeLenient(fetched->body, transaction);
  service.logReply(*fetched);

  std::vector<std::string> digests = digestsToSign(transaction);
  const Certificate& chosen = transaction.AuthData.DefaultCertificate;
  scope.log(fmt::format("Sign With:  CN: {}, Alias: {}", boundedText(chosen.CN), boundedText(chosen.Alias)));
  auto signatures = signWithMyIdentity(context.identityIndex(), chosen.CN, chosen.Alias, digests, context.signingThreads, scope);
  if (!signatures) return http::abandon(signatures.error().message);

  for (size_t i = 0; i < signatures->size(); ++i) {
    Document& document = (*transaction.Documents)[i];
    document.SignatureRaw = (*signatures)[i];
    scope.log(fmt::format("Signature RAW: {}, Status: {}", document.SignatureRaw, boundedText(document.Status)));
  }
  transaction.Action = "set-data";
  std::string body = toJson(transaction);
  scope.log(bodyForLog(body));
  auto returned = service.returnTransaction(std::move(body));
  if (!returned) return http::abandon(returned.error().message);
  service.logReply(*returned);
  if (context.notices && scope.site()) context.notices->signedFor(*scope.site(), chosen.CN, signatures->size());
  return writePicture(w);
}

}  // namespace zavivede::signing
