#pragma once

#include <cstddef>

// Memory that a request held in large buffers (a remote reply, a picture)
// goes back to the system when the request is over. The allocator keeps what
// is freed for reuse, in each thread's arena, and a burst of large replies
// would otherwise leave the agent hundreds of megabytes larger for good.
namespace zavivede {

// Buffers from this size on count as large.
inline constexpr size_t kLargeBuffer = 1 << 20;

// Notes that the task running on this thread holds a buffer of that size.
void noteBuffer(size_t bytes);

// Ends a task's use of memory on this thread: when it held a large buffer,
// what the allocator keeps free goes back to the system.
void returnSpareMemory();

}  // namespace zavivede
