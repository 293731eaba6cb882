#pragma once

// The local API's routes, in their order of registration: the one place that
// names them. Each line is
//
//   OPEN(method, path, handler)      answered at once on the connection's
//                                    thread, and open to every page, so that a
//                                    page can always find out whether the
//                                    agent is there
//   FOR_USER(method, path, handler)  acts for the user: only the allowed
//                                    origins may call it, and it runs on a
//                                    worker, as it may wait on a remote
//                                    service or the identity store
//
// A handler takes (const Context&, ReplyWriter&, Request&, const Params&).

#include "app/pages.h"
#include "business/business_pages.h"
#include "issuance/issuance_pages.h"
#include "signing/signing_pages.h"

#define ZAVIVEDE_ROUTES(OPEN, FOR_USER)                                                          \
  OPEN("GET", "/", homePage)                                                                     \
  OPEN("GET", "/ping", pingPage)                                                                 \
  OPEN("GET", "/handshake", handshakePage)                                                       \
  FOR_USER("GET", "/list-tabela-de-preco/:cpfCnpj", business::listTables)                        \
  FOR_USER("GET", "/list-tabela-de-preco/", business::listTables)                                \
  FOR_USER("POST", "/send-costumer", business::sendCostumer)                                     \
  FOR_USER("POST", "/request-certificate", business::requestCertificatePage)                     \
  FOR_USER("GET", "/check-request-certificate", business::checkRequestCertificatePage)           \
  FOR_USER("POST", "/issue-certificate", issuance::issueCertificatePage)                         \
  FOR_USER("GET", "/list-certificates/:env/:session", signing::listCertificatesPage)             \
  FOR_USER("GET", "/oauth-token/:env/:session", signing::oauthTokenPage)                         \
  FOR_USER("GET", "/run-sync-transaction/:env/:session/:token", signing::runSyncTransactionPage)
