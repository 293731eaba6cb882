#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace zavivede::issuance {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace zavivede::issuance
