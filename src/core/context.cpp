#include "core/context.h"

namespace zavivede {

Context makeAgentContext() {
  Context context;
  return context;
}

}  // namespace zavivede
