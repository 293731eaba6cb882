#pragma once

// The local API's routes, in their order of registration: the one place that
// names them. Each line is
//
//   AGENT(method, path, handler)    answered by the agent itself at once
//   SERVICE(method, path, handler)  answered by a handler of the services
//                                   module, on a worker, as it may wait on a
//                                   remote service or the identity store
//   MISSING(method, path, name)     routed, but not served by this version
//
// A handler takes (const Context&, ReplyWriter&, Request&, const Params&).
// The agent and the services module expand the same list, so they can never
// disagree on which handler a route has.

#include "app/pages.h"
#include "signing/signing_pages.h"

#define ZAVIVEDE_ROUTES(AGENT, SERVICE, MISSING)                                                          \
  AGENT("GET", "/", homePage)                                                                             \
  AGENT("GET", "/ping", pingPage)                                                                         \
  AGENT("GET", "/handshake", handshakePage)                                                               \
  MISSING("GET", "/list-tabela-de-preco/:cpfCnpj", listTables)                                            \
  MISSING("GET", "/list-tabela-de-preco/", listTables)                                                    \
  MISSING("POST", "/send-costumer", sendCostumer)                                                         \
  MISSING("POST", "/request-certificate", requestCertificatePage)                                         \
  MISSING("GET", "/check-request-certificate", checkRequestCertificatePage)                               \
  MISSING("POST", "/issue-certificate", issueCertificatePage)                                             \
  SERVICE("GET", "/list-certificates/:env/:session", signing::listCertificatesPage)                       \
  SERVICE("GET", "/oauth-token/:env/:session", signing::oauthTokenPage)                                   \
  SERVICE("GET", "/run-sync-transaction/:env/:session/:token", signing::runSyncTransactionPage)
