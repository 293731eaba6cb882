#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>

namespace zavivede::http {

// What the I/O thread frees (held bodies, connections' read buffers) goes
// back to the system as a request's large buffers do on a worker. Each piece
// is small, so the allocator would keep them all; a burst of connections
// would leave the agent that much larger for good. The walk over the arenas
// is paid once for many frees: shortly after a megabyte was freed.
class IoMemoryTrim {
 public:
  explicit IoMemoryTrim(const boost::asio::any_io_executor& io) : timer_(io) {}
  IoMemoryTrim(const IoMemoryTrim&) = delete;
  IoMemoryTrim& operator=(const IoMemoryTrim&) = delete;

  // `bytes` were freed; on the I/O thread only.
  void note(size_t bytes);

 private:
  boost::asio::steady_timer timer_;
  uint64_t freed_ = 0;
  bool armed_ = false;
};

}  // namespace zavivede::http
