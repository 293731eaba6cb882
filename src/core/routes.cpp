#include "core/routes.h"

#include "core/pages.h"
#include "core/request_abort.h"

namespace zavivede {
namespace {

// Stands for a handler whose subsystem is not part of this build yet.
http::Handler unavailable(std::string name) {
  return [name](http::ReplyWriter&, http::Request&, const http::Params&) {
    abortRequest(name + " is not available in this version");
  };
}

}  // namespace

Router buildRouter(const Context& context) {
  Router router;
  router.setPreflight(handlePreflight);
  const Context* ctx = &context;
  router.add("GET", "/", homePage, false);
  router.add("GET", "/ping", pingPage, false);
  router.add(
      "GET", "/handshake",
      [ctx](http::ReplyWriter& w, http::Request& r, const http::Params& p) { handshakePage(*ctx, w, r, p); }, false);
  router.add("GET", "/list-tabela-de-preco/:cpfCnpj", unavailable("listTables"));
  router.add("GET", "/list-tabela-de-preco/", unavailable("listTables"));
  router.add("POST", "/send-costumer", unavailable("sendCostumer"));
  router.add("POST", "/request-certificate", unavailable("requestCertificatePage"));
  router.add("GET", "/check-request-certificate", unavailable("checkRequestCertificatePage"));
  router.add("POST", "/issue-certificate", unavailable("issueCertificatePage"));
  router.add("GET", "/list-certificates/:env/:session", unavailable("listCertificatesPage"));
  router.add("GET", "/oauth-token/:env/:session", unavailable("oauthTokenPage"));
  router.add("GET", "/run-sync-transaction/:env/:session/:token", unavailable("runSyncTransactionPage"));
  return router;
}

}  // namespace zavivede
