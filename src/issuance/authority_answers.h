#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// What the registration authority answers, read as the steps read it. Each
// reader takes a reply's body as the client handed it over (whole, up to its
// call's bound) and gives what the step goes on with, or the step's error.
// The service is a stranger as any page is: nothing it sends may do more
// than fail the step.
namespace zavivede::issuance {

// The pool's list of servers: the one of "data" > "urls" at the position
// `draw` gives, asked once the list is read.
Result<std::string> readServerList(std::string_view body, const std::function<size_t()>& draw);

// The answer that opens a MAC session: its "nonce2".
Result<std::string> readSessionAnswer(std::string_view body);

// Where the validation says the request stands.
struct ValidationAnswer {
  std::string status;                  // "emissao" > "status"
  std::optional<std::string> termHash;  // "emissao" > "digitalterm_hash", when there is one
  std::string shownObs;                // "emissao" > "obs", as the trace shows it
  std::string shownTermHash;           // the term hash as the trace shows it ("<nil>" when there is none)
  bool midiaA1 = true;                 // "certificado" > "midia" is absent, null or "A1"
};
// Fails with the authority's refusal ("<codigo> - <mensagem>") or with
// "Unexpected response: " and the body when the answer has another shape.
Result<ValidationAnswer> readValidationAnswer(std::string_view body);

// The answer to a submitted CSR: nothing, or the authority's refusal.
Result<void> readSubmissionAnswer(std::string_view body);

// The retrieval's answer: the issued chain ("mensagem" > "data").
Result<std::string> readRetrievalAnswer(std::string_view body);

}  // namespace zavivede::issuance
