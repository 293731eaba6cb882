#include <memory>

#include <gtest/gtest.h>

#include "base/spare_memory.h"
#include "http/worker_pool.h"
#include "support/resident_memory.h"

namespace zavivede::http {
namespace {

using testing::arenaPieces;
using testing::residentBytes;

TEST(WorkerPool, ATaskThatHeldALargeBufferGivesItsMemoryBackWhenItEnds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer has its own allocator: glibc's arenas and trim are not in play";
#endif
  constexpr size_t kHeld = 64 << 20;
  WorkerPool pool(2);
  // A piece still in use above the freed ones keeps the arena's top from
  // shrinking by itself; only the trim at the end of the task gives the
  // freed pieces back.
  auto pin = std::make_shared<std::unique_ptr<char[]>>();
  size_t during = 0;
  pool.post([&, pin] {
    auto pieces = arenaPieces(kHeld);
    *pin = std::make_unique<char[]>(1024);
    during = residentBytes();
    noteBuffer(kHeld);
  });
  pool.waitIdle();
  size_t after = residentBytes();
  ASSERT_GT(during, after);
  EXPECT_GT(during - after, kHeld * 7 / 8);
}

}  // namespace
}  // namespace zavivede::http
