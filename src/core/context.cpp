#include "core/context.h"

#include "core/http_client.h"

namespace zavivede {

Context makeAgentContext() {
  Context context;
  context.http = std::make_shared<HttpClient>();
  return context;
}

}  // namespace zavivede
