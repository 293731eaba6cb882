#pragma once

// The local API's routes, in their order of registration: the one place that
// names them. Each line is
//
//   OPEN(method, path, handler)      answered at once on the connection's
//                                    thread, and open to every page, so that a
//                                    page can always find out whether the
//                                    agent is there
//   FOR_USER(method, path, handler, purpose, body, pageLeaves)
//                                    acts for the user: only the user's own
//                                    programs and the sites the maker built
//                                    in or the user allowed may call it (a
//                                    site nobody decided about is asked for
//                                    `purpose`), and it runs on a
//                                    worker, as it may wait on a remote
//                                    service or the identity store: on the
//                                    share of the workers of its family,
//                                    which `purpose` names too (see
//                                    workerShare). `body`
//                                    bounds the request body, read whole
//                                    before a worker is taken, or is
//                                    http::kStreamedBody: the handler reads
//                                    it as it comes. `pageLeaves` says what
//                                    becomes of the work when its page
//                                    leaves: CutWithPage (its answer is for
//                                    the page: it stops where it waits), or
//                                    FinishForService (a signing exchange
//                                    the service waits on: it goes on, for
//                                    at most Context::serviceWorkAfterPageLeft,
//                                    while no more than
//                                    Context::serviceWorkAfterPageLeftAtOnce
//                                    do)
//
// A handler takes (const Context&, ReplyWriter&, Request&, const Params&) and
// returns what it did: answered, or abandoned (http::abandon) with its reason.

#include "app/pages.h"
#include "business/business_pages.h"
#include "http/server/http_server.h"
#include "http/server/router.h"
#include "issuance/issuance_pages.h"
#include "issuance/issue_request.h"
#include "runtime/site_questions.h"
#include "signing/signing_pages.h"

namespace zavivede {
enum class PageLeaves { CutWithPage, FinishForService };

// The workers each family of routes may hold at once: signing exchanges,
// issuance steps, business relays. Together they are the server's whole
// bound, so a family never waits for another's workers: a flood of one
// family's requests that hang on their remote service leaves the other
// families all of theirs (a share of one pool rather than pools of their
// own: one bound on threads, idle threads serving any family, one pool for
// the server to drain when the agent quits). Signing has the most: it is
// what the agent is for, and what a page may fire several of at once.
constexpr size_t workerShare(SitePurpose family) {
  switch (family) {
    case SitePurpose::Signing: return 128;
    case SitePurpose::Issuance: return 64;
    case SitePurpose::Business: return 64;
  }
  return 0;
}
static_assert(workerShare(SitePurpose::Signing) + workerShare(SitePurpose::Issuance) +
                  workerShare(SitePurpose::Business) ==
              http::HttpServer::kMaxWorkers);
}

#define ZAVIVEDE_ROUTES(OPEN, FOR_USER)                                                                     \
  OPEN("GET", "/", homePage)                                                                                \
  OPEN("GET", "/ping", pingPage)                                                                            \
  OPEN("GET", "/handshake", handshakePage)                                                                  \
  FOR_USER("GET", "/list-tabela-de-preco/:cpfCnpj", business::listTables, SitePurpose::Business,            \
           http::kIgnoredBody, PageLeaves::CutWithPage)                                                     \
  FOR_USER("GET", "/list-tabela-de-preco/", business::listTables, SitePurpose::Business, http::kIgnoredBody, \
           PageLeaves::CutWithPage)                                                                         \
  FOR_USER("POST", "/send-costumer", business::sendCostumer, SitePurpose::Business,                         \
           business::kRegistrationBodyLimit, PageLeaves::CutWithPage)                                       \
  FOR_USER("POST", "/request-certificate", business::requestCertificatePage, SitePurpose::Business,         \
           http::kStreamedBody, PageLeaves::CutWithPage)                                                    \
  FOR_USER("GET", "/check-request-certificate", business::checkRequestCertificatePage,                      \
           SitePurpose::Business, http::kIgnoredBody, PageLeaves::CutWithPage)                              \
  FOR_USER("POST", "/issue-certificate", issuance::issueCertificatePage, SitePurpose::Issuance,             \
           issuance::kIssueRequestLimit, PageLeaves::CutWithPage)                                           \
  FOR_USER("GET", "/list-certificates/:env/:session", signing::listCertificatesPage, SitePurpose::Signing,  \
           http::kIgnoredBody, PageLeaves::FinishForService)                                                \
  FOR_USER("GET", "/oauth-token/:env/:session", signing::oauthTokenPage, SitePurpose::Signing,              \
           http::kIgnoredBody, PageLeaves::FinishForService)                                                \
  FOR_USER("GET", "/run-sync-transaction/:env/:session/:token", signing::runSyncTransactionPage,            \
           SitePurpose::Signing, http::kIgnoredBody, PageLeaves::FinishForService)
