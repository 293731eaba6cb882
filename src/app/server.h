#pragma once

#include "runtime/context.h"
#include "base/error.h"

namespace zavivede {

// Builds the router and serves the local API on "127.0.0.1:" + port. Returns
// only when the listener fails, with its error (already printed on standard
// output).
Error handleRequests(const Context& context);

}  // namespace zavivede
