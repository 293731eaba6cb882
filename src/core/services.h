#pragma once

#include "core/context.h"
#include "core/http_types.h"

// The services that need the heavy libraries (curl, NSS, OpenSSL) live in a
// module of their own, loaded on the first request that uses them, so the
// agent starts at once and stays small while nobody signs anything.
namespace zavivede {

using ContextHandler = void (*)(const Context&, http::ReplyWriter&, http::Request&, const http::Params&);

struct Services {
  ContextHandler listCertificatesPage;
  ContextHandler oauthTokenPage;
  ContextHandler runSyncTransactionPage;
};

// The services, loaded on first use from the module next to the executable
// unless a program linked them in and installed them. Null when the module
// cannot be loaded (the reason is logged).
const Services* services();

// For programs that link the services in (the tests): use these, load nothing.
void installServices(const Services* linked);

}  // namespace zavivede

// The module's one entry point.
extern "C" const zavivede::Services* zavivede_services_v1();
