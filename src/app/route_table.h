#pragma once

// The local API's routes, in their order of registration: the one place that
// names them. Each line is
//
//   AGENT(method, path, handler)    answered by the agent itself at once
//   SERVICE(method, path, handler)  answered by a handler of the services
//                                   module, on a worker, as it may wait on a
//                                   remote service or the identity store
//
// A handler takes (const Context&, ReplyWriter&, Request&, const Params&).
// The agent and the services module expand the same list, so they can never
// disagree on which handler a route has.

#include "app/pages.h"
#include "business/business_pages.h"
#include "issuance/issuance_pages.h"
#include "signing/signing_pages.h"

#define ZAVIVEDE_ROUTES(AGENT, SERVICE)                                                         \
  AGENT("GET", "/", homePage)                                                                   \
  AGENT("GET", "/ping", pingPage)                                                               \
  AGENT("GET", "/handshake", handshakePage)                                                     \
  SERVICE("GET", "/list-tabela-de-preco/:cpfCnpj", business::listTables)                        \
  SERVICE("GET", "/list-tabela-de-preco/", business::listTables)                                \
  SERVICE("POST", "/send-costumer", business::sendCostumer)                                     \
  SERVICE("POST", "/request-certificate", business::requestCertificatePage)                     \
  SERVICE("GET", "/check-request-certificate", business::checkRequestCertificatePage)           \
  SERVICE("POST", "/issue-certificate", issuance::issueCertificatePage)                         \
  SERVICE("GET", "/list-certificates/:env/:session", signing::listCertificatesPage)             \
  SERVICE("GET", "/oauth-token/:env/:session", signing::oauthTokenPage)                         \
  SERVICE("GET", "/run-sync-transaction/:env/:session/:token", signing::runSyncTransactionPage)
