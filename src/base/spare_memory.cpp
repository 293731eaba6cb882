#include "base/spare_memory.h"

#include <malloc.h>

namespace zavivede {
namespace {

thread_local bool heldLargeBuffer = false;

}  // namespace

void noteBuffer(size_t bytes) {
  if (bytes >= kLargeBuffer) heldLargeBuffer = true;
}

void returnSpareMemory() {
  if (!heldLargeBuffer) return;
  heldLargeBuffer = false;
  // Trims every arena, and gives back the free pages in their middle too,
  // not only at their top.
  ::malloc_trim(0);
}

}  // namespace zavivede
