#pragma once

#include <atomic>
#include <cstddef>

// Memory that a request held in large buffers (a remote reply, a picture)
// goes back to the system when the request is over. The allocator keeps what
// is freed for reuse, in each thread's arena, and a burst of large replies
// would otherwise leave the agent hundreds of megabytes larger for good.
namespace zavivede {

// Buffers from this size on count as large.
inline constexpr size_t kLargeBuffer = 1 << 20;

// The allocator's policy for the whole process, set once at start (later
// calls change nothing): large buffers get pages of their own, which go back
// as soon as they are freed, and an arena keeps little free memory at its
// top. Left to itself the allocator raises both bounds after the first large
// buffer it frees, and from then on keeps what later ones leave behind.
void setAllocatorPolicy();

// What the allocator keeps free goes back to the system, on this thread's
// arena too: for the end of a task that held a large buffer, as it costs a
// walk over every arena.
void returnFreedMemory();

// Whether one task (a request) held a large buffer: whoever held one notes
// it, and the task's owner gives the spare memory back when the task ends.
class MemoryNote {
 public:
  void noteBuffer(size_t bytes) {
    if (bytes >= kLargeBuffer) held_ = true;
  }
  bool heldLargeBuffer() const { return held_; }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace zavivede
