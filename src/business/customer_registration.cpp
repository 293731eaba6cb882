#include "business/customer_registration.h"

#include "base/console.h"
#include "base/log_body.h"
#include "base/text.h"
#include "business/credentials.h"
#include "business/image_bytes.h"
#include "business/image_upload.h"
#include "business/rest_api.h"
#include "business/unit_lookup.h"

namespace zavivede::business {
namespace {

constexpr std::string_view kCreateCostumerPath =
    "/action?controller=Sales\\V1\\Rest\\Unidade\\Controller&action=createCostumer";

// Settles "imagem" for a unit the lookup found once: unchanged pictures are
// left alone, changed ones uploaded.
Result<void> settleExistingImage(const Context& context, std::string_view token, std::string_view lookupBody,
                                 std::string& imagem, http::RequestScope& scope) {
  if (imagem.empty()) return {};
  auto bytes = decodeImage(imagem);
  if (!bytes) return fail("Erro no formato da imagem");
  auto fresh = sha1Hex(*bytes);
  if (!fresh) return std::unexpected(fresh.error());
  auto stored = storedChecksum(lookupBody);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    // The lookup counted the unit but listed none: no picture to replace.
    imagem.clear();
    return {};
  }
  if (**stored == *fresh) {
    imagem.clear();
    return {};
  }
  scope.line("checksum diff - Actual:" + boundedText(**stored) + " - New:" + *fresh);
  scope.line("Atualiza Imagem");
  // The text has served: the picture goes on as the bytes already decoded.
  imagem.clear();
  imagem.shrink_to_fit();
  auto id = sendImageToSystem(context, token, std::move(*bytes), scope);
  if (!id) return std::unexpected(id.error());
  imagem = std::move(*id);
  return {};
}

}  // namespace

Result<std::string> registrationBase(const Context& context, const PayloadSendCostumer& payload) {
  std::string base = getEnvShUrl(context.environment(), context.businessDomainSuffix);
  if (base.empty()) return fail(std::string(kNoBaseUrl));
  if (trim(payload.Codigo).empty()) return fail("Field codigo could not be empty");
  return base;
}

Result<std::string> addCostumer(const Context& context, std::string_view base, std::string_view token,
                                PayloadSendCostumer payload, http::RequestScope& scope) {
  const std::string root(base);
  http::HttpRequest lookup = jsonApiRequest("GET", root + "/unidade?" + unitLookupQuery(payload.Codigo), token);
  lookup.replyLimit = kUnitReplyBound;
  lookup.scope = &scope;
  auto found = context.httpClient().send(lookup);
  if (!found) return fail("erro ao fazer request " + found.error().message);
  if (found->status != 200) return fail(boundedText(found->body));
  auto count = readUnitCount(found->body);
  if (!count) return std::unexpected(count.error());

  if (*count > 1) return fail("Mais de um Parceiro encontrado com esse código");
  if (*count < 0) return fail("erro ao decodar Json json: total_items " + std::to_string(*count) + " is not a count");
  if (*count == 0) {
    if (!payload.Imagem.empty()) {
      auto bytes = decodeImage(payload.Imagem);
      if (!bytes) return std::unexpected(bytes.error().prefixed("Erro ao decodificar a imagem em base64: "));
      payload.Imagem.clear();
      payload.Imagem.shrink_to_fit();
      auto id = sendImageToSystem(context, token, std::move(*bytes), scope);
      if (!id) return std::unexpected(id.error());
      payload.Imagem = std::move(*id);
    }
  } else if (auto settled = settleExistingImage(context, token, found->body, payload.Imagem, scope); !settled) {
    return std::unexpected(settled.error());
  }

  http::HttpRequest create =
      jsonApiRequest("POST", root + std::string(kCreateCostumerPath), token, toJson(ActionPayload{1, std::move(payload)}));
  create.replyLimit = kUnitReplyBound;
  create.scope = &scope;
  auto created = context.httpClient().send(create);
  if (!created) {
    scope.line(created.error().message);
    return fail("erro ao fazer request " + created.error().message);
  }
  scope.line(describeReply(*created));
  if (created->status != 200) return fail(boundedText(created->body));
  return std::move(created->body);
}

}  // namespace zavivede::business
