#pragma once

#include <cstddef>

#include "http/http_types.h"
#include "runtime/context.h"

// The handlers that need the heavy libraries (curl, NSS, OpenSSL) live in a
// module of their own, loaded on the first request that uses them, so the
// agent starts at once and stays small while nobody signs anything.
namespace zavivede {

using ServiceHandler = void (*)(const Context&, http::ReplyWriter&, http::Request&, const http::Params&);

// The SERVICE handlers of the route table, in its order.
struct ServiceHandlers {
  const ServiceHandler* handlers;
  size_t count;
};

// The services, loaded on first use from the module next to the executable
// unless a program linked them in and installed them. Null when the module
// cannot be loaded, or does not match this agent's route table (the reason is
// logged).
const ServiceHandlers* services();

// For programs that link the services in (the tests): use these, load nothing.
void installServices(const ServiceHandlers* linked);

}  // namespace zavivede

// The module's one entry point.
extern "C" const zavivede::ServiceHandlers* zavivede_services_v1();
