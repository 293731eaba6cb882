/*
 * Frames calls between the agent and the helper as bytes on a socket and parses them back, holding
 * each frame to the kinds, direction and size allowed here. A sender fills a Writer and hands its
 * body to sendFrame; the receiver takes a Frame from readFrame and walks its body with a Reader in
 * the same field order, since nothing in the bytes names a field. Both ends consult bodyBound, so
 * they agree on what fits. Nothing here locks: threads that share a socket must keep their frames
 * from interleaving.
 */
#include "platform/identity/store_protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <openssl/sha.h>

namespace zavivede::platform::store {
namespace {

void putBigEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t getBigEndian(std::span<const uint8_t> in) {
  uint64_t value = 0;
  for (uint8_t byte : in) value = value << 8 | byte;
  return value;
}

// An identity's name: a 32-byte hash and its ordinal.
constexpr size_t kNameSize = 4 + 32 + 4;

}  // namespace

// Tests by number, 64 to 71 and 96 to 99, because the kind may be any byte cast from a head: 80
// lies in the gap and is refused. A kind added after the last of a range needs that range's end
// moved.
bool fromHelper(Kind kind) {
  auto value = static_cast<uint8_t>(kind);
  return (value >= static_cast<uint8_t>(Kind::ready) && value <= static_cast<uint8_t>(Kind::failed)) ||
         (value >= static_cast<uint8_t>(Kind::identity) && value <= static_cast<uint8_t>(Kind::log));
}

bool fromAgent(Kind kind) {
  auto value = static_cast<uint8_t>(kind);
  return value >= static_cast<uint8_t>(Kind::setup) && value <= static_cast<uint8_t>(Kind::modules);
}

// `ends` means something only when the result is true. A log line answers no request, so it gives
// false whatever the request.
bool answers(Kind request, Kind answer, bool& ends) {
  ends = true;
  if (answer == Kind::failed) return true;
  if (answer == Kind::note) {
    ends = false;
    return request != Kind::setup;
  }
  switch (request) {
    case Kind::setup: return answer == Kind::ready;
    case Kind::mark: return answer == Kind::marked;
    case Kind::list:
      ends = answer == Kind::listed;
      return answer == Kind::listed || answer == Kind::identity;
    case Kind::place: return answer == Kind::placed;
    case Kind::sign:
      ends = answer == Kind::signatures;
      return answer == Kind::signatures || answer == Kind::progress;
    case Kind::login: return answer == Kind::loggedIn;
    case Kind::modules: return answer == Kind::moduleFacts;
    default: return false;
  }
}

// Each sum follows the fields in writing order, with 4 for a length or a count: a setup holds at
// most 1 + 4 + 4096 + 4 + 256 * 4100 = 1,053,705 bytes. A field added to a body must be added here
// too, or sendFrame turns down the largest ones.
size_t bodyBound(Kind kind) {
  switch (kind) {
    case Kind::setup: return 1 + 4 + kPathBound + 4 + kModulesBound * (4 + kPathBound);
    case Kind::mark:
    case Kind::list:
    case Kind::modules: return 0;
    case Kind::place: return kNameSize;
    case Kind::sign: return kNameSize + 4 + kDigestsBound * (1 + 4 + kDigestBound);
    case Kind::login: return kNameSize + 4 + kPinBound;
    case Kind::ready: return 1;
    case Kind::marked: return 1 + 8 + 1;
    case Kind::listed: return 4;
    case Kind::placed: return 1 + 8 + 1;
    // Enough for RSA-16384 signatures of a 30,000-document transaction.
    case Kind::signatures: return 64 << 20;
    case Kind::loggedIn: return 1;
    case Kind::moduleFacts: return 4 + kModulesBound * (4 + kNameBound + 4 + kPathBound + 1 + 4 + kMessageBound + 4);
    case Kind::failed: return 4 + kMessageBound;
    case Kind::identity: return 4 + kCertificateBound + 1 + 8 + 1 + 1;
    case Kind::note: return 1 + 4 + kNameBound + 4 + kPathBound;
    case Kind::progress: return 0;
    case Kind::log: return 4 + kMessageBound;
  }
  return 0;
}

Writer& Writer::u8(uint8_t value) {
  body_.push_back(value);
  return *this;
}

Writer& Writer::u32(uint32_t value) {
  putBigEndian(body_, value, 4);
  return *this;
}

Writer& Writer::u64(uint64_t value) {
  putBigEndian(body_, value, 8);
  return *this;
}

Writer& Writer::bytes(std::span<const uint8_t> value) {
  u32(static_cast<uint32_t>(value.size()));
  body_.insert(body_.end(), value.begin(), value.end());
  return *this;
}

Writer& Writer::text(std::string_view value) {
  return bytes(std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

// The hash carries its length although it is fixed, which makes the 40 bytes of kNameSize.
Writer& Writer::name(const IdentityName& value) {
  bytes(value.hash);
  return u32(value.ordinal);
}

// Compares with what is left rather than adding to at_, so a huge size cannot wrap round. The
// result is a view into the body, valid only as long as the body is.
std::span<const uint8_t> Reader::take(size_t size) {
  if (bad_) return {};
  if (size > body_.size() - at_) {
    bad_ = "a field runs past the end";
    return {};
  }
  auto part = body_.subspan(at_, size);
  at_ += size;
  return part;
}

uint8_t Reader::u8() {
  auto part = take(1);
  return part.empty() ? 0 : part[0];
}

// After a failed take the span is empty and this gives 0, so later lengths and counts read as 0
// too.
uint32_t Reader::u32() { return static_cast<uint32_t>(getBigEndian(take(4))); }

uint64_t Reader::u64() { return getBigEndian(take(8)); }

bool Reader::flag() {
  uint8_t value = u8();
  if (value > 1) refuse("a flag is neither 0 nor 1");
  return value == 1;
}

std::vector<uint8_t> Reader::bytes(size_t bound) {
  uint32_t size = u32();
  if (size > bound) {
    refuse(fmt::format("a field of {} bytes passes its bound of {}", size, bound));
    return {};
  }
  auto part = take(size);
  return std::vector<uint8_t>(part.begin(), part.end());
}

std::string Reader::text(size_t bound) {
  auto raw = bytes(bound);
  return std::string(raw.begin(), raw.end());
}

// A longer hash is already refused by bytes(32); the check here catches a shorter one.
IdentityName Reader::name() {
  IdentityName name;
  name.hash = bytes(32);
  if (!bad_ && name.hash.size() != 32) refuse("an identity's name is not a SHA-256");
  name.ordinal = u32();
  return name;
}

// With 100 bytes left and a smallest of 5, a count of 20 passes and 21 is refused. A refusal gives
// 0, so the caller's loop does not run.
size_t Reader::count(size_t bound, size_t smallest) {
  uint32_t value = u32();
  if (value > bound) {
    refuse(fmt::format("a count of {} passes its bound of {}", value, bound));
    return 0;
  }
  // Each of them takes room: a count the body cannot hold is refused before
  // anything is made for it.
  if (!bad_ && smallest > 0 && value > (body_.size() - at_) / smallest) {
    refuse(fmt::format("a count of {} does not fit in the body", value));
    return 0;
  }
  return value;
}

// The first reason stays, as later ones may only follow from it.
void Reader::refuse(std::string reason) {
  if (!bad_) bad_ = std::move(reason);
}

Result<void> Reader::finish() {
  if (!bad_ && at_ != body_.size()) bad_ = fmt::format("{} bytes follow the last field", body_.size() - at_);
  if (bad_) return fail(*bad_);
  return {};
}

// After tooLarge the socket is still between frames and can carry another. After the other ends
// part of this frame may have gone, and a new one would be misread.
std::expected<void, SendEnd> sendFrame(int socket, Kind kind, uint32_t call, std::span<const uint8_t> body) {
  if (body.size() > bodyBound(kind)) return std::unexpected(SendEnd::tooLarge);
  std::vector<uint8_t> head;
  head.reserve(kHeadSize);
  putBigEndian(head, body.size(), 4);
  head.push_back(static_cast<uint8_t>(kind));
  putBigEndian(head, call, 4);
  // Head and body in one call: a small frame is one write, and one wake-up
  // of the reader.
  size_t headLeft = head.size(), bodyLeft = body.size();
  // The socket may take only part: if 50 bytes of a 9-byte head and a 100-byte body go, the head
  // is done, 59 bytes are left and the next round starts at body offset 41.
  while (headLeft + bodyLeft > 0) {
    iovec parts[2];
    int count = 0;
    if (headLeft > 0) parts[count++] = {head.data() + head.size() - headLeft, headLeft};
    if (bodyLeft > 0) {
      parts[count++] = {const_cast<uint8_t*>(body.data()) + body.size() - bodyLeft, bodyLeft};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE.
    ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::unexpected(SendEnd::timedOut);
    if (sent <= 0) return std::unexpected(SendEnd::gone);
    auto done = static_cast<size_t>(sent);
    size_t fromHead = std::min(done, headLeft);
    headLeft -= fromHead;
    bodyLeft -= done - fromHead;
  }
  return {};
}

namespace {

// Reads exactly `out.size()` bytes: 0 when all came, else the read's end.
std::optional<ReadEnd> readExactly(int socket, std::span<uint8_t> out, bool atFrameStart) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::recv(socket, out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadEnd::stalled;
    // Only an end before a head's first byte is an orderly close; one before a body's first byte
    // still cuts a frame short.
    if (n == 0 && got == 0 && atFrameStart) return ReadEnd::closed;
    if (n <= 0) return ReadEnd::broken;
    got += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

// The kind is checked first because the bound depends on it, and the length before the resize, so
// no head can make this allocate over 64 MiB. After a refusal the body is still unread on the
// socket, so no further frame can be read from it.
std::expected<Frame, ReadFailure> readFrame(int socket, bool fromTheHelper) {
  uint8_t head[kHeadSize];
  if (auto end = readExactly(socket, head, true)) {
    return std::unexpected(ReadFailure{*end, *end == ReadEnd::closed ? "closed" : "stopped in a frame's head"});
  }
  auto size = static_cast<size_t>(getBigEndian(std::span(head, 4)));
  Frame frame;
  frame.kind = static_cast<Kind>(head[4]);
  frame.call = static_cast<uint32_t>(getBigEndian(std::span(head + 5, 4)));
  bool known = fromTheHelper ? fromHelper(frame.kind) : fromAgent(frame.kind);
  if (!known) {
    return std::unexpected(ReadFailure{ReadEnd::refused, fmt::format("a frame of unknown kind {}", head[4])});
  }
  if (size > bodyBound(frame.kind)) {
    return std::unexpected(ReadFailure{
        ReadEnd::refused, fmt::format("a frame of kind {} with {} bytes, past its bound of {}", head[4], size,
                                      bodyBound(frame.kind))});
  }
  frame.body.resize(size);
  if (auto end = readExactly(socket, frame.body, false)) {
    return std::unexpected(ReadFailure{*end, "stopped in a frame's body"});
  }
  return frame;
}

std::vector<uint8_t> certificateHash(std::span<const uint8_t> der) {
  std::vector<uint8_t> hash(SHA256_DIGEST_LENGTH);
  SHA256(der.data(), der.size(), hash.data());
  return hash;
}

}  // namespace zavivede::platform::store
