#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client/http_client.h"

// What the registration reads of the business system's unit lookup.
namespace zavivede::business {

// The lookup query for a unit code, the code exactly as received:
// filter%5B0%5D%5Bfield%5D=codigo&filter%5B0%5D%5Btype%5D=eq&filter%5B0%5D%5Bvalue%5D=<code>
std::string unitLookupQuery(std::string_view codigo);

// How many units the lookup's answer counts: 0 or 1. Fails with the answer's
// body when its status is not 200, as readUnitCount fails, and when it counts
// more than one unit or fewer than none.
Result<int64_t> readUnitLookup(const http::HttpReply& reply);

// "total_items" of the lookup's answer, 0 when absent. Fails with "erro ao
// decodar Json " and the reader's message when the answer is not a JSON
// object or the count not an integer.
Result<int64_t> readUnitCount(std::string_view body);

// The checksum of the image of the first unit the lookup listed, read from
// "_embedded" > "unidade" > [0] > "_embedded" > "imagem" > "checksum".
// Unset when the list is empty; the empty text when the first unit has no
// readable image record. Fails with "Erro ao decodificar JSON" when the answer
// is not a JSON object, and with the reader's message when the list or the
// member holding it is missing or unreadable.
Result<std::optional<std::string>> storedChecksum(std::string_view body);

}  // namespace zavivede::business
