// Stands in for the store's helper, speaking its frames on descriptor 3 and
// answering as a helper that hosts a misbehaving module might:
//
//   fake_store_helper --store-helper SCENARIO
//
//   ok                   a mark, and a listing of one identity, as a helper gives them
//   old-version          greets with another version of the protocol
//   identity-unreadable  a listing whose identity's certificate runs past its frame
//   count-mismatch       a listing of one identity that says it sent two
//   signature-count      no signature for the batch's digest
//   signature-empty      an empty signature for it
//   flag                 a mark whose flag is neither 0 nor 1
//   exit                 ends with status 3 when asked for the mark
//
// Every listing holds one identity whose "certificate" is the bytes "abc".
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSocket = 3;

// The kinds the agent and its helper use (platform/identity/store_protocol.h).
enum Kind : uint8_t {
  setup = 1, mark, list, place, sign, login, modules,
  ready = 64, marked, listed, placed, signatures, loggedIn, moduleFacts, failed,
  identity = 96, note, progress, log,
};

struct Body {
  std::vector<uint8_t> bytes;
  Body& u8(uint8_t value) {
    bytes.push_back(value);
    return *this;
  }
  Body& u32(uint32_t value) {
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Body& u64(uint64_t value) {
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Body& text(const std::string& value) {
    u32(static_cast<uint32_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
};

bool readAll(void* out, size_t size) {
  auto* at = static_cast<uint8_t*>(out);
  while (size > 0) {
    ssize_t n = ::read(kSocket, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void send(uint8_t kind, uint32_t call, const Body& body) {
  Body head;
  head.u32(static_cast<uint32_t>(body.bytes.size())).u8(kind).u32(call);
  head.bytes.insert(head.bytes.end(), body.bytes.begin(), body.bytes.end());
  if (::send(kSocket, head.bytes.data(), head.bytes.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
}

// An identity of a listing: the certificate, its place, its key's kind.
Body identityBody() { return Body().text("abc").u8(0).u64(0).u8(0).u8(0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string scenario = argv[2];
  for (bool first = true;; first = false) {
    uint8_t head[9];
    if (!readAll(head, sizeof head)) return 0;
    uint32_t size = static_cast<uint32_t>(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
    uint8_t kind = head[4];
    uint32_t call = static_cast<uint32_t>(head[5]) << 24 | head[6] << 16 | head[7] << 8 | head[8];
    std::vector<uint8_t> body(size);
    if (!readAll(body.data(), size)) return 0;
    if (first) {
      send(ready, call, Body().u8(scenario == "old-version" ? 99 : 1));
      continue;
    }
    switch (kind) {
      case mark:
        if (scenario == "exit") std::exit(3);
        // Tokens in the mark: the agent asks for every one.
        send(marked, call, Body().u8(scenario == "flag" ? 7 : 1).u64(5).u8(1));
        break;
      case list:
        if (scenario == "identity-unreadable") {
          send(identity, call, Body().u32(100).u8('a'));
          send(listed, call, Body().u32(1));
        } else {
          send(identity, call, identityBody());
          send(listed, call, Body().u32(scenario == "count-mismatch" ? 2 : 1));
        }
        break;
      case sign:
        if (scenario == "signature-empty") {
          send(signatures, call, Body().u32(1).u32(0));
        } else {
          send(signatures, call, Body().u32(0));
        }
        break;
      default:
        send(failed, call, Body().text("not in this scenario"));
        break;
    }
  }
}
