#include "business/unit_lookup.h"

#include "base/log_body.h"
#include "base/records.h"
#include "base/text.h"
#include "business/form_query.h"

namespace zavivede::business {
namespace {

using json_tree::Value;
using Kind = json_tree::Value::Kind;

struct CheckUnidade {
  int64_t TotalItems = 0;
};

inline auto recordFields(std::type_identity<CheckUnidade>) {
  return std::tuple{field("total_items", &CheckUnidade::TotalItems)};
}

std::unexpected<Error> cannotRead(const Value& value, std::string_view where, std::string_view type) {
  return fail(ErrorKind::input, "json: cannot unmarshal " + std::string(json_tree::kindName(value)) + " into " +
                                    std::string(where) + " of type " + std::string(type));
}

std::unexpected<Error> endOfInput() { return fail(ErrorKind::input, "json: unexpected end of JSON input"); }

// The stored checksum of an image record; empty when it cannot be read.
std::string imageChecksum(const Value* record) {
  if (!record || record->kind != Kind::Object) return {};
  const Value* id = json_tree::memberIgnoringCase(*record, "id");
  if (id && id->kind != Kind::Null && id->kind != Kind::Integer &&
      !(id->kind == Kind::Unsigned && id->unsignedInteger <= static_cast<uint64_t>(INT64_MAX))) {
    return {};
  }
  const Value* checksum = json_tree::memberIgnoringCase(*record, "checksum");
  if (!checksum || checksum->kind == Kind::Null) return {};
  return checksum->kind == Kind::String ? checksum->text : std::string();
}

}  // namespace

std::string unitLookupQuery(std::string_view codigo) {
  return encodeQuery({{"filter[0][field]", "codigo"}, {"filter[0][type]", "eq"}, {"filter[0][value]", std::string(codigo)}});
}

Result<int64_t> readUnitCount(std::string_view body) {
  CheckUnidade check;
  if (auto read = decodeStrict(body, check, json_tree::Extent::WholeText); !read) {
    return std::unexpected(read.error().prefixed("erro ao decodar Json "));
  }
  return check.TotalItems;
}

Result<int64_t> readUnitLookup(const http::HttpReply& reply) {
  if (reply.status != 200) return fail(boundedText(reply.body));
  auto count = readUnitCount(reply.body);
  if (!count) return std::unexpected(count.error());
  if (*count > 1) return fail("Mais de um Parceiro encontrado com esse código");
  if (*count < 0) {
    return fail(ErrorKind::input,
                "erro ao decodar Json json: total_items " + std::to_string(*count) + " is not a count");
  }
  return *count;
}

Result<std::optional<std::string>> storedChecksum(std::string_view body) {
  auto root = json_tree::parse(body, json_tree::Extent::WholeText);
  if (!root || (root->kind != Kind::Object && root->kind != Kind::Null)) {
    return fail(ErrorKind::input, "Erro ao decodificar JSON");
  }

  const Value* embedded = json_tree::member(*root, "_embedded");
  if (!embedded) return endOfInput();
  if (embedded->kind != Kind::Object && embedded->kind != Kind::Null) return cannotRead(*embedded, "value", "object");

  const Value* units = json_tree::member(*embedded, "unidade");
  if (!units) return endOfInput();
  if (units->kind == Kind::Null) return std::optional<std::string>();
  if (units->kind != Kind::Array) return cannotRead(*units, "value", "array");
  // Every entry must be readable as a unit, though only the first is used.
  for (const Value& unit : units->items) {
    if (unit.kind == Kind::Null) continue;
    if (unit.kind != Kind::Object) return cannotRead(unit, "value", "Unidade");
    const Value* unitEmbedded = json_tree::memberIgnoringCase(unit, "_embedded");
    if (unitEmbedded && unitEmbedded->kind != Kind::Object && unitEmbedded->kind != Kind::Null) {
      return cannotRead(*unitEmbedded, "field \"_embedded\"", "object");
    }
  }
  if (units->items.empty()) return std::optional<std::string>();

  const Value& first = units->items.front();
  const Value* firstEmbedded = first.kind == Kind::Object ? json_tree::memberIgnoringCase(first, "_embedded") : nullptr;
  const Value* image = firstEmbedded && firstEmbedded->kind == Kind::Object ? json_tree::member(*firstEmbedded, "imagem") : nullptr;
  return std::optional<std::string>(imageChecksum(image));
}

}  // namespace zavivede::business
