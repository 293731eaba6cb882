#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server/http_types.h"
#include "issuance/issuance_records.h"

// What the browser sends to POST /issue-certificate: a JSON object over the
// client's input, and a query that may ask for the produced file or, in test
// mode, for the fixtures to be cleared.
namespace zavivede::issuance {

// The most a request body may hold. Nothing a page legitimately sends comes
// near it: a CSR and a term signature are a few kilobytes.
inline constexpr uint64_t kIssueRequestLimit = 1024 * 1024;

// Reads the body onto the input: keys in any letter case, the later of a
// repeated key counting, null keeping the value the input had, a value of the
// wrong type an error (and the input left as it was). The secrets it brings
// are masked from then on.
Result<void> readIssueRequest(http::Request& r, IssueInput& input);

// The first value of a query parameter.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

// "returnType=base64": the answer carries the file the step produced.
bool wantsFile(const http::Request& r);

}  // namespace zavivede::issuance
