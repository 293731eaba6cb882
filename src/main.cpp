#include <cstdlib>

#include "core/context.h"
#include "core/server.h"

int main() {
  zavivede::Context context = zavivede::makeAgentContext();
  zavivede::handleRequests(context);
  return EXIT_FAILURE;
}
