// Desktop notifications that ask the user, against a notification server of
// the test's own on a private dbus-daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/file_descriptor.h"
#include "platform/notifications.h"
#include "platform/session_bus.h"
#include "kit/sim/notification_server.h"
#include "kit/private_bus.h"

namespace zavivede::platform {
namespace {

using namespace std::chrono_literals;
using sim::NotificationServer;

// The longest a test waits for something that should happen. Waits end as soon as it does, so only
// a failing test takes this long.
constexpr auto kNoticeWait = 10s;

// What the two callbacks of one post said, as they came on the client's
// thread.
class PostOutcome {
 public:
  // Runs on the client's thread while the test may be waiting on its own. Every call is kept, not
  // just the first, so that a callback made twice shows in the counts.
  void addShown(const Result<uint32_t>& shown) {
    std::lock_guard held(lock_);
    shown_.push_back(shown);
    changed_.notify_all();
  }
  void addAnswer(const std::optional<std::string>& answer) {
    std::lock_guard held(lock_);
    answers_.push_back(answer);
    changed_.notify_all();
  }

  // The first `shown`; a failure of the test when none came.
  Result<uint32_t> waitShown() {
    std::unique_lock held(lock_);
    // The condition is checked before waiting, so a result that came before this call is not
    // missed.
    if (!changed_.wait_for(held, kNoticeWait, [&] { return !shown_.empty(); })) {
      ADD_FAILURE() << "shown was never called";
      // ADD_FAILURE does not end the test, and there is no first element to return, so the caller
      // gets an error it can handle like any other.
      return fail("never shown");
    }
    return shown_.front();
  }
  uint32_t waitId() {
    Result<uint32_t> shown = waitShown();
    EXPECT_TRUE(shown) << shown.error().message;
    // After a failed post the test goes on with 0 for the id; the failure is already recorded
    // above.
    return shown.value_or(0);
  }
  // The first answer: the key, or "(unset)".
  std::string waitAnswer() {
    std::unique_lock held(lock_);
    // Reports no failure itself: the caller's comparison with the expected answer fails and prints
    // this text. It differs from "(unset)", which means the callback did come, but without a key.
    if (!changed_.wait_for(held, kNoticeWait, [&] { return !answers_.empty(); })) return "(never answered)";
    return answers_.front().value_or("(unset)");
  }
  // The counts do not wait. To prove that nothing more came, call settle first, or destroy the
  // client.
  size_t shownCount() const {
    std::lock_guard held(lock_);
    return shown_.size();
  }
  size_t answerCount() const {
    std::lock_guard held(lock_);
    return answers_.size();
  }

 private:
  // Guards both lists, which the client's thread fills and the test's thread reads. It is mutable
  // so that the const counts can lock it.
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Result<uint32_t>> shown_;
  std::vector<std::optional<std::string>> answers_;
};

Notice questionNotice() {
  Notice notice;
  notice.summary = "https://loja.example quer usar o seu certificado";
  notice.body = "Permitir que este site assine com o seu certificado?";
  // The keys are what comes back as the answer; the second texts are the labels the user sees.
  notice.actions = {{"allow", "Permitir"}, {"refuse", "Recusar"}};
  // With `urgent` below, this should reach the server as a timeout of 0 and an urgency hint of
  // "2", which the first test checks.
  notice.expireMs = 0;
  notice.urgent = true;
  return notice;
}

// Has no actions, so it can be shown by a server that does not offer them.
Notice plainNotice(std::string summary = "https://loja.example assinou 3 documentos") {
  Notice notice;
  notice.summary = std::move(summary);
  notice.body = "com o certificado de Maria";
  return notice;
}

// Posts the notice and follows it; a question when `question`.
std::shared_ptr<PostOutcome> postNotice(Notifications& client, Notice notice, bool question) {
  // Shared with the callbacks, so a callback that comes after the test has dropped its pointer
  // still has somewhere to write.
  auto outcome = std::make_shared<PostOutcome>();
  Notifications::Answered answered;
  // For a plain notice `answered` stays empty, so there is no callback for an answer at all.
  if (question) answered = [outcome](std::optional<std::string> answer) { outcome->addAnswer(answer); };
  auto posted =
      client.post(std::move(notice), [outcome](Result<uint32_t> shown) { outcome->addShown(shown); }, answered);
  // Success here only means that the client took the notice. Whether it was shown comes later,
  // through addShown.
  EXPECT_TRUE(posted) << posted.error().message;
  return outcome;
}

std::shared_ptr<PostOutcome> ask(Notifications& client, Notice notice = questionNotice()) {
  return postNotice(client, std::move(notice), true);
}

std::shared_ptr<PostOutcome> tell(Notifications& client, Notice notice = plainNotice()) {
  return postNotice(client, std::move(notice), false);
}

// Once a notice posted now has been shown, the client has taken in all the
// server sent before it: the bus keeps one sender's messages in order.
void settle(Notifications& client) {
  // The server gets one more notification from this, which tests that count them must allow for.
  auto shown = tell(client, plainNotice("settle"))->waitShown();
  // A fatal assertion leaves only this function; the test that called it goes on.
  ASSERT_TRUE(shown) << shown.error().message;
}

// A client of the bus that plays a notification server it is not.
class Forger {
 public:
  // Has a connection of its own, so the bus stamps its messages with a unique name other than the
  // server's.
  explicit Forger(const testing::PrivateBus& bus) : bus_(bus.connect()) {}

  // A signal to everyone who listens, or to `destination` alone.
  template <typename... Values>
  void signal(const char* destination, const char* path, const char* interface, const char* member,
              const char* types, Values... values) {
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus_.get(), &raw, path, interface, member), 0);
    // Takes over the message right after it is made, so the assertions below can return early
    // without leaking it.
    BusMessage message(raw);
    if (destination) {
      // With a destination the bus delivers the signal to that connection directly, whether or not
      // it subscribed. Without one, only those with a matching subscription get it.
      ASSERT_GE(sd_bus_message_set_destination(raw, destination), 0);
    }
    // The values go through C varargs, which nothing checks against `types`: "us" needs exactly a
    // uint32_t and then a const char*. A std::string must be passed as its c_str().
    ASSERT_GE(sd_bus_message_append(raw, types, values...), 0);
    ASSERT_GE(sd_bus_send(bus_.get(), raw, nullptr), 0);
  }
  void serverSignal(const char* destination, const char* member, const char* types, uint32_t id,
                    const std::string& text) {
    signal(destination, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", member, types, id,
           text.c_str());
  }

  // Returns once the bus has passed on all the forger sent: it answers a
  // connection's calls in order.
  void roundTrip() {
    BusError error;
    sd_bus_message* reply = nullptr;
    // GetId takes no arguments and changes nothing; it is called only for its reply.
    ASSERT_GE(sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetId", error.get(), &reply, ""),
              0);
    sd_bus_message_unref(reply);
  }

  std::string uniqueName() {
    const char* name = nullptr;
    sd_bus_get_unique_name(bus_.get(), &name);
    // The name belongs to the connection, so it is returned as a copy. It is empty when the bus
    // gave none.
    return name ? name : "";
  }

 private:
  Bus bus_;
};

// Gives each test a bus of its own, so no server or notice carries over. The bus is a member and
// so outlives the servers and clients a test makes as local variables.
class NotificationsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Notifications> client(Environment environment,
                                        std::chrono::milliseconds deadline = Notifications::kCallDeadline) {
    Notifications::Options options;
    options.environment = std::move(environment);
    options.appName = "ZaVivede";
    options.iconName = "zavivede";
    options.callDeadline = deadline;
    auto started = Notifications::start(std::move(options));
    // Thrown rather than asserted, because gtest's fatal assertions need a function that returns
    // void. The exception still fails the test.
    if (!started) throw std::runtime_error(started.error().message);
    return std::move(*started);
  }
  // The usual client: its environment has nothing but the address of the test's own bus.
  std::unique_ptr<Notifications> client(std::chrono::milliseconds deadline = Notifications::kCallDeadline) {
    return client(Environment({"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()}), deadline);
  }

  testing::PrivateBus bus_;
};

TEST_F(NotificationsTest, AQuestionIsAnsweredWithTheKeyTheUserPicked) {
  // Declared before the client so that it is destroyed after it: the client still has its server
  // while it ends.
  NotificationServer server(bus_.address());
  auto notifications = client();
  // Counts what the server has received. Each round adds two, the question and the notice of
  // settle, so the questions are numbers 1 and 3.
  size_t n = 0;
  for (std::string key : {"allow", "refuse"}) {
    SCOPED_TRACE(key);
    auto outcome = ask(*notifications);
    uint32_t id = outcome->waitId();
    auto shown = server.waitForNotification(++n);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->id, id);
    EXPECT_EQ(shown->appName, "ZaVivede");
    EXPECT_EQ(shown->icon, "zavivede");
    EXPECT_EQ(shown->summary, "https://loja.example quer usar o seu certificado");
    EXPECT_EQ(shown->body, "Permitir que este site assine com o seu certificado?");
    EXPECT_EQ(shown->actions, (std::vector<std::pair<std::string, std::string>>{{"allow", "Permitir"},
                                                                                 {"refuse", "Recusar"}}));
    // Compares the whole map, so any hint beyond the urgency would fail it.
    EXPECT_EQ(shown->hints, (std::map<std::string, std::string>{{"urgency", "2"}}));
    EXPECT_EQ(shown->timeout, 0);
    EXPECT_EQ(shown->replaces, 0u);

    server.answer(id, key);
    EXPECT_EQ(outcome->waitAnswer(), key);
    // The NotificationClosed that follows the action answers nothing more.
    settle(*notifications);
    ++n;
    EXPECT_EQ(outcome->answerCount(), 1u);
    EXPECT_EQ(outcome->shownCount(), 1u);
  }
  // Capabilities are asked once of a server that stays.
  EXPECT_EQ(server.callsOf("GetCapabilities"), 1u);
}

TEST_F(NotificationsTest, AServerThatAnswersEveryQuestionAtOnce) {
  NotificationServer server(bus_.address());
  // The answer does not wait for the test to see the id, so it may follow close on the reply that
  // carries it. The client must not lose it.
  server.answerEveryQuestion("refuse");
  auto notifications = client();
  auto outcome = ask(*notifications);
  EXPECT_TRUE(outcome->waitShown());
  EXPECT_EQ(outcome->waitAnswer(), "refuse");
}

TEST_F(NotificationsTest, AQuestionClosedWithoutAnActionIsAnsweredUnset) {
  NotificationServer server(bus_.address());
  auto notifications = client();
  struct Case {
    const char* name;
    std::function<void(uint32_t)> close;
  };
  // The first three closings start at the server. The last starts at the client, and is the only
  // one that has to send a close call.
  const std::vector<Case> cases = {
      {"dismissed", [&](uint32_t id) { server.dismiss(id); }},
      {"expired", [&](uint32_t id) { server.close(id, 1); }},
      {"closed for a reason of the server's", [&](uint32_t id) { server.close(id, 4); }},
      {"withdrawn", [&](uint32_t id) { notifications->withdraw(id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = ask(*notifications);
    uint32_t id = outcome->waitId();
    // The notice must be on the screen first, as each way of closing it needs the id the server
    // gave.
    c.close(id);
    EXPECT_EQ(outcome->waitAnswer(), "(unset)");
    settle(*notifications);
    EXPECT_EQ(outcome->answerCount(), 1u);
  }
  // The withdrawal took the notice off the screen.
  ASSERT_TRUE(server.waitForCloseCalls(1));
  // Exactly one for four questions: the client must not try to close what the server has already
  // closed.
  EXPECT_EQ(server.closeCalls().size(), 1u);
}

TEST_F(NotificationsTest, WithoutAServerAPostFailsAtOnceWithTheReason) {
  // A directory that exists but has no socket in it, so connecting to "bus" inside it fails.
  testing::TempDir nowhere;
  struct Case {
    const char* name;
    Environment environment;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no session bus", Environment(), "no session bus"},
      {"a bus address where nothing listens",
       Environment({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + nowhere.path() + "/bus"}), "connect to the session bus"},
      {"a bus without a notification server", Environment({"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()}),
       "no notification server on the session bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting succeeds even without a bus. The reason comes with each post, through `shown`, and
    // post itself still accepts the notice.
    auto notifications = client(c.environment);
    // Plain notices must fail in the same way as questions, though they need less of the server.
    for (bool question : {true, false}) {
      auto outcome = postNotice(*notifications, question ? questionNotice() : plainNotice(), question);
      auto shown = outcome->waitShown();
      ASSERT_FALSE(shown);
      EXPECT_NE(shown.error().message.find(c.reason), std::string::npos) << shown.error().message;
    }
  }

  // A server that starts later is found by the next post.
  auto notifications = client();
  // The failure must not be remembered: the same client, not a new one, has to find the server
  // started after this.
  EXPECT_FALSE(ask(*notifications)->waitShown());
  NotificationServer server(bus_.address());
  auto outcome = ask(*notifications);
  uint32_t id = outcome->waitId();
  server.answer(id, "allow");
  EXPECT_EQ(outcome->waitAnswer(), "allow");
}

TEST_F(NotificationsTest, TheBusIsFoundWhereTheEnvironmentSaysWithAServerOnIt) {
  NotificationServer server(bus_.address());
  // The bus is named either by its address or by the runtime directory, where its socket is called
  // "bus". Each environment has just one of the two, so neither can stand in for the other.
  for (const auto& environment : {Environment({"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()}),
                                  Environment({"XDG_RUNTIME_DIR=" + bus_.runtimeDir()})}) {
    auto notifications = client(environment);
    EXPECT_TRUE(tell(*notifications)->waitShown());
  }
}

TEST(SessionBusAddress, ASocketPathIsEscapedAsDBusAddressesWant) {
  testing::TempDir dir;
  // Has the three kinds of character that need care: a space, the comma that separates parts of an
  // address, and a letter of two bytes. Each byte is escaped by itself, so "é" turns into %c3%a9.
  std::string runtime = dir.path() + "/run dir,é";
  std::filesystem::create_directory(runtime);
  // A real socket is bound because the runtime directory only counts when there is a bus in it, as
  // the last check of this test shows. Nobody has to listen on it for the address to be found.
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The whole path has to fit in sun_path. snprintf cuts a longer one, and the socket would then
  // be bound under another name.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/bus", runtime.c_str());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  EXPECT_EQ(sessionBusAddress(Environment({"XDG_RUNTIME_DIR=" + runtime})),
            "unix:path=" + dir.path() + "/run%20dir%2c%c3%a9/bus");
  // The environment's own address is taken as it is.
  EXPECT_EQ(sessionBusAddress(Environment({"DBUS_SESSION_BUS_ADDRESS=unix:path=/x%20y", "XDG_RUNTIME_DIR=" + runtime})),
            "unix:path=/x%20y");
  // This directory exists but has no "bus" directly in it, so there is no address, rather than one
  // that cannot work.
  EXPECT_EQ(sessionBusAddress(Environment({"XDG_RUNTIME_DIR=" + dir.path()})), std::nullopt);
}

TEST_F(NotificationsTest, AServerWithoutActionsCannotAskButShowsNotices) {
  // Without "actions" the user would have no buttons to answer with, so a question has to fail
  // instead of being shown as a plain text.
  NotificationServer server(bus_.address(), {.capabilities = {"body", "persistence"}});
  auto notifications = client();
  auto question = ask(*notifications)->waitShown();
  ASSERT_FALSE(question);
  EXPECT_NE(question.error().message.find("\"actions\""), std::string::npos) << question.error().message;
  EXPECT_TRUE(tell(*notifications)->waitShown());
  // Only the plain notice reached the server.
  auto notified = server.notifications();
  // One notification for two posts: the question was turned down before anything was sent.
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_TRUE(notified[0].actions.empty());
}

TEST_F(NotificationsTest, AServerThatNeverAnswersFailsTheNoticeAtTheDeadline) {
  NotificationServer server(bus_.address());
  // The server still receives notices but does not reply, as waitForNotification confirms below.
  server.setSilent(true);
  // Short, so that the test runs into it soon. The same number appears in the message.
  auto notifications = client(200ms);
  auto outcome = ask(*notifications);
  auto shown = outcome->waitShown();
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().message.find("did not answer within 200 ms"), std::string::npos) << shown.error().message;
  EXPECT_TRUE(server.waitForNotification(1));
  // An answer belongs only to a question that was shown. When showing fails, the error is the
  // single thing the caller hears.
  EXPECT_EQ(outcome->answerCount(), 0u);

  // When it answers again, so does the client.
  server.setSilent(false);
  EXPECT_TRUE(tell(*notifications)->waitShown());
}

TEST_F(NotificationsTest, TheServerGoingAwayAnswersOpenQuestionsUnset) {
  auto notifications = client();
  {
    // In a scope of its own, so it is gone before the second server takes the same name.
    NotificationServer first(bus_.address());
    auto one = ask(*notifications);
    auto two = ask(*notifications);
    // Both ids are waited for, so both questions are open when the server leaves.
    one->waitId();
    two->waitId();
    first.leave();
    EXPECT_EQ(one->waitAnswer(), "(unset)");
    EXPECT_EQ(two->waitAnswer(), "(unset)");
  }
  // The next owner of the name is asked what it can do: this one cannot
  // show actions.
  NotificationServer second(bus_.address(), {.capabilities = {"body"}});
  auto refused = ask(*notifications)->waitShown();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("\"actions\""), std::string::npos) << refused.error().message;
  EXPECT_TRUE(tell(*notifications)->waitShown());
  // What the first server could do must be forgotten with it. The new one is asked again, but once
  // for both posts.
  EXPECT_EQ(second.callsOf("GetCapabilities"), 1u);
}

TEST_F(NotificationsTest, ALostConnectionAnswersUnsetAndTheNextPostConnectsAgain) {
  NotificationServer server(bus_.address());
  // Only the client goes through the relay; the server is on the bus itself. Dropping the relay's
  // connections thus cuts off the client and leaves the server running.
  testing::BusRelay relay(bus_);
  auto notifications = client(Environment({"DBUS_SESSION_BUS_ADDRESS=" + relay.address()}));
  auto before = ask(*notifications);
  before->waitId();
  relay.dropConnections();
  EXPECT_EQ(before->waitAnswer(), "(unset)");

  auto after = ask(*notifications);
  uint32_t id = after->waitId();
  // One connection before the drop and one after: the second post reconnected, and did so only
  // once.
  EXPECT_EQ(relay.connections(), 2);
  server.answer(id, "allow");
  EXPECT_EQ(after->waitAnswer(), "allow");
}

TEST_F(NotificationsTest, OnlyTheServerCanAnswerAQuestion) {
  NotificationServer server(bus_.address());
  auto notifications = client();
  auto outcome = ask(*notifications);
  uint32_t id = outcome->waitId();
  // The client's own unique name, as the server saw it. With it the forger can send to the client
  // directly, past any filter in its subscriptions.
  std::string us = server.waitForNotification(1)->sender;
  ASSERT_FALSE(us.empty());

  Forger forger(bus_);
  const char* busPath = "/org/freedesktop/DBus";
  // Signals of the server's interface from another client, to everyone and
  // to the agent's connection alone.
  for (const char* destination : {static_cast<const char*>(nullptr), us.c_str()}) {
    forger.serverSignal(destination, "ActionInvoked", "us", id, "allow");
    forger.signal(destination, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                  "NotificationClosed", "uu", id, 2u);
  }
  // A made-up change of the name's owner, to the forger and then to nobody.
  std::string forgerName = forger.uniqueName();
  // If the client believed this, the forger would count as the server and its "allow" just below
  // would be taken. The next forgery names no new owner, which would end the question unset, as
  // when a server leaves.
  forger.signal(us.c_str(), busPath, "org.freedesktop.DBus", "NameOwnerChanged", "sss",
                "org.freedesktop.Notifications", server.uniqueName().c_str(), forgerName.c_str());
  forger.serverSignal(us.c_str(), "ActionInvoked", "us", id, "allow");
  forger.signal(us.c_str(), busPath, "org.freedesktop.DBus", "NameOwnerChanged", "sss",
                "org.freedesktop.Notifications", server.uniqueName().c_str(), "");
  // Messages from different senders have no order between them. Without this, the server's true
  // answer could overtake the forgeries and the test would pass without having tried them.
  forger.roundTrip();

  // From the server itself, keys the question did not offer answer nothing.
  server.invoke(id, "default");
  server.invoke(id, "allow-all");
  // Nor does an action on a notification that is not the agent's.
  server.invoke(id + 1000, "allow");

  // The forgeries all said "allow", so the answer "refuse" shows that none of them got through.
  server.answer(id, "refuse");
  EXPECT_EQ(outcome->waitAnswer(), "refuse");
  settle(*notifications);
  // One answer after settle also proves that no rejected message was merely held back and
  // delivered later.
  EXPECT_EQ(outcome->answerCount(), 1u);
}

TEST_F(NotificationsTest, ANoticeThatReplacesAnotherTakesItsPlace) {
  NotificationServer server(bus_.address());
  auto notifications = client();

  uint32_t first = tell(*notifications, plainNotice("assinou 1 documento"))->waitId();
  Notice next = plainNotice("assinou 2 documentos");
  next.replaces = first;
  // The replacement keeps the id of the notice it replaces, so a caller can go on replacing with
  // the same number.
  EXPECT_EQ(tell(*notifications, next)->waitId(), first);
  ASSERT_TRUE(server.waitForNotification(2));
  EXPECT_EQ(server.notifications()[1].replaces, first);

  // A question replaced by a notice is gone: it is answered unset.
  auto question = ask(*notifications);
  // The plain notice takes over this id. From then on nobody can answer the question, so its
  // callback has to be called at that point.
  uint32_t asked = question->waitId();
  Notice instead = plainNotice("a pergunta foi substituída");
  instead.replaces = asked;
  EXPECT_EQ(tell(*notifications, instead)->waitId(), asked);
  EXPECT_EQ(question->waitAnswer(), "(unset)");
}

TEST_F(NotificationsTest, TextsReachTheServerAsTheUserShouldReadThem) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string summary, body;
    std::string summaryShown, bodyShown;
  };
  std::string longBody(Notifications::kMaxBodyBytes + 100, 'x');
  // The ellipsis takes three bytes in UTF-8, so the text gives up three for it and the result is
  // exactly as long as the bound.
  std::string cutBody = std::string(Notifications::kMaxBodyBytes - 3, 'x') + "\xE2\x80\xA6";
  std::string accents, cutAccents;
  // Twice the bound in bytes. What is kept is (bound - 3) / 2 whole characters: with a bound of
  // 10, seven bytes are free, three characters take six, and the seventh stays unused rather than
  // holding half a character.
  for (size_t i = 0; i < Notifications::kMaxBodyBytes; ++i) accents += "\xC3\xA9";
  // Cut at a character, with room for the ellipsis.
  for (size_t i = 0; i < (Notifications::kMaxBodyBytes - 3) / 2; ++i) cutAccents += "\xC3\xA9";
  cutAccents += "\xE2\x80\xA6";
  // Only the body is escaped, and only for a server with "body-markup": the summary "a < b"
  // arrives unchanged either way. Each byte that is not UTF-8 becomes the replacement character
  // U+FFFD, three bytes long, and the valid "ã" beside it is left alone.
  const std::vector<Case> cases = {
      {"plain text to a server without markup", {"actions", "body"}, "a < b", "Maria & Filhos <ltda>", "a < b",
       "Maria & Filhos <ltda>"},
      {"plain text to a server that reads markup in the body", {"actions", "body", "body-markup"}, "a < b",
       "Maria & Filhos <ltda>", "a < b", "Maria &amp; Filhos &lt;ltda&gt;"},
      {"bytes that are not UTF-8", {"actions", "body"}, "Jos\xE9", "S\xC3\xA3o Paulo \xFF", "Jos\xEF\xBF\xBD",
       "S\xC3\xA3o Paulo \xEF\xBF\xBD"},
      {"a body beyond the bound", {"actions", "body"}, "longo", longBody, "longo", cutBody},
      {"a body of two-byte characters beyond the bound", {"actions", "body"}, "longo", accents, "longo", cutAccents},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, because its capabilities are set when it is made. The client is
    // made anew too, and ends before its server.
    NotificationServer server(bus_.address(), {.capabilities = c.capabilities});
    auto notifications = client();
    Notice notice;
    notice.summary = c.summary;
    notice.body = c.body;
    ASSERT_TRUE(tell(*notifications, notice)->waitShown());
    auto shown = server.waitForNotification(1);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->summary, c.summaryShown);
    EXPECT_EQ(shown->body, c.bodyShown);
  }
}

TEST_F(NotificationsTest, ANoticeOutOfBoundsIsRefusedByPost) {
  // There is no server on this bus. The refusal has to come from post itself, before anything is
  // looked up or sent.
  auto notifications = client();
  std::vector<std::pair<std::string, std::string>> many;
  // The `<=` makes one action more than allowed, with keys that are all different and valid, so
  // only the number is wrong.
  for (size_t i = 0; i <= Notifications::kMaxActions; ++i) many.emplace_back("k" + std::to_string(i), "label");
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"too many actions", many},
      {"an empty key", {{"", "Permitir"}}},
      {"a key that is not UTF-8", {{"allow\xFF", "Permitir"}}},
      {"a key beyond the bound", {{std::string(Notifications::kMaxActionKeyBytes + 1, 'k'), "Permitir"}}},
  };
  for (const auto& [name, actions] : cases) {
    SCOPED_TRACE(name);
    Notice notice = questionNotice();
    notice.actions = actions;
    auto outcome = std::make_shared<PostOutcome>();
    auto posted = notifications->post(notice, [outcome](Result<uint32_t> shown) { outcome->addShown(shown); });
    EXPECT_FALSE(posted);
    // A notice that post refuses has had its answer in the return value, and the callback must not
    // report it a second time.
    EXPECT_EQ(outcome->shownCount(), 0u);
  }
}

TEST_F(NotificationsTest, AFloodOfPostsStaysWithinTheBounds) {
  NotificationServer server(bus_.address());
  auto notifications = client();

  // While the client's thread is busy in a callback, posts wait in its
  // queue, up to its bound; those beyond are refused by post itself.
  std::promise<void> entered, release;
  // Shared, because a plain future can only be moved, while a callback kept in a std::function has
  // to be copyable.
  std::shared_future<void> released = release.get_future().share();
  auto blocker = notifications->post(
      plainNotice(),
      [&entered, released](Result<uint32_t>) {
        entered.set_value();
        // Bounded, so the client's thread goes on by itself if the test never releases it.
        released.wait_for(kNoticeWait);
      },
      {});
  ASSERT_TRUE(blocker);
  // Must come before the flood: once the callback runs, its own notice has left the queue, so all
  // places are free and the count below is exact.
  ASSERT_EQ(entered.get_future().wait_for(kNoticeWait), std::future_status::ready);
  std::vector<std::shared_ptr<PostOutcome>> queued;
  size_t refused = 0;
  // Twenty more than the queue holds, so exactly twenty must be refused while nothing is being
  // taken out.
  for (size_t i = 0; i < Notifications::kMaxQueued + 20; ++i) {
    auto outcome = std::make_shared<PostOutcome>();
    auto posted = notifications->post(plainNotice(), [outcome](Result<uint32_t> shown) { outcome->addShown(shown); });
    if (posted) {
      // Only the accepted posts are kept to be waited for; a refused one never gets a callback.
      queued.push_back(outcome);
    } else {
      ++refused;
      EXPECT_NE(posted.error().message.find("already waiting"), std::string::npos) << posted.error().message;
    }
  }
  EXPECT_EQ(queued.size(), Notifications::kMaxQueued);
  EXPECT_EQ(refused, 20u);
  release.set_value();
  for (auto& outcome : queued) EXPECT_TRUE(outcome->waitShown());

  // Questions nobody answers are held up to their bound; those beyond fail
  // without reaching the server.
  size_t notifiedBefore = server.notifications().size();
  const size_t asked = Notifications::kMaxOpen + 20;
  std::vector<std::shared_ptr<PostOutcome>> questions;
  while (questions.size() < asked) {
    // In batches the queue takes.
    std::vector<std::shared_ptr<PostOutcome>> batch;
    // Half the queue at a time, and each batch is waited for before the next. The queue's bound
    // thus never comes into play, and the refusals below are due to the number of open questions
    // alone.
    for (size_t i = 0; i < Notifications::kMaxQueued / 2 && questions.size() + batch.size() < asked; ++i) {
      batch.push_back(ask(*notifications));
    }
    // Waited for only: which of them opened is read below.
    for (auto& outcome : batch) (void)outcome->waitShown();
    questions.insert(questions.end(), batch.begin(), batch.end());
  }
  size_t open = 0;
  std::vector<uint32_t> ids;
  for (auto& outcome : questions) {
    // Each question hears exactly once whether it was shown, including those turned down.
    EXPECT_EQ(outcome->shownCount(), 1u);
    auto shown = outcome->waitShown();
    if (shown) {
      ++open;
      ids.push_back(*shown);
    } else {
      EXPECT_NE(shown.error().message.find("too many notices are open"), std::string::npos) << shown.error().message;
    }
  }
  EXPECT_EQ(open, Notifications::kMaxOpen);
  // The server saw as many as opened, so the twenty beyond the bound were never sent.
  EXPECT_EQ(server.notifications().size() - notifiedBefore, Notifications::kMaxOpen);

  // An answered question makes room for the next.
  server.answer(ids.front(), "allow");
  EXPECT_EQ(questions.front()->waitAnswer(), "allow");
  EXPECT_TRUE(ask(*notifications)->waitShown());
}

TEST_F(NotificationsTest, ACallbackThatThrowsLeavesTheClientWorking) {
  NotificationServer server(bus_.address());
  auto notifications = client();
  // Thrown on the client's thread, where an exception that is not caught would end the whole
  // process.
  auto throwing = [](Result<uint32_t>) { throw std::runtime_error("a caller's fault"); };
  ASSERT_TRUE(notifications->post(plainNotice(), throwing));
  // Needs the same thread to be running still, so being shown proves that the exception did not
  // stop it.
  EXPECT_TRUE(tell(*notifications)->waitShown());
}

TEST_F(NotificationsTest, TheDestructorEndsWhatIsOpenAndJoinsWithoutWaitingForTheServer) {
  NotificationServer server(bus_.address());
  // A deadline far beyond the test's own: the destructor must not wait for it.
  auto notifications = client(std::chrono::hours(1));
  std::vector<std::shared_ptr<PostOutcome>> open;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    open.push_back(ask(*notifications));
    // Waiting for each id makes sure these three are on the screen before the server goes silent.
    ids.push_back(open.back()->waitId());
  }
  server.setSilent(true);
  auto hanging = ask(*notifications);
  // Three open questions and the hanging one make four. The wait ensures that the last call is
  // truly on its way when the client ends.
  ASSERT_TRUE(server.waitForNotification(4));

  notifications.reset();
  for (auto& outcome : open) {
    // Read without waiting: the callbacks must have been made by the time reset returns, as the
    // client's thread is then gone.
    EXPECT_EQ(outcome->answerCount(), 1u);
    EXPECT_EQ(outcome->waitAnswer(), "(unset)");
  }
  // The hanging question was never shown, so it ends with an error through `shown` and gets no
  // answer. The three open ones get the answer unset.
  EXPECT_EQ(hanging->shownCount(), 1u);
  EXPECT_FALSE(hanging->waitShown());
  EXPECT_EQ(hanging->answerCount(), 0u);
  // The questions left the screen with the client.
  ASSERT_TRUE(server.waitForCloseCalls(3));
  // Exactly the three known ids, in the order the questions were asked. The hanging one has none
  // to close.
  EXPECT_EQ(server.closeCalls(), ids);
}

// A question the server put on the screen as the client ended, before its id
// came back, does not stay there: the id is waited for a moment.
TEST_F(NotificationsTest, AQuestionShownAsTheClientEndsLeavesTheScreenWithIt) {
  NotificationServer server(bus_.address());
  auto notifications = client(std::chrono::hours(1));
  // Unlike silence, this only delays the replies: the question reaches the server, and its id
  // stays there until it is released.
  server.holdReplies(true);
  auto late = ask(*notifications);
  auto shown = server.waitForNotification(1);
  ASSERT_TRUE(shown);
  // The answer comes while the client ends, or just before.
  std::thread ending([&] { notifications.reset(); });
  // Done here while the client ends on the other thread. Were both on one thread, reset would wait
  // for a reply that only the next statement lets go.
  server.releaseReplies();
  // After this the client is gone and its callbacks have been made, so the checks below need not
  // allow for late ones.
  ending.join();
  ASSERT_TRUE(server.waitForCloseCalls(1));
  // The id is taken from the server's record, because the client had not yet been told it when the
  // test went on.
  EXPECT_EQ(server.closeCalls(), std::vector<uint32_t>{shown->id});
  EXPECT_EQ(late->answerCount(), 1u);
}

}  // namespace
}  // namespace zavivede::platform
