#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zavivede::testing {

// Bytes that look like nothing in particular (a xorshift stream), the same
// for the same size and seed.
std::string pseudoRandomBytes(size_t size, uint32_t seed = 2463534242u);

// The text in lines of `width` characters, each ended by `lineEnd`.
std::string inLines(std::string_view text, size_t width, std::string_view lineEnd);

}  // namespace zavivede::testing
