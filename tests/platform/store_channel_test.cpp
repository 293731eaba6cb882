// The agent's side of a helper, with the test playing the helper on the
// other end of a real socket pair, and a real child process standing for it
// to be killed and reaped.
#include "platform/identity/store_channel.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "kit/eventually.h"

namespace zavivede::platform {
namespace {

using namespace std::chrono_literals;
using store::Frame;
using store::Kind;
using store::Writer;

// The test as the helper: its end of the socket pair, and the channel that
// the agent would hold over the other.
struct PlayedHelper {
  FileDescriptor side;
  std::unique_ptr<StoreChannel> channel;
  pid_t pid = -1;

  explicit PlayedHelper(std::chrono::milliseconds step = 10s) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    side.reset(ends[1]);
    // A process that only waits to be ended, as a helper stuck in a module.
    auto stand = startHelper("/bin/sleep", {"600"});
    EXPECT_TRUE(stand.has_value()) << stand.error().message;
    pid = stand->process.pid();
    channel = std::make_unique<StoreChannel>(StartedHelper{FileDescriptor(ends[0]), std::move(stand->process)}, step, 1);
  }

  // The next request the agent sent.
  Frame request() {
    auto frame = store::readFrame(side.get(), false);
    EXPECT_TRUE(frame.has_value());
    return frame.value_or(Frame{});
  }

  void answer(Kind kind, uint32_t call, const std::vector<uint8_t>& body = {}) {
    ASSERT_TRUE(store::sendFrame(side.get(), kind, call, body).has_value());
  }

  void raw(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(side.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  void note(uint32_t call, const std::string& module, ModuleStep step) {
    answer(Kind::note, call, Writer().u8(static_cast<uint8_t>(step)).text(module).text("/lib/" + module + ".so").body());
  }

  std::future<Result<std::vector<Frame>>> callLater(Kind kind, std::vector<uint8_t> body = {}) {
    return std::async(std::launch::async, [this, kind, body] { return channel->call(kind, body); });
  }

  bool standInAlive() const { return ::kill(pid, 0) == 0; }

  // A zombie: it ended, and nobody has waited for it yet.
  bool deadButNotReaped() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }
};

std::vector<uint8_t> markBody(uint64_t mark) { return Writer().flag(true).u64(mark).flag(false).body(); }

TEST(StoreChannel, CallsGetTheirOwnAnswersInWhateverOrderTheyCome) {
  PlayedHelper helper;
  auto first = helper.callLater(Kind::mark);
  Frame a = helper.request();
  auto second = helper.callLater(Kind::list);
  Frame b = helper.request();
  EXPECT_NE(a.call, b.call);
  // The listing first, with its identities and notes, then the mark.
  helper.note(b.call, "card", ModuleStep::listing);
  helper.answer(Kind::identity, b.call, {1, 2, 3});
  helper.answer(Kind::identity, b.call, {4});
  helper.note(b.call, "", static_cast<ModuleStep>(0));
  helper.answer(Kind::listed, b.call, Writer().u32(2).body());
  helper.answer(Kind::marked, a.call, markBody(77));

  auto listing = second.get();
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  ASSERT_EQ(listing->size(), 3u) << "notes stay with the channel";
  EXPECT_EQ((*listing)[0].body, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(listing->back().kind, Kind::listed);
  auto mark = first.get();
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->back().body, markBody(77));
  EXPECT_FALSE(helper.channel->over());
  EXPECT_TRUE(helper.standInAlive());
}

// Whatever a helper sends that it may not ends it: the call in flight fails,
// the helper is killed and reaped, and no later call is sent to it.
TEST(StoreChannel, AnAnswerItMayNotGiveEndsTheHelper) {
  auto head = [](uint32_t size, uint8_t kind, uint32_t call) {
    return std::vector<uint8_t>{static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), kind,
                                0, 0, 0, static_cast<uint8_t>(call)};
  };
  struct Case {
    const char* what;
    std::function<void(PlayedHelper&, uint32_t call)> send;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"a frame for a call that does not wait", [](PlayedHelper& h, uint32_t call) { h.answer(Kind::marked, call + 9, markBody(1)); },
       "which does not wait"},
      {"the answer of another request", [](PlayedHelper& h, uint32_t call) { h.answer(Kind::placed, call, {0, 0}); },
       "for a request of kind"},
      {"an identity outside a listing", [](PlayedHelper& h, uint32_t call) { h.answer(Kind::identity, call, {1}); },
       "for a request of kind"},
      {"a frame of an unknown kind", [&](PlayedHelper& h, uint32_t call) { h.raw(head(0, 250, call)); },
       "unknown kind"},
      {"a request from the helper", [&](PlayedHelper& h, uint32_t call) { h.raw(head(0, 3, call)); }, "unknown kind"},
      {"an identity of a gigabyte", [&](PlayedHelper& h, uint32_t call) { h.raw(head(1u << 30, 96, call)); },
       "past its bound"},
      {"a note that does not read", [](PlayedHelper& h, uint32_t call) { h.answer(Kind::note, call, {1, 0, 0}); },
       "a note that does not read"},
      {"a note of an unknown step",
       [](PlayedHelper& h, uint32_t call) { h.answer(Kind::note, call, Writer().u8(99).text("m").text("l").body()); },
       "unknown step"},
      {"a log line said for a call",
       [](PlayedHelper& h, uint32_t call) { h.answer(Kind::log, call, Writer().text("line").body()); },
       "a log line for a call"},
  };
  for (const auto& c : cases) {
    PlayedHelper helper;
    auto mark = helper.callLater(Kind::mark);
    Frame request = helper.request();
    c.send(helper, request.call);
    auto result = mark.get();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_NE(result.error().message.find("it answered what it may not"), std::string::npos) << c.what << ": " << result.error().message;
    EXPECT_NE(result.error().message.find(c.reason), std::string::npos) << c.what << ": " << result.error().message;
    EXPECT_TRUE(helper.channel->over());
    EXPECT_FALSE(helper.standInAlive()) << c.what << ": killed and reaped";
    auto end = helper.channel->takeEnd();
    ASSERT_TRUE(end.has_value()) << c.what;
    EXPECT_FALSE(end->quit);
    EXPECT_FALSE(helper.channel->takeEnd().has_value()) << "told once";
    EXPECT_FALSE(helper.channel->call(Kind::mark, {}).has_value());
  }
}

// What a refused helper sent after the frame that ended it is not taken: a
// call is never answered by a helper that already answered what it may not,
// even when the answer was in the socket with the frame that did.
TEST(StoreChannel, TheAnswerAfterARefusedFrameIsNotTaken) {
  auto frame = [](Kind kind, uint32_t call, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> bytes = Writer().u32(static_cast<uint32_t>(body.size())).u8(static_cast<uint8_t>(kind)).u32(call).body();
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(uint32_t call)> refused;
  };
  const std::vector<Case> cases = {
      {"a note whose library passes its bound",
       [&](uint32_t call) {
         auto body = Writer().u8(0).text("m").u32(0x20000017).body();
         return frame(Kind::note, call, body);
       }},
      {"a log line said for a call", [&](uint32_t call) { return frame(Kind::log, call, Writer().text("line").body()); }},
      {"a frame for a call that does not wait", [&](uint32_t call) { return frame(Kind::marked, call + 9, markBody(1)); }},
  };
  for (const auto& c : cases) {
    PlayedHelper helper;
    auto mark = helper.callLater(Kind::mark);
    Frame request = helper.request();
    std::vector<uint8_t> bytes = c.refused(request.call);
    auto answer = frame(Kind::marked, request.call, markBody(1));
    bytes.insert(bytes.end(), answer.begin(), answer.end());
    helper.raw(bytes);
    auto result = mark.get();
    ASSERT_FALSE(result.has_value()) << c.what << ": answered by a refused helper";
    EXPECT_NE(result.error().message.find("it answered what it may not"), std::string::npos) << c.what << ": " << result.error().message;
  }
}

TEST(StoreChannel, AListingPastItsBoundEndsTheHelper) {
  PlayedHelper helper;
  auto listing = helper.callLater(Kind::list);
  Frame request = helper.request();
  std::thread flood([&] {
    for (size_t i = 0; i <= store::kIdentitiesBound; ++i) {
      if (!store::sendFrame(helper.side.get(), Kind::identity, request.call, {}).has_value()) return;
    }
  });
  auto result = listing.get();
  flood.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("more identities than a listing may hold"), std::string::npos)
      << result.error().message;
}

// A step of silence is a module that hangs: the module the call was last
// told to run is the one blamed, and a call told that the module returned is
// blamed on none.
TEST(StoreChannel, ASilentHelperIsEndedAfterAStepNamingTheModuleItRan) {
  for (bool returned : {false, true}) {
    PlayedHelper helper(300ms);
    auto began = std::chrono::steady_clock::now();
    auto signing = helper.callLater(Kind::sign);
    Frame request = helper.request();
    helper.note(request.call, "slow card", ModuleStep::signing);
    if (returned) helper.note(request.call, "", static_cast<ModuleStep>(0));
    auto result = signing.get();
    auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(result.has_value());
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);
    EXPECT_NE(result.error().message.find("it did not answer for 300 ms"), std::string::npos) << result.error().message;
    auto end = helper.channel->takeEnd();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(helper.standInAlive());
    if (returned) {
      EXPECT_TRUE(end->running.empty());
    } else {
      ASSERT_EQ(end->running.size(), 1u);
      EXPECT_EQ(end->running[0].module.name, "slow card");
      EXPECT_EQ(end->running[0].module.library, "/lib/slow card.so");
      EXPECT_EQ(end->running[0].step, ModuleStep::signing);
      EXPECT_NE(result.error().message.find("while token module \"slow card\" (/lib/slow card.so) was signing"),
                std::string::npos)
          << result.error().message;
    }
  }
}

TEST(StoreChannel, AHelperThatStopsInsideAFrameIsEndedAfterAStep) {
  PlayedHelper helper(300ms);
  auto mark = helper.callLater(Kind::mark);
  Frame request = helper.request();
  // A head that promises ten bytes, and two of them.
  helper.raw({0, 0, 0, 10, static_cast<uint8_t>(Kind::marked), 0, 0, 0, static_cast<uint8_t>(request.call), 1, 0});
  auto result = mark.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("it stopped inside a frame for 300 ms"), std::string::npos)
      << result.error().message;
  EXPECT_FALSE(helper.standInAlive());
}

TEST(StoreChannel, ABatchThatGoesOnIsNotEndedByItsLength) {
  PlayedHelper helper(300ms);
  auto signing = helper.callLater(Kind::sign);
  Frame request = helper.request();
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    helper.answer(Kind::progress, request.call);
  }
  helper.answer(Kind::signatures, request.call, Writer().u32(0).body());
  auto result = signing.get();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->back().kind, Kind::signatures);
}

// A crash fails every call in flight and blames the modules they ran.
TEST(StoreChannel, AHelperThatCrashesFailsEveryCallInFlight) {
  PlayedHelper helper;
  auto listing = helper.callLater(Kind::list);
  Frame list = helper.request();
  auto login = helper.callLater(Kind::login);
  Frame logIn = helper.request();
  helper.note(list.call, "reader", ModuleStep::listing);
  helper.note(logIn.call, "card", ModuleStep::loggingIn);
  // Whatever the helper said before it died is heard: it is in the socket
  // before the end, which comes once the process is gone.
  ::kill(helper.pid, SIGSEGV);
  ASSERT_TRUE(testing::eventually([&] { return helper.deadButNotReaped(); }));
  helper.side.reset();
  for (auto* call : {&listing, &login}) {
    auto result = call->get();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find("signal: Segmentation fault"), std::string::npos) << result.error().message;
  }
  auto end = helper.channel->takeEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->quit);
  ASSERT_EQ(end->running.size(), 2u);
}

TEST(StoreChannel, CallsStillWaitingWhenTheAgentQuitsFailThenWithNobodyBlamed) {
  PlayedHelper helper;
  auto signing = helper.callLater(Kind::sign);
  Frame request = helper.request();
  helper.note(request.call, "card", ModuleStep::signing);
  auto began = std::chrono::steady_clock::now();
  helper.channel->endCallsBy(began + 200ms);
  auto result = signing.get();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("the agent quits"), std::string::npos) << result.error().message;
  auto end = helper.channel->takeEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->quit);
  EXPECT_TRUE(end->running.empty());
  EXPECT_FALSE(helper.standInAlive());
}

TEST(StoreChannel, TheHelpersLogLinesAreEscapedAndBounded) {
  PlayedHelper helper;
  ::testing::internal::CaptureStderr();
  // Said while a call waits, as a store's lines are: the call reads them.
  auto mark = helper.callLater(Kind::mark);
  Frame request = helper.request();
  helper.answer(Kind::log, 0, Writer().text("Token \"Evil\x1b[31m\rRED\" removed").body());
  for (int i = 0; i < 300; ++i) helper.answer(Kind::log, 0, Writer().text("again").body());
  helper.answer(Kind::marked, request.call, markBody(1));
  ASSERT_TRUE(mark.get().has_value());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Token \"Evil\\x1b[31m\\x0dRED\" removed"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  size_t lines = 0;
  for (size_t at = log.find("again"); at != std::string::npos; at = log.find("again", at + 1)) ++lines;
  EXPECT_EQ(lines, 255u) << "256 lines in all, the first included";
  EXPECT_NE(log.find("logs too much"), std::string::npos);
}

}  // namespace
}  // namespace zavivede::platform
