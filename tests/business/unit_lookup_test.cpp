// The unit lookup's answer, read apart from the call: how many units it
// counts, and the checksum of the first unit's stored picture.
#include "business/unit_lookup.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log_body.h"

namespace zavivede::business {
namespace {

http::HttpReply unitLookupReply(int status, std::string body) {
  http::HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

TEST(UnitLookupAnswer, CountsNoneOrOneUnitAndRefusesTheRest) {
  EXPECT_EQ(*readUnitLookup(unitLookupReply(200, R"({"total_items":1})")), 1);
  EXPECT_EQ(*readUnitLookup(unitLookupReply(200, R"({})")), 0);
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::string huge(100'000, 'e');
  const Case cases[] = {
      {404, "not here", "not here"},
      {500, huge, boundedText(huge)},
      {200, R"({"total_items":2})", "Mais de um Parceiro encontrado com esse código"},
      {200, R"({"total_items":-1})", "erro ao decodar Json json: total_items -1 is not a count"},
      {200, "[1]", ""},  // the reader's own message, after its prefix
  };
  for (const auto& c : cases) {
    auto read = readUnitLookup(unitLookupReply(c.status, c.body));
    ASSERT_FALSE(read) << c.body.substr(0, 40);
    if (c.error.empty()) {
      EXPECT_TRUE(read.error().message.starts_with("erro ao decodar Json ")) << read.error().message;
    } else {
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

TEST(UnitLookupAnswer, TheStoredChecksumIsTheFirstUnitsPicture) {
  EXPECT_EQ(*storedChecksum(R"({"_embedded":{"unidade":[{"_embedded":{"imagem":{"id":7,"checksum":"ab"}}},{}]}})"),
            std::optional<std::string>("ab"));
  EXPECT_EQ(*storedChecksum(R"({"_embedded":{"unidade":[]}})"), std::nullopt);
  EXPECT_EQ(*storedChecksum(R"({"_embedded":{"unidade":[{"_embedded":{"imagem":{"id":"x","checksum":"ab"}}}]}})"),
            std::optional<std::string>(""));
  EXPECT_EQ(storedChecksum("nope").error().message, "Erro ao decodificar JSON");
  EXPECT_EQ(storedChecksum(R"({"_embedded":{"unidade":[1]}})").error().message,
            "json: cannot unmarshal number into value of type Unidade");
}

}  // namespace
}  // namespace zavivede::business
