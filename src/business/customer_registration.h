#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/error.h"
#include "business/customer_records.h"
#include "runtime/context.h"

namespace zavivede::business {

// Why a registration ended without createCostumer's answer, and what the page
// makes of it: almost every failure is a message for the browser (400); a
// missing API token abandons the request, as no call may go out without it.
struct RegistrationFailure {
  enum Handling { Answer, Abandon };

  Error error;
  Handling handling = Answer;

  // Every step's own failure is one to answer with.
  RegistrationFailure(Error failure, Handling how = Answer) : error(std::move(failure)), handling(how) {}
};

// createCostumer's answer, or why there is none.
using Registration = std::expected<std::string, RegistrationFailure>;

// Registers a customer in the business system: looks the unit up by its
// code, uploads its picture when the unit is new or the picture changed, and
// calls createCostumer with the record (the picture replaced by the uploaded
// file's id, or left out).
Registration addCostumer(const Context& context, PayloadSendCostumer payload);

}  // namespace zavivede::business
