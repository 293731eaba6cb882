#include "core/context.h"

namespace zavivede {

// The HTTP client and the identity store are left unset: the services module
// makes the process-wide ones when it is first used.
Context makeAgentContext() { return Context{}; }

}  // namespace zavivede
