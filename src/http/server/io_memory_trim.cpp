#include "http/server/io_memory_trim.h"

#include <chrono>

#include "base/memory_return.h"

namespace zavivede::http {
namespace {

// Long enough to gather the frees of a burst of connections closing at once.
constexpr std::chrono::milliseconds kGather{200};

}  // namespace

void IoMemoryTrim::note(size_t bytes) {
  freed_ += bytes;
  if (freed_ < kLargeBuffer || armed_) return;
  armed_ = true;
  timer_.expires_after(kGather);
  timer_.async_wait([this](boost::system::error_code ec) {
    // Cancelled: the server (and this) is going away.
    if (ec) return;
    armed_ = false;
    freed_ = 0;
    returnFreedMemory();
  });
}

}  // namespace zavivede::http
