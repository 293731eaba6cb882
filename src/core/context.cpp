#include "core/context.h"

#include "core/http_client.h"
#include "platform/nss_identity_store.h"

namespace zavivede {

Context makeAgentContext() {
  Context context;
  context.http = std::make_shared<HttpClient>();
  context.identities = platform::makeDefaultIdentityStore();
  return context;
}

}  // namespace zavivede
