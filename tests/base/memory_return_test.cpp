#include "base/memory_return.h"

#include <algorithm>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "kit/resident_memory.h"

namespace zavivede {
namespace {

using testing::arenaPieces;
using testing::residentBytes;

constexpr size_t kHeld = 64 << 20;

// What a task leaves in its thread's arena: 64 MiB in pieces below the size
// the allocator maps on its own, freed, with one piece above them still in
// use so that the arena's top cannot shrink by itself. Returns how much of
// the freed memory is still resident once the task has ended, with a large
// buffer noted or not: its owner gives the memory back when the note says so.
size_t stillResidentAfter(bool noted) {
  size_t after = 0;
  size_t before = 0;
  std::thread([&] {
    auto pieces = arenaPieces(kHeld);
    auto pin = std::make_unique<char[]>(1024);
    pin[0] = 'p';
    before = residentBytes();
    pieces.clear();
    MemoryNote note;
    if (noted) note.noteBuffer(kHeld);
    if (note.heldLargeBuffer()) returnFreedMemory();
    after = residentBytes();
  }).join();
  return before > after ? kHeld - std::min(kHeld, before - after) : kHeld;
}

TEST(MemoryReturn, ATaskThatHeldALargeBufferGivesTheFreedMemoryBack) {
  ZV_SKIP_WITHOUT_GLIBC_ALLOCATOR();
  // Without a large buffer noted nothing is trimmed; with one, nearly all
  // of the 64 MiB leave the process.
  EXPECT_GT(stillResidentAfter(false), kHeld / 2);
  EXPECT_LT(stillResidentAfter(true), kHeld / 8);
}

TEST(MemoryReturn, ALaterLargeBufferDoesNotStayInItsThreadsArena) {
  ZV_SKIP_WITHOUT_GLIBC_ALLOCATOR();
  // Once a large buffer is freed the allocator, left to itself, serves the
  // next ones below that size from the thread's arena and keeps them at its
  // top when they are freed, where no trim reaches. The policy set at start
  // keeps it from that.
  setAllocatorPolicy();
  constexpr size_t kFirst = 16 << 20;
  constexpr size_t kLater = 8 << 20;
  auto use = [](size_t bytes) {
    std::unique_ptr<char[]> buffer(new char[bytes]);
    std::fill_n(buffer.get(), bytes, 'x');
    // Seen from outside, so that the buffer is really made and written.
    asm volatile("" : : "r"(buffer.get()) : "memory");
    return residentBytes();
  };
  size_t during = 0;
  size_t after = 0;
  std::thread([&] {
    use(kFirst);
    returnFreedMemory();
    during = use(kLater);
    returnFreedMemory();
    after = residentBytes();
  }).join();
  ASSERT_GT(during, after);
  EXPECT_GT(during - after, kLater * 7 / 8);
}

}  // namespace
}  // namespace zavivede
