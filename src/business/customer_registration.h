#pragma once

#include <string>

#include "base/error.h"
#include "business/customer_records.h"
#include "runtime/context.h"

namespace zavivede::business {

// Registers a customer in the business system: looks the unit up by its
// code, uploads its picture when the unit is new or the picture changed, and
// calls createCostumer with the record (the picture replaced by the uploaded
// file's id, or left out). Returns createCostumer's answer; every failure is a
// message for the browser. A missing API token abandons the request.
Result<std::string> addCostumer(const Context& context, PayloadSendCostumer payload);

}  // namespace zavivede::business
