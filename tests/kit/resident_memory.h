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

// Why glibc's arenas and trim are not in play in this build (a sanitizer
// brings its own allocator), or null when they are.
constexpr const char* foreignAllocator() {
#if defined(__SANITIZE_ADDRESS__)
  return "AddressSanitizer has its own allocator: glibc's arenas and trim are not in play";
#elif defined(__SANITIZE_THREAD__)
  return "ThreadSanitizer has its own allocator: glibc's arenas and trim are not in play";
#else
  return nullptr;
#endif
}

}  // namespace zavivede::testing

// In a test of what the allocator gives back: skips it where another
// allocator stands in for glibc's.
#define ZV_SKIP_WITHOUT_GLIBC_ALLOCATOR() \
  if (const char* why = ::zavivede::testing::foreignAllocator()) GTEST_SKIP() << why
