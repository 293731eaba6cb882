// JSON from remote services and pages: the lenient reader onto the signing
// records, the strict reader of request bodies, and the log's masking.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/log_body.h"
#include "base/records.h"
#include "base/text.h"
#include "fuzz_target.h"
#include "signing/signing_records.h"

namespace {

struct Strict {
  std::string Name;
  int64_t Count = 0;
  bool Flag = false;
  std::optional<std::vector<std::string>> Tags;
  zavivede::signing::Certificate Nested;
};

inline auto recordFields(std::type_identity<Strict>) {
  return std::tuple{zavivede::field("name", &Strict::Name), zavivede::field("count", &Strict::Count),
                    zavivede::field("flag", &Strict::Flag), zavivede::field("tags", &Strict::Tags),
                    zavivede::field("nested", &Strict::Nested)};
}

}  // namespace

ZV_FUZZ_TARGET(records) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zavivede::signing::Transaction transaction;
  zavivede::decodeLenient(text, transaction);
  (void)zavivede::toJson(transaction);
  zavivede::signing::LoginTransaction login;
  zavivede::decodeLenient(text, login);
  Strict strict;
  if (zavivede::decodeStrict(text, strict)) (void)zavivede::toJson(strict);
  std::string logged = zavivede::bodyForLog(text);
  // Whatever a reader takes as the password is masked in the log.
  if (logged.size() < zavivede::kLoggedBodyLimit) {
    auto shown = nlohmann::json::parse(logged, nullptr, false);
    if (shown.is_object()) {
      for (const auto& [key, value] : shown.items()) {
        if (zavivede::equalsIgnoringCase(key, "password") && value != "***") __builtin_trap();
      }
    }
  }
}
