#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

// What the agent and the helper that holds the user's store say to each
// other over their socket pair. It is ours, and each side reads the other's
// words as it would a stranger's: the helper hosts the users' token modules,
// foreign code that may write anything anywhere in its process.
//
// A frame is a head of nine bytes, its body's length (32 bits, big-endian),
// its kind (8 bits) and the call it belongs to (32 bits), then the body:
// fields one after the other, numbers big-endian, byte strings and texts
// after their 32-bit length. Every kind has a bound for its body, checked
// before a byte of it is read, and every field a bound of its own.
namespace zavivede::platform::store {

// Both sides come from one build; the number only tells two builds apart.
inline constexpr uint8_t kVersion = 1;

inline constexpr size_t kHeadSize = 9;

enum class Kind : uint8_t {
  // The agent's requests.
  setup = 1,  // the database folder and the modules left out; the first call
  mark,       // the store's change mark
  list,       // every identity
  place,      // where an identity's key lives, asked afresh
  sign,       // sign a batch of digests with an identity's key
  login,      // present a PIN to an identity's token
  modules,    // the registered modules and what became of each

  // The helper's answers: each call ends with one of them.
  ready = 64,   // setup done
  marked,       // the mark, when there is one, and whether tokens are in it
  listed,       // the listing is over: the number of identities sent
  placed,       // an identity's place
  signatures,   // one signature per digest, in their order
  loggedIn,     // whether the token was logged in already
  moduleFacts,  // the registered modules
  failed,       // the call failed: a message

  // What the helper says while a call goes on, or of its own.
  identity = 96,  // one identity of a listing
  note,           // the call now runs a module's code, or no longer does
  progress,       // a signature of the batch was made
  log,            // a line for the agent's log
};

// Whether a frame of that kind may come from the helper, or from the agent.
bool fromHelper(Kind kind);
bool fromAgent(Kind kind);
// Whether the kind may answer a call of that request kind; `ends`: it is the
// last frame of the call.
bool answers(Kind request, Kind answer, bool& ends);

// The most a body of that kind may hold.
size_t bodyBound(Kind kind);

// Bounds of single fields.
inline constexpr size_t kPathBound = 4096;
inline constexpr size_t kNameBound = 1024;
inline constexpr size_t kMessageBound = 4096;
inline constexpr size_t kCertificateBound = 256 * 1024;
inline constexpr size_t kDigestBound = 64;
inline constexpr size_t kSignatureBound = 2048;  // an RSA-16384 signature
inline constexpr size_t kPinBound = 256;
inline constexpr size_t kModulesBound = 256;  // modules in a database's list
// What one listing may bring in all: far beyond an accounting office's
// thousands of certificates, and still a bound on what the agent holds.
inline constexpr size_t kIdentitiesBound = 50000;
inline constexpr size_t kListingBytesBound = 64 << 20;
// Whether one more identity's body of `next` bytes keeps a listing that holds
// `held` bytes within kListingBytesBound: the agent refuses a listing past it,
// and the helper stops before it.
constexpr bool fitsListing(size_t held, size_t next) {
  return next <= kListingBytesBound && held <= kListingBytesBound - next;
}
// Digests of one batch: a transaction's reply is bounded to 4 MiB, some
// 30,000 documents.
inline constexpr size_t kDigestsBound = 100000;

struct Frame {
  Kind kind{};
  uint32_t call = 0;
  std::vector<uint8_t> body;
};

// An identity as both sides name it: the SHA-256 of its certificate's DER
// and how many identities with that certificate came before it in a listing
// (0, but for a certificate that two tokens hold).
struct IdentityName {
  std::vector<uint8_t> hash;
  uint32_t ordinal = 0;
  bool operator==(const IdentityName&) const = default;
};

// A body, one field after the other.
class Writer {
 public:
  Writer& u8(uint8_t value);
  Writer& u32(uint32_t value);
  Writer& u64(uint64_t value);
  Writer& i64(int64_t value) { return u64(static_cast<uint64_t>(value)); }
  Writer& flag(bool value) { return u8(value ? 1 : 0); }
  Writer& bytes(std::span<const uint8_t> value);
  Writer& text(std::string_view value);
  Writer& name(const IdentityName& value);

  std::vector<uint8_t>& body() { return body_; }

 private:
  std::vector<uint8_t> body_;
};

// The fields of a body, read in order. A field that is not there, or passes
// its bound, marks the whole body as bad and reads as empty from then on:
// the caller asks finish() once at the end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> body) : body_(body) {}

  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  int64_t i64() { return static_cast<int64_t>(u64()); }
  bool flag();
  std::vector<uint8_t> bytes(size_t bound);
  // A field that holds a secret, as text: no other copy of it is made.
  Secret secret(size_t bound);
  std::string text(size_t bound);
  IdentityName name();
  // A count of things that follow, each at least `smallest` bytes long.
  size_t count(size_t bound, size_t smallest);

  // Marks the body bad with this reason.
  void refuse(std::string reason);
  // Whether every field was there, within its bound, and nothing follows.
  Result<void> finish();

 private:
  std::span<const uint8_t> take(size_t size);

  std::span<const uint8_t> body_;
  size_t at_ = 0;
  std::optional<std::string> bad_;
};

// Why a frame was not all sent.
enum class SendEnd {
  gone,      // the peer closed its end, or the socket failed
  timedOut,  // the socket's send time-out passed: the peer does not read
  tooLarge,  // past its kind's bound: the peer would refuse it, so none of it went
};

// Sends the whole frame.
std::expected<void, SendEnd> sendFrame(int socket, Kind kind, uint32_t call, std::span<const uint8_t> body);

// How reading a frame ended when it did not give one.
enum class ReadEnd {
  closed,   // the peer closed its end between two frames
  broken,   // the connection broke off, inside a frame or on an error
  refused,  // a head of an unknown kind, one from the wrong side, or a body past its bound
  stalled,  // the peer stopped inside a frame for the socket's receive time-out
};

struct ReadFailure {
  ReadEnd end;
  std::string reason;
};

// Reads one frame from the other side (`fromTheHelper`: the agent reads the
// helper's), refusing a head before its body is read.
std::expected<Frame, ReadFailure> readFrame(int socket, bool fromTheHelper);

// The SHA-256 of a DER certificate, as names carry it.
std::vector<uint8_t> certificateHash(std::span<const uint8_t> der);

}  // namespace zavivede::platform::store
