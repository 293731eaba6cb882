/*
 * Turns the body of each helper answer into a typed value or an error. Most readers hand readWhole
 * a callback that takes the fields in wire order; listed identities run the same steps by hand to
 * put a prefix on the error. Refusals noted along the way surface at finish(), so a value leaves
 * only once that has passed. No state is kept between calls.
 */
#include "platform/identity/store_answers.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/identity/store_protocol.h"

namespace zavivede::platform::store {
namespace {

// The value read, or why the body does not read.
template <typename Read>
auto readWhole(std::span<const uint8_t> body, Read read) -> Result<decltype(read(std::declval<Reader&>()))> {
  Reader in(body);
  auto value = read(in);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return value;
}

// Checks nothing itself: both users call finish() after it, and the field order here is the wire
// order.
TokenPlace readPlace(Reader& in) {
  TokenPlace place;
  place.onToken = in.flag();
  place.slot = in.i64();
  place.needsLogin = in.flag();
  return place;
}

}  // namespace

Result<void> readGreeting(std::span<const uint8_t> body) {
  auto version = readWhole(body, [](Reader& in) { return in.u8(); });
  if (!version) return std::unexpected(version.error().prefixed("its greeting does not read: "));
  // Only an equal version passes; an older helper is turned away like a newer one.
  if (*version != kVersion) return fail(fmt::format("it speaks version {}, not {}", *version, kVersion));
  return {};
}

// The value is the helper's message; an error means the body itself did not read.
Result<std::string> readFailure(std::span<const uint8_t> body) {
  return readWhole(body, [](Reader& in) { return in.text(kMessageBound); });
}

Result<ListedIdentity> readListedIdentity(std::span<const uint8_t> body) {
  Reader in(body);
  ListedIdentity identity;
  identity.der = in.bytes(kCertificateBound);
  identity.place = readPlace(in);
  uint8_t kind = in.u8();
  if (identity.der.empty()) in.refuse("an identity without a certificate");
  // Holds only while Other is the last enumerator: a kind added after it would be refused.
  if (kind > static_cast<uint8_t>(KeyKind::Other)) in.refuse("a key of an unknown kind");
  if (auto read = in.finish(); !read) return std::unexpected(read.error().prefixed("an identity that does not read: "));
  identity.kind = static_cast<KeyKind>(kind);
  return identity;
}

Result<uint32_t> readListed(std::span<const uint8_t> body) {
  return readWhole(body, [](Reader& in) { return in.u32(); });
}

Result<TokenPlace> readPlaced(std::span<const uint8_t> body) { return readWhole(body, readPlace); }

Result<StoreMark> readMarked(std::span<const uint8_t> body) {
  return readWhole(body, [](Reader& in) {
    // One after the other: the order of a braced list's fields is the order
    // they are read in.
    StoreMark read{in.flag(), in.u64(), in.flag()};
    return read;
  });
}

// A false inside the Result is a good answer, so callers must test the Result and its value
// separately.
Result<bool> readLoggedIn(std::span<const uint8_t> body) {
  return readWhole(body, [](Reader& in) { return in.flag(); });
}

Result<Signatures> readSignatures(std::span<const uint8_t> body, size_t digests) {
  return readWhole(body, [&](Reader& in) {
    size_t count = in.count(kDigestsBound, 4);
    if (count != digests) in.refuse(fmt::format("{} signatures for {} digests", count, digests));
    Signatures signatures;
    signatures.reserve(std::min(count, digests));
    // Both limits matter: 5 signatures for 3 digests are refused above, and the loop still stops
    // after 3.
    for (size_t i = 0; i < count && i < digests; ++i) {
      signatures.push_back(in.bytes(kSignatureBound));
      if (signatures.back().empty()) in.refuse("an empty signature");
    }
    return signatures;
  });
}

Result<std::vector<ModuleState>> readModuleFacts(std::span<const uint8_t> body) {
  return readWhole(body, [](Reader& in) {
    // The sum follows the fields read below (name, library, state, detail, tokens), 17 per entry;
    // a new field needs its term here.
    size_t count = in.count(kModulesBound, 4 + 4 + 1 + 4 + 4);
    std::vector<ModuleState> states;
    for (size_t i = 0; i < count; ++i) {
      ModuleState state;
      state.module.name = in.text(kNameBound);
      state.module.library = in.text(kPathBound);
      uint8_t kind = in.u8();
      // States start at 1, so 0 is refused as well as anything above 3.
      if (kind < static_cast<uint8_t>(ModuleState::Kind::loaded) ||
          kind > static_cast<uint8_t>(ModuleState::Kind::leftOut)) {
        in.refuse("a module in an unknown state");
      }
      state.kind = static_cast<ModuleState::Kind>(kind);
      state.detail = in.text(kMessageBound);
      state.tokens = in.u32();
      states.push_back(std::move(state));
    }
    return states;
  });
}

}  // namespace zavivede::platform::store
