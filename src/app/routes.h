#pragma once

#include "runtime/context.h"
#include "http/server/router.h"

namespace zavivede {

// The local API's route table, in its order, with the handlers bound to the
// context.
http::Router buildRouter(const Context& context);

}  // namespace zavivede
