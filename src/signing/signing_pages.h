#pragma once

#include "runtime/context.h"
#include "http/server/http_types.h"

// The three routes through which a web page has the agent work with the
// remote signing service. Each answers with the check-mark picture when its
// exchange completed, and abandons the request otherwise. An exchange serves
// the service more than the page: it goes on when the page leaves (see the
// route table).
namespace zavivede::signing {

// GET /list-certificates/:env/:session — publishes the user's certificates.
http::Outcome listCertificatesPage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);

// GET /oauth-token/:env/:session — fetches the pending login, tries the token
// login with it, then republishes the certificates or has the login discarded.
http::Outcome oauthTokenPage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);

// GET /run-sync-transaction/:env/:session/:token — fetches a transaction,
// signs its digests and returns the signatures to the service.
http::Outcome runSyncTransactionPage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);

}  // namespace zavivede::signing
