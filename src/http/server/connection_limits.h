#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// What one connection of the local API may hold, and for how long it waits.
namespace zavivede::http::connection {

// A request head (request line and header fields), one chunk line with its
// extensions, and a chunked body's trailer section may each take this much,
// and no more. It is also the most the reading buffer holds, so nothing a
// peer sends grows without bound. It stays below what one header field may
// take in Beast (65533 bytes, beyond which it throws), so no field can ever
// reach that.
inline constexpr uint32_t kHeadLimit = 64 * 1024;
// What is left of a body the handler did not read is skipped up to this
// much to keep the connection; beyond it the connection is closed.
inline constexpr uint64_t kDrainLimit = 256 * 1024;
// A held body is read this much at a time at most, as the reading buffer
// takes it from the socket.
inline constexpr size_t kBodyStep = kHeadLimit;
// A connection closed before all of its request was read is first shut for
// sending and read on, and what comes is dropped, up to this much or this
// long: closed with unread bytes, the kernel would answer them with a reset,
// and a client still writing its body may then never read the answer.
inline constexpr uint64_t kLingerBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kLingerTime{1000};
// A body of announced length is dropped to its end, as a browser sends all
// of it before it reads the answer (a registration one byte over its 32 MiB
// is 32 MiB still to come), but no further than this, twice the largest
// route's bound, and for no longer than this: a page on this machine sends
// it in well under a second, and a client that announces 2^63 bytes or
// sends them slowly is cut all the same.
inline constexpr uint64_t kLingerAnnouncedBytes = 64ull << 20;
inline constexpr std::chrono::milliseconds kLingerAnnouncedTime{10000};
inline constexpr size_t kLingerStep = 4096;
// How often a request that waits for its gate's decision looks whether its
// page is still there.
inline constexpr std::chrono::milliseconds kPageLookInterval{250};

}  // namespace zavivede::http::connection
