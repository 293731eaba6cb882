#pragma once

#include <cstddef>

#include "http/server/http_types.h"
#include "runtime/context.h"

// The routes that relay the maker's web applications to the business system,
// with credentials the browser never holds.
namespace zavivede::business {

// Largest customer record POST /send-costumer takes, picture included.
inline constexpr size_t kRegistrationBodyLimit = 32u << 20;

// GET /list-tabela-de-preco/:cpfCnpj and GET /list-tabela-de-preco/
http::Outcome listTables(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
// POST /send-costumer
http::Outcome sendCostumer(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
// POST /request-certificate
http::Outcome requestCertificatePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params& p);
// GET /check-request-certificate
http::Outcome checkRequestCertificatePage(const Context& context, http::ReplyWriter& w, http::Request& r,
                                 const http::Params& p);

}  // namespace zavivede::business
