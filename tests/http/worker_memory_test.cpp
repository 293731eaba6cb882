#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/spare_memory.h"
#include "http/worker_pool.h"

namespace zavivede::http {
namespace {

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0;
  size_t resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(WorkerPool, ATaskThatHeldALargeBufferGivesItsMemoryBackWhenItEnds) {
  constexpr size_t kHeld = 64 << 20;
  WorkerPool pool(2);
  // A piece still in use above the freed ones keeps the arena's top from
  // shrinking by itself; only the trim at the end of the task gives the
  // freed pieces back.
  auto pin = std::make_shared<std::unique_ptr<char[]>>();
  size_t during = 0;
  pool.post([&, pin] {
    std::vector<std::unique_ptr<char[]>> pieces;
    for (size_t held = 0; held < kHeld; held += 32 * 1024) {
      pieces.emplace_back(new char[32 * 1024]);
      std::fill_n(pieces.back().get(), 32 * 1024, 'x');
    }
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
