#include "core/server.h"

namespace zavivede {

Error handleRequests(const Context&) { return Error("listener not built yet"); }

}  // namespace zavivede
