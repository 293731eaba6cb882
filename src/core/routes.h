#pragma once

#include "core/context.h"
#include "core/router.h"

namespace zavivede {

// The local API's route table, in its order, with the handlers bound to the
// context.
Router buildRouter(const Context& context);

}  // namespace zavivede
