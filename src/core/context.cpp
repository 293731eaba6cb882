#include "core/context.h"

#include "platform/nss_identity_store.h"

namespace zavivede {

Context makeAgentContext() {
  Context context;
  context.identities = platform::makeDefaultIdentityStore();
  return context;
}

}  // namespace zavivede
