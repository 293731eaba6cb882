#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// What the tests of memory given back measure and hold.
namespace zavivede::testing {

// The resident set of this process, in bytes.
size_t residentBytes();

// `total` bytes in 32 KiB pieces, each written to: small enough that the
// allocator serves them from the calling thread's arena, not from pages of
// their own, so that freeing them gives nothing back by itself.
std::vector<std::unique_ptr<char[]>> arenaPieces(size_t total);

}  // namespace zavivede::testing
