#pragma once

#include "http/server/http_types.h"
#include "runtime/context.h"

// The issuance route: one step of a certificate's issuance at the
// registration authority, driven by the browser.
namespace zavivede::issuance {

// POST /issue-certificate
http::Outcome issueCertificatePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);

}  // namespace zavivede::issuance
