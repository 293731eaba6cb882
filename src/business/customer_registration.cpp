#include "business/customer_registration.h"

#include "base/log_body.h"
#include "base/text.h"
#include "business/image_bytes.h"
#include "business/image_upload.h"
#include "business/unit_lookup.h"

namespace zavivede::business {
namespace {

// Settles "imagem" for a unit the lookup found once: unchanged pictures are
// left alone, changed ones uploaded.
Result<void> settleExistingImage(BusinessSystem& system, std::string_view token, std::string_view lookupBody,
                                 std::string& imagem) {
  if (imagem.empty()) return {};
  // Only the checksum is needed to tell: the picture is not kept decoded.
  auto facts = inspectImage(imagem);
  if (!facts) return fail(ErrorKind::input, "Erro no formato da imagem");
  const std::string& fresh = facts->sha1;
  auto stored = storedChecksum(lookupBody);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    // The lookup counted the unit but listed none: no picture to replace.
    imagem.clear();
    return {};
  }
  if (**stored == fresh) {
    imagem.clear();
    return {};
  }
  system.scope().line("checksum diff - Actual:" + boundedText(**stored) + " - New:" + fresh);
  system.scope().line("Atualiza Imagem");
  auto id = sendImageToSystem(system, token, std::exchange(imagem, {}));
  if (!id) return std::unexpected(id.error());
  imagem = std::move(*id);
  return {};
}

}  // namespace

Result<void> checkRegistration(const BusinessSystem& system, const PayloadSendCostumer& payload) {
  if (system.baseUrl().empty()) return fail(std::string(kNoBaseUrl));
  if (trim(payload.Codigo).empty()) return fail(ErrorKind::input, "Field codigo could not be empty");
  return {};
}

Result<std::string> addCostumer(BusinessSystem& system, std::string_view token, PayloadSendCostumer payload) {
  auto found = system.findUnit(token, unitLookupQuery(payload.Codigo));
  if (!found) return fail("erro ao fazer request ", found.error());
  auto count = readUnitLookup(*found);
  if (!count) return std::unexpected(count.error());
  if (*count == 0) {
    if (!payload.Imagem.empty()) {
      // A bad picture is refused before anything is written or sent.
      if (auto sound = checkImage(payload.Imagem); !sound) {
        return std::unexpected(sound.error().prefixed("Erro ao decodificar a imagem em base64: "));
      }
      auto id = sendImageToSystem(system, token, std::exchange(payload.Imagem, {}));
      if (!id) return std::unexpected(id.error());
      payload.Imagem = std::move(*id);
    }
  } else if (auto settled = settleExistingImage(system, token, found->body, payload.Imagem); !settled) {
    return std::unexpected(settled.error());
  }

  auto created = system.createCustomer(token, toJson(ActionPayload{1, std::move(payload)}));
  if (!created) return fail("erro ao fazer request ", created.error());
  return readCreatedCustomer(std::move(*created));
}

Result<std::string> readCreatedCustomer(http::HttpReply reply) {
  if (reply.status != 200) return fail(boundedText(reply.body));
  return std::move(reply.body);
}

}  // namespace zavivede::business
