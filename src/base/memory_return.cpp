#include "base/memory_return.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace zavivede {
namespace {

constexpr int kOwnPagesFrom = 256 * 1024;   // a buffer this large gets pages of its own
constexpr int kKeptFreeTop = 1024 * 1024;  // the most an arena keeps free at its top
// A free of a piece at least this large trims the top of its arena.
constexpr size_t kTrimmingPiece = 128 * 1024;

}  // namespace

void setAllocatorPolicy() {
  static std::once_flag set;
  std::call_once(set, [] {
    ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
    ::mallopt(M_TRIM_THRESHOLD, kKeptFreeTop);
  });
}

void returnFreedMemory() {
  // Gathers the freed pieces of every arena and gives back the free pages in
  // their middle, but of the tops only the main arena's.
  ::malloc_trim(0);
  // The top of this thread's arena, where the task's pieces ended, goes
  // back when a large piece of it is freed.
  void* volatile piece = std::malloc(kTrimmingPiece);
  std::free(piece);
}

}  // namespace zavivede
