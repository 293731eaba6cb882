// The helper's side of the store's socket pair, read by the agent's own
// channel (the reader of a real socket, the one the store runs) and every
// answer read by the store's own decoders: the head and its kind refused
// before the body is read, the frames a call may get and the ones it may
// not, notes and log lines, and each answer's fields and bounds.
//
// The input is what the helper writes, all of it, before it closes its
// sending side. The agent makes the calls it makes of a helper, one after
// the other (setup, list, mark, place, sign a batch of two, login, modules),
// numbered from 1 as the channel numbers them, and ends the helper whose
// answer does not read. The target walks the same bytes on its own and says
// what each call must get: a malformed frame ends the helper, a well-formed
// one is taken, and an answer the decoders take is exactly what the agent's
// own writer would write for what they read.
//
// fuzz-dictionary: store_frames
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "platform/identity/store_answers.h"
#include "platform/identity/store_channel.h"
#include "platform/identity/store_protocol.h"

namespace store_frames_fuzz {

using namespace zavivede;
using platform::ModuleState;
using platform::StoreChannel;
using platform::TokenPlace;
using namespace platform::store;
using platform::store::Frame;
using platform::store::Kind;
using platform::store::Writer;

[[noreturn]] void fault() { __builtin_trap(); }

void require(bool holds) {
  if (!holds) fault();
}

uint64_t bigEndian(const uint8_t* at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = value << 8 | at[i];
  return value;
}

// What the target reads in the bytes on its own, without the agent's reader.
struct Walk {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  struct Head {
    size_t length;
    Kind kind;
    uint32_t call;
  };

  // The next frame whole, or nothing: the stream ends, or ends inside it.
  std::optional<Head> head() const {
    if (size - at < kHeadSize) return std::nullopt;
    return Head{static_cast<size_t>(bigEndian(data + at, 4)), static_cast<Kind>(data[at + 4]),
                static_cast<uint32_t>(bigEndian(data + at + 5, 4))};
  }
};

// A text field of the body from `at`, within its bound: its end, or nothing.
std::optional<size_t> textAt(const std::vector<uint8_t>& body, size_t at, size_t bound) {
  if (body.size() - at < 4) return std::nullopt;
  size_t length = bigEndian(body.data() + at, 4);
  if (length > bound || length > body.size() - at - 4) return std::nullopt;
  return at + 4 + length;
}

// Whether a log line or a note reads, as the target reads them.
bool logReads(const std::vector<uint8_t>& body) {
  auto end = textAt(body, 0, kMessageBound);
  return end && *end == body.size();
}

bool noteReads(const std::vector<uint8_t>& body) {
  if (body.empty() || body[0] > static_cast<uint8_t>(platform::ModuleStep::loggingIn)) return false;
  auto name = textAt(body, 1, kNameBound);
  if (!name) return false;
  auto library = textAt(body, *name, kPathBound);
  return library && *library == body.size();
}

// What a call must get: the frames it keeps (not notes, not progress), or the end of
// the helper before its answer was in.
struct Expected {
  bool answered = false;
  std::vector<Frame> frames;
};

Expected expect(Walk& walk, Kind request, uint32_t call, bool& over) {
  Expected expected;
  while (!over) {
    auto head = walk.head();
    if (!head) {
      over = true;
      break;
    }
    bool helpers = fromHelper(head->kind);
    if (!helpers || head->length > bodyBound(head->kind) || head->length > walk.size - walk.at - kHeadSize) {
      over = true;
      break;
    }
    std::vector<uint8_t> body(walk.data + walk.at + kHeadSize, walk.data + walk.at + kHeadSize + head->length);
    walk.at += kHeadSize + head->length;
    if (head->kind == Kind::log) {
      if (!logReads(body) || head->call != 0) over = true;
      continue;
    }
    bool ends = false;
    if (head->call != call || !answers(request, head->kind, ends)) {
      over = true;
      break;
    }
    if (head->kind == Kind::note) {
      if (!noteReads(body)) over = true;
      continue;
    }
    // A signature made: the word that the batch goes on, nothing to keep.
    if (head->kind == Kind::progress) continue;
    expected.frames.push_back(Frame{head->kind, head->call, std::move(body)});
    if (ends) {
      expected.answered = true;
      break;
    }
  }
  if (!expected.answered) expected.frames.clear();
  return expected;
}

bool same(const std::vector<Frame>& got, const std::vector<Frame>& expected) {
  if (got.size() != expected.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].kind != expected[i].kind || got[i].call != expected[i].call || got[i].body != expected[i].body) {
      return false;
    }
  }
  return true;
}

// An answer the decoders took is the one the helper's writer makes of it:
// nothing malformed was let through.
void writtenAgain(const std::vector<uint8_t>& body, Writer& written) { require(written.body() == body); }

Writer& place(Writer& out, const TokenPlace& place) {
  return out.flag(place.onToken).i64(place.slot).flag(place.needsLogin);
}

const IdentityName kName{std::vector<uint8_t>(32, 0x5a), 0};

// The agent's calls, as the store makes them of a helper.
struct Call {
  Kind kind;
  std::vector<uint8_t> body;
};

std::vector<Call> calls() {
  std::vector<Call> all;
  all.push_back({Kind::setup, Writer().u8(kVersion).text("/home/user/.pki/nssdb").u32(0).body()});
  all.push_back({Kind::list, {}});
  all.push_back({Kind::mark, {}});
  all.push_back({Kind::place, Writer().name(kName).body()});
  Writer sign;
  sign.name(kName).u32(2);
  for (uint8_t fill : {1, 2}) sign.u8(static_cast<uint8_t>(platform::HashKind::Sha256)).bytes(std::vector<uint8_t>(32, fill));
  all.push_back({Kind::sign, std::move(sign.body())});
  all.push_back({Kind::login, Writer().name(kName).text("123456").body()});
  all.push_back({Kind::modules, {}});
  return all;
}

// Reads a call's answer as the store does, checking what was taken; false:
// it does not read, and the store ends the helper.
bool decode(Kind request, const std::vector<Frame>& frames) {
  const Frame& last = frames.back();
  if (last.kind == Kind::failed) {
    auto message = readFailure(last.body);
    if (message) writtenAgain(last.body, Writer().text(*message));
    return message.has_value();
  }
  switch (request) {
    case Kind::setup: {
      bool read = readGreeting(last.body).has_value();
      if (read) writtenAgain(last.body, Writer().u8(kVersion));
      return read;
    }
    case Kind::list: {
      size_t sent = 0;
      for (size_t i = 0; i + 1 < frames.size(); ++i, ++sent) {
        auto identity = readListedIdentity(frames[i].body);
        if (!identity) return false;
        require(!identity->der.empty() && identity->der.size() <= kCertificateBound);
        Writer written;
        written.bytes(identity->der);
        place(written, identity->place).u8(static_cast<uint8_t>(identity->kind));
        writtenAgain(frames[i].body, written);
      }
      auto count = readListed(last.body);
      if (count) writtenAgain(last.body, Writer().u32(*count));
      return count && *count == sent;
    }
    case Kind::mark: {
      auto mark = readMarked(last.body);
      if (mark) writtenAgain(last.body, Writer().flag(mark->has).u64(mark->value).flag(mark->tokens));
      return mark.has_value();
    }
    case Kind::place: {
      auto placed = readPlaced(last.body);
      if (placed) {
        Writer written;
        writtenAgain(last.body, place(written, *placed));
      }
      return placed.has_value();
    }
    case Kind::sign: {
      auto signatures = readSignatures(last.body, 2);
      if (!signatures) return false;
      require(signatures->size() == 2);
      Writer written;
      written.u32(2);
      for (const auto& signature : *signatures) {
        require(!signature.empty() && signature.size() <= kSignatureBound);
        written.bytes(signature);
      }
      writtenAgain(last.body, written);
      return true;
    }
    case Kind::login: {
      auto already = readLoggedIn(last.body);
      if (already) writtenAgain(last.body, Writer().flag(*already));
      return already.has_value();
    }
    case Kind::modules: {
      auto modules = readModuleFacts(last.body);
      if (!modules) return false;
      require(modules->size() <= kModulesBound);
      Writer written;
      written.u32(static_cast<uint32_t>(modules->size()));
      for (const ModuleState& state : *modules) {
        written.text(state.module.name).text(state.module.library).u8(static_cast<uint8_t>(state.kind));
        written.text(state.detail).u32(static_cast<uint32_t>(state.tokens));
      }
      writtenAgain(last.body, written);
      return true;
    }
    default: fault();
  }
}

ZV_FUZZ_TARGET(store_frames) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fault();
  FileDescriptor agent(ends[0]);
  FileDescriptor helper(ends[1]);
  // All of it waits in the socket before the first call; what does not fit
  // is left out, and the stream then ends inside a frame, as a helper's may.
  int room = 4 << 20;
  ::setsockopt(helper.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(helper.get(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(helper.get(), SHUT_WR);

  // No process behind it: the channel meets the end of the stream as the
  // end of a helper that died, and kills and reaps nothing.
  StoreChannel channel(platform::StartedHelper{std::move(agent), platform::HelperProcess()},
                       std::chrono::seconds(10), 1);
  Walk walk{data, sent};
  bool over = false;
  uint32_t id = 0;
  for (const Call& call : calls()) {
    ++id;
    Expected expected = expect(walk, call.kind, id, over);
    auto got = channel.call(call.kind, call.body);
    require(got.has_value() == expected.answered);
    if (!got) {
      // Every call after the end fails too: the channel is over.
      continue;
    }
    require(same(*got, expected.frames));
    for (const Frame& frame : *got) require(frame.body.size() <= bodyBound(frame.kind));
    bool read = decode(call.kind, *got);
    // A helper that could not be set up is stopped, as the store stops it.
    bool setUp = call.kind != Kind::setup || (read && got->back().kind == Kind::ready);
    if (!read) channel.refuse("an answer that does not read");
    if (!read || !setUp) {
      over = true;
      channel.stop();
    }
  }
}

}  // namespace store_frames_fuzz
