// The words of the agent and the store's helper: each side reads the other's
// frames as a stranger's, within bounds checked before anything is read.
#include "platform/identity/store_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/file_descriptor.h"

namespace zavivede::platform::store {
namespace {

struct SocketPair {
  FileDescriptor agent;
  FileDescriptor helper;
  SocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    agent.reset(ends[0]);
    helper.reset(ends[1]);
  }
};

// A head as a stranger may write it.
std::vector<uint8_t> head(uint32_t size, uint8_t kind, uint32_t call) {
  return {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
          static_cast<uint8_t>(size),       kind,
          static_cast<uint8_t>(call >> 24), static_cast<uint8_t>(call >> 16), static_cast<uint8_t>(call >> 8),
          static_cast<uint8_t>(call)};
}

void writeAll(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(StoreProtocol, FieldsReadBackAsWritten) {
  IdentityName name{certificateHash(std::vector<uint8_t>{1, 2, 3}), 2};
  Writer out;
  out.u8(7).u32(0xdeadbeef).u64(0x0102030405060708ULL).i64(-5).flag(true).bytes(std::vector<uint8_t>{9, 8});
  out.text("módulo \"x\"").name(name);
  Reader in(out.body());
  EXPECT_EQ(in.u8(), 7);
  EXPECT_EQ(in.u32(), 0xdeadbeefu);
  EXPECT_EQ(in.u64(), 0x0102030405060708ULL);
  EXPECT_EQ(in.i64(), -5);
  EXPECT_TRUE(in.flag());
  EXPECT_EQ(in.bytes(2), (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(in.text(64), "módulo \"x\"");
  EXPECT_EQ(in.name(), name);
  EXPECT_TRUE(in.finish().has_value());
}

// Every way a body may not read, each found once and the rest read as empty.
TEST(StoreProtocol, ABodyThatDoesNotReadAsItMustIsRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    std::function<void(Reader&)> read;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"short", {0, 0}, [](Reader& in) { in.u32(); }, "runs past the end"},
      {"trailing", {1, 2}, [](Reader& in) { in.u8(); }, "1 bytes follow"},
      {"field past its bound", Writer().bytes(std::vector<uint8_t>(10)).body(),
       [](Reader& in) { in.bytes(9); }, "passes its bound of 9"},
      // A length the body does not hold: nothing is made for it.
      {"length past the body", {0xff, 0xff, 0xff, 0xf0}, [](Reader& in) { in.bytes(SIZE_MAX); }, "runs past the end"},
      {"flag", {2}, [](Reader& in) { in.flag(); }, "neither 0 nor 1"},
      {"count past its bound", Writer().u32(11).body(), [](Reader& in) { in.count(10, 1); }, "passes its bound of 10"},
      {"count the body cannot hold", Writer().u32(5).u32(0).body(), [](Reader& in) { in.count(100, 4); },
       "does not fit"},
      {"name of another hash", Writer().bytes(std::vector<uint8_t>(20)).u32(0).body(), [](Reader& in) { in.name(); },
       "not a SHA-256"},
  };
  for (const auto& c : cases) {
    Reader in(c.body);
    c.read(in);
    auto read = in.finish();
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_NE(read.error().message.find(c.reason), std::string::npos) << c.what << ": " << read.error().message;
    // Once bad, every field reads as empty and the first reason stays.
    EXPECT_EQ(in.u8(), 0u) << c.what;
    EXPECT_EQ(in.finish().error().message, read.error().message) << c.what;
  }
}

// The helper stops a listing where the agent would refuse it: a store of
// large certificates is listed in part rather than not at all.
TEST(StoreProtocol, AListingFitsItsBoundOfBytesToTheByte) {
  struct Case {
    size_t held, next;
    bool fits;
  } cases[] = {
      {0, 0, true},
      {0, kListingBytesBound, true},
      {0, kListingBytesBound + 1, false},
      {kListingBytesBound - 100, 100, true},
      {kListingBytesBound - 100, 101, false},
      {kListingBytesBound, 0, true},
      {kListingBytesBound, 1, false},
      {1, SIZE_MAX, false},  // no wrap past the bound
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitsListing(c.held, c.next), c.fits) << c.held << " + " << c.next;
  }
}

TEST(StoreProtocol, FramesCrossTheSocketPair) {
  SocketPair pair;
  std::vector<uint8_t> body = Writer().u32(3).body();
  ASSERT_TRUE(sendFrame(pair.helper.get(), Kind::listed, 42, body).has_value());
  ASSERT_TRUE(sendFrame(pair.helper.get(), Kind::progress, 42, {}).has_value());
  auto first = readFrame(pair.agent.get(), true);
  ASSERT_TRUE(first.has_value()) << first.error().reason;
  EXPECT_EQ(first->kind, Kind::listed);
  EXPECT_EQ(first->call, 42u);
  EXPECT_EQ(first->body, body);
  auto second = readFrame(pair.agent.get(), true);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->body.empty());
  pair.helper.reset();
  auto end = readFrame(pair.agent.get(), true);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().end, ReadEnd::closed);
}

// A head is judged before its body is waited for: a stranger's claim of a
// gigabyte costs nothing, and one that stops in a frame is a broken one.
TEST(StoreProtocol, HeadsAreRefusedBeforeTheirBodies) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool fromTheHelper;
    ReadEnd end;
  };
  std::vector<Case> cases = {
      {"unknown kind", head(0, 200, 1), true, ReadEnd::refused},
      {"a request from the helper", head(0, static_cast<uint8_t>(Kind::list), 1), true, ReadEnd::refused},
      {"an answer from the agent", head(4, static_cast<uint8_t>(Kind::listed), 1), false, ReadEnd::refused},
      {"an identity of a gigabyte", head(1u << 30, static_cast<uint8_t>(Kind::identity), 1), true, ReadEnd::refused},
      {"a log line past its bound", head(kMessageBound + 5, static_cast<uint8_t>(Kind::log), 0), true,
       ReadEnd::refused},
      {"a mark with a body", head(1, static_cast<uint8_t>(Kind::mark), 1), false, ReadEnd::refused},
      {"a half head", {0, 0, 0}, true, ReadEnd::broken},
      {"a body cut short", head(8, static_cast<uint8_t>(Kind::marked), 1), true, ReadEnd::broken},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    writeAll(pair.helper.get(), c.bytes);
    // Closed after the bytes: a reader that waited for more would see the end
    // and say "broken" instead.
    if (c.end == ReadEnd::broken) pair.helper.reset();
    auto frame = readFrame(pair.agent.get(), c.fromTheHelper);
    ASSERT_FALSE(frame.has_value()) << c.what;
    EXPECT_EQ(frame.error().end, c.end) << c.what << ": " << frame.error().reason;
  }
}

TEST(StoreProtocol, AFramePastItsBoundIsNotSentAtAll) {
  SocketPair pair;
  std::vector<uint8_t> tooLong(kMessageBound + 8, 'x');
  auto sent = sendFrame(pair.helper.get(), Kind::log, 0, tooLong);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), SendEnd::tooLarge);
  pair.helper.reset();
  EXPECT_EQ(readFrame(pair.agent.get(), true).error().end, ReadEnd::closed);
}

TEST(StoreProtocol, EachRequestHasItsAnswersAndItsEnd) {
  struct Case {
    Kind request;
    Kind answer;
    bool answers;
    bool ends;
  };
  std::vector<Case> cases = {
      {Kind::setup, Kind::ready, true, true},       {Kind::setup, Kind::note, false, false},
      {Kind::mark, Kind::marked, true, true},       {Kind::mark, Kind::identity, false, false},
      {Kind::list, Kind::identity, true, false},    {Kind::list, Kind::listed, true, true},
      {Kind::list, Kind::note, true, false},        {Kind::list, Kind::progress, false, false},
      {Kind::sign, Kind::progress, true, false},    {Kind::sign, Kind::signatures, true, true},
      {Kind::sign, Kind::placed, false, false},     {Kind::login, Kind::loggedIn, true, true},
      {Kind::login, Kind::failed, true, true},      {Kind::place, Kind::signatures, false, false},
      {Kind::place, Kind::placed, true, true},      {Kind::modules, Kind::moduleFacts, true, true},
      {Kind::modules, Kind::log, false, false},
  };
  for (const auto& c : cases) {
    bool ends = false;
    bool answers = store::answers(c.request, c.answer, ends);
    EXPECT_EQ(answers, c.answers) << static_cast<int>(c.request) << " " << static_cast<int>(c.answer);
    if (answers) {
      EXPECT_EQ(ends, c.ends) << static_cast<int>(c.request) << " " << static_cast<int>(c.answer);
    }
  }
}

}  // namespace
}  // namespace zavivede::platform::store
