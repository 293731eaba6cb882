// What the signing service answers: the pending login (with the token's PIN)
// and the transaction to sign, each within its call's bound and read as the
// routes read them, down to the digests checked before any is signed; and
// the answers that are only logged. Nothing the service sends may show the
// PIN in a line the agent writes.
//
// fuzz-dictionary: replies
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/log_body.h"
#include "base/records.h"
#include "fuzz_target.h"
#include "reply_input.h"
#include "signing/sign_identity.h"
#include "signing/signing_records.h"
#include "signing/signing_service.h"

namespace signing_fuzz {

using namespace zavivede;
using namespace zavivede::signing;
using fuzz::fault;

// Whether any text of a JSON value, a key or a string, holds the text.
bool holds(const nlohmann::json& value, std::string_view text) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(text) != std::string::npos;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key.find(text) != std::string::npos || holds(member, text)) return true;
    }
  }
  if (value.is_array()) {
    for (const auto& item : value) {
      if (holds(item, text)) return true;
    }
  }
  return false;
}

// What a request writes, kept instead of written out.
struct Written {
  std::vector<std::string> lines;
  console::Output out{[this](console::Output::Stream, std::string_view text) { lines.emplace_back(text); }};
};

void pendingLogin(const http::HttpReply& reply) {
  Written written;
  LoginTransaction login{"get-data", "", "", ""};
  readPendingLogin(reply, login, written.out);
  // A PIN long enough to be masked never shows (the mask itself is all
  // stars: a PIN with one could be made of masks and other text).
  const std::string pin(login.Password.view());
  if (pin.size() >= console::kShortestMaskedSecret && pin.find('*') == std::string::npos) {
    for (const std::string& line : written.lines) {
      if (line.find(pin) != std::string::npos) fault();
      // Nor written with JSON's escapes, for a reader to decode.
      if (line.size() < kLoggedBodyLimit) {
        auto shown = nlohmann::json::parse(line, nullptr, false);
        if (!shown.is_discarded() && holds(shown, pin)) fault();
      }
    }
  }
  // Whatever a reader of the logged body takes for the PIN is the mask.
  if (reply.body.size() < kLoggedBodyLimit && !written.lines.empty()) {
    LoginTransaction shown;
    decodeLenient(written.lines.back(), shown);
    if (!pin.empty() && pin != console::kMask && shown.Password == pin) fault();
  }
}

void transactionToSign(const http::HttpReply& reply, uint8_t keyChoice) {
  Written written;
  Transaction transaction;
  transaction.Id = "token";
  transaction.Action = "get-data";
  decodeLenient(reply.body, transaction);
  logServiceReply(reply, written.out);
  std::vector<std::string> digests = digestsToSign(transaction);
  const Certificate& chosen = transaction.AuthData.DefaultCertificate;
  written.out.log(fmt::format("Sign With:  CN: {}, Alias: {}", boundedText(chosen.CN), boundedText(chosen.Alias)));
  static constexpr platform::KeyKind kKinds[] = {platform::KeyKind::Rsa, platform::KeyKind::Ec,
                                                 platform::KeyKind::Other};
  auto checked = checkDigests(digests, kKinds[keyChoice % 3], written.out);
  if (!checked) {
    if (!fuzz::boundedMessage(checked.error().message)) fault();
    return;
  }
  if (checked->size() != digests.size()) fault();
  // Signed: each document gets its signature, and the transaction goes back
  // (one without documents has none to sign).
  if (transaction.Documents) {
    for (auto& document : *transaction.Documents) document.SignatureRaw = "00";
  }
  transaction.Action = "set-data";
  (void)bodyForLog(toJson(transaction));
}

}  // namespace signing_fuzz

ZV_FUZZ_TARGET(signing_replies) {
  using namespace signing_fuzz;
  if (size == 0) return;
  const uint8_t choice = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::HttpReply reply = fuzz::replyFrom(input, 200);
  switch (choice % 3) {
    case 0:
      if (reply.body.size() > kLoginReplyBound) return;  // refused by the client
      pendingLogin(reply);
      break;
    case 1:
      if (reply.body.size() > kTransactionReplyBound) return;
      transactionToSign(reply, static_cast<uint8_t>(choice / 3));
      break;
    case 2: {  // only logged: a publication's answer, a dropped login's, a returned transaction's
      if (reply.body.size() > kReturnReplyBound) reply.body.resize(kReturnReplyBound);  // cut there
      Written written;
      LoginTransaction clean{"clean-data", "", "", ""};
      decodeLenient(reply.body, clean);
      logServiceReply(reply, written.out);
      for (const std::string& line : written.lines) {
        if (!fuzz::boundedMessage(line)) fault();
      }
      break;
    }
  }
}
