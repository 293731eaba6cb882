#pragma once

#include <string>

#include "base/codecs.h"

// Query strings of the store endpoints.
namespace zavivede::business {

// The pairs form-encoded again, sorted by name in byte order; pairs of the
// same name keep their order.
std::string encodeQuery(FormPairs pairs);

}  // namespace zavivede::business
