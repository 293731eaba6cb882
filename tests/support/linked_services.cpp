// Part of every test program: the services are linked in, so nothing is
// loaded from a module at run time.
#include "app/services.h"

namespace {

[[maybe_unused]] const bool installed = [] {
  zavivede::installServices(zavivede_services_v1());
  return true;
}();

}  // namespace
