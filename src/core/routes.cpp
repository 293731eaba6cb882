/*
 * Builds the local API's route table and adapts each kind of handler to the one signature the
 * router takes. Some routes call page functions directly, some pass them the context, some go
 * through the services module, and the rest abort with a message. Building the table loads
 * nothing: the module is asked for inside the handler, when a request arrives.
 */
#include "core/routes.h"

#include "core/pages.h"
#include "core/request_abort.h"
#include "core/services.h"

namespace zavivede {
namespace {

// Stands for a handler whose subsystem is not part of this build yet.
http::Handler unavailable(std::string name) {
  return [name](http::ReplyWriter&, http::Request&, const http::Params&) {
    abortRequest(name + " is not available in this version");
  };
}

// Keeps a pointer, not a copy, so the context must outlive the router and each handler taken from
// it.
http::Handler bind(const Context* context, ContextHandler handler) {
  return [context, handler](http::ReplyWriter& w, http::Request& r, const http::Params& p) {
    handler(*context, w, r, p);
  };
}

// A handler of the services module, loaded when the route is first used.
http::Handler service(const Context* context, ContextHandler Services::*handler, std::string name) {
  return [context, handler, name](http::ReplyWriter& w, http::Request& r, const http::Params& p) {
    // Asked for on each request, so after a failed load a later request can try again. The member
    // call below dereferences the result, which relies on abortRequest not returning.
    const Services* loaded = services();
    if (!loaded) abortRequest(name + ": the services module is not available");
    (loaded->*handler)(*context, w, r, p);
  };
}

}  // namespace

Router buildRouter(const Context& context) {
  Router router;
  router.setPreflight(handlePreflight);
  const Context* ctx = &context;
  router.add("GET", "/", homePage, false);
  router.add("GET", "/ping", pingPage, false);
  router.add("GET", "/handshake", bind(ctx, handshakePage), false);
  router.add("GET", "/list-tabela-de-preco/:cpfCnpj", unavailable("listTables"));
  router.add("GET", "/list-tabela-de-preco/", unavailable("listTables"));
  router.add("POST", "/send-costumer", unavailable("sendCostumer"));
  router.add("POST", "/request-certificate", unavailable("requestCertificatePage"));
  router.add("GET", "/check-request-certificate", unavailable("checkRequestCertificatePage"));
  router.add("POST", "/issue-certificate", unavailable("issueCertificatePage"));
  router.add("GET", "/list-certificates/:env/:session", service(ctx, &Services::listCertificatesPage, "listCertificatesPage"));
  router.add("GET", "/oauth-token/:env/:session", service(ctx, &Services::oauthTokenPage, "oauthTokenPage"));
  router.add("GET", "/run-sync-transaction/:env/:session/:token", service(ctx, &Services::runSyncTransactionPage, "runSyncTransactionPage"));
  return router;
}

}  // namespace zavivede
