// What the registration authority answers an issuance step: the pool's list
// of servers, the validation, the MAC session, the submission and the
// retrieval, each within its call's bound and read by the code the step
// reads it with, and the cookies a form reply sets for the next request.
//
// fuzz-dictionary: replies
#include <string>
#include <string_view>

#include "base/log_body.h"
#include "fuzz_target.h"
#include "issuance/authority_answers.h"
#include "issuance/key_material.h"
#include "issuance/pfx.h"
#include "issuance/registration_service.h"
#include "reply_input.h"

namespace authority_fuzz {

using namespace zavivede;
using namespace zavivede::issuance;
using fuzz::fault;

template <typename T>
void checkFailure(const Result<T>& read) {
  if (!read && !fuzz::boundedMessage(read.error().message)) fault();
}

}  // namespace authority_fuzz

ZV_FUZZ_TARGET(authority_replies) {
  using namespace authority_fuzz;
  if (size == 0) return;
  const uint8_t choice = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::HttpReply reply = fuzz::replyFrom(input, 200);
  const bool retrieval = choice % 5 == 4;
  // A longer body fails the call in the client: nothing reads it.
  if (reply.body.size() > (retrieval ? kChainReplyBound : kReplyBound)) return;

  // Every form reply may set cookies, which the step's next request sends
  // back: whatever the service set, that request's head stays sound.
  std::string cookies = cookieHeader(readCookies(reply));
  if (!cookies.empty() && !http::checkHeader("Cookie", cookies)) fault();

  switch (choice % 5) {
    case 0: {  // the pool's list of servers, one of the first two drawn
      auto server = readServerList(reply.body, [&] { return static_cast<size_t>((choice >> 3) & 1); });
      checkFailure(server);
      break;
    }
    case 1: {  // the validation, then what its state leads to
      (void)bodyForLog(reply.body);
      auto validation = readValidationAnswer(reply.body);
      checkFailure(validation);
      if (!validation) break;
      (void)boundedText(validation->status);
      (void)boundedText(validation->shownObs);
      (void)boundedText(validation->shownTermHash);
      if (validation->termHash) (void)termBlockFromHex(*validation->termHash);
      break;
    }
    case 2: {  // the MAC session, and the MAC of the request sent inside it
      auto nonce2 = readSessionAnswer(reply.body);
      checkFailure(nonce2);
      if (nonce2 && requestMac("12341700000000", "senha", MacSessionKey{1, *nonce2}, "{}").size() != 64) fault();
      break;
    }
    case 3:  // the submission
      (void)bodyForLog(reply.body);
      checkFailure(readSubmissionAnswer(reply.body));
      break;
    case 4: {  // the retrieval, and the chain it carries
      auto chain = readRetrievalAnswer(reply.body);
      checkFailure(chain);
      if (chain) (void)readP7bCertificates(*chain);
      break;
    }
  }
}
