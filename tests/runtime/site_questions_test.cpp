// Questions about sites put to the user through the desktop's notifications:
// the real client against a notification server of the test's own on a
// private dbus-daemon, which plays the user.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/translation.h"
#include "platform/notifications.h"
#include "runtime/desktop_notices.h"
#include "runtime/site_questions.h"
#include "kit/sim/notification_server.h"
#include "kit/locales.h"
#include "kit/private_bus.h"
#include "kit/eventually.h"
#include "kit/fake_commands.h"

namespace {

using namespace zavivede;
using namespace std::chrono_literals;
using Outcome = SiteQuestions::Outcome;

http::Origin origin(const std::string& text) { return *http::parseOrigin(text); }

// Counts the tickets told, so a test waits for them.
class Settled {
 public:
  // The function holds a pointer to this object, so the object must outlive every ticket given
  // one. The lock is there because tickets may be told on another thread than the test's.
  std::function<void()> one() {
    return [this] {
      std::lock_guard held(lock_);
      ++count_;
      changed_.notify_all();
    };
  }
  // Waits for a running total of at least n, not for n more. Calls that came before the wait count
  // too, as the predicate is checked first.
  bool waitFor(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock held(lock_);
    return changed_.wait_for(held, limit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard held(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

// What the tray was told, in order.
class Attention {
 public:
  // An empty value is recorded like a text: it marks the moment when no question was open any
  // more.
  SiteQuestions::Attention callback() {
    return [this](std::optional<std::string> question) {
      std::lock_guard held(lock_);
      seen_.push_back(question);
      changed_.notify_all();
    };
  }
  std::vector<std::optional<std::string>> seen() {
    std::lock_guard held(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::optional<std::string>> seen_;
};

// Runs the real client, desk and questions on a bus of their own. Members are destroyed in reverse
// order of declaration, so the questions go first, then the desk, the client and the server, while
// the choices, the attention record and the counter they use are still there. Keep that order when
// adding a member.
class SiteQuestionsOnTheDesktop : public ::testing::Test {
 public:
  // Every test begins with the default limits; one that needs others calls start again, which
  // replaces the whole set.
  void SetUp() override { start({}); }

  // Takes the old set down from the questions to the server before building the new one from the
  // server up, so nothing is left using a part already gone. The choices, the attention record and
  // the settled count carry over from one start to the next. A failed ASSERT here leaves this
  // function, not the test that called it.
  void start(QuestionLimits limits, std::vector<std::string> capabilities = {"actions", "body"}) {
    questions.reset();
    desk.reset();
    notifications.reset();
    server.reset();
    server = std::make_unique<sim::NotificationServer>(bus.address(),
                                                       sim::NotificationServerOptions{.capabilities = capabilities});
    // The bus address goes in through an Environment made for the purpose, which points the client
    // at the private bus instead of the desktop session running the tests.
    auto started = platform::Notifications::start(
        {.environment = Environment({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}), .appName = "ZaVivede",
         .iconName = "zavivede"});
    ASSERT_TRUE(started) << started.error().message;
    notifications = std::move(*started);
    desk = std::make_shared<NotificationDesk>(*notifications);
    questions = std::make_unique<SiteQuestions>(choices, desk, limits, attention.callback());
  }

  zavivede::testing::TempDir folder;
  zavivede::testing::PrivateBus bus;
  SiteChoices choices{folder.path() + "/sites"};
  Attention attention;
  // Outlives the questions, which tell the tickets still open as they go.
  Settled settled;
  std::unique_ptr<sim::NotificationServer> server;
  std::unique_ptr<platform::Notifications> notifications;
  std::shared_ptr<NotificationDesk> desk;
  std::unique_ptr<SiteQuestions> questions;
};

TEST_F(SiteQuestionsOnTheDesktop, OneQuestionASiteItsAnswerKeptForEveryRequestThatWaited) {
  struct Case {
    std::string key;
    Outcome outcome;
    SiteChoice kept;
  } cases[] = {{"allow", Outcome::Allowed, SiteChoice::Allow}, {"refuse", Outcome::Refused, SiteChoice::Refuse}};
  // Counts notifications over both rounds, because the server keeps the earlier ones in its list.
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const http::Origin site = origin("https://" + c.key + ".example");
    // Two requests with different purposes share one question, and its text follows the first: it
    // speaks of signing, not of the business system.
    auto first = questions->wait(site, SitePurpose::Signing, settled.one());
    auto second = questions->wait(site, SitePurpose::Business, settled.one());
    auto shown = server->waitForNotification(++asked);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->appName, "ZaVivede");
    EXPECT_EQ(shown->icon, "zavivede");
    EXPECT_EQ(shown->summary, "Allow this site?");
    EXPECT_EQ(shown->body, "https://" + c.key +
                               ".example wants to use your certificates to sign.\nIf you allow it, this site may use "
                               "your certificates, your token, certificate issuance and the business system through "
                               "ZaVivede.");
    EXPECT_EQ(shown->actions,
              (std::vector<std::pair<std::string, std::string>>{{"allow", "Allow"}, {"refuse", "Refuse"}}));
    EXPECT_EQ(shown->timeout, 0) << "shown until answered";
    // In the desktop notification specification, urgency 2 is critical.
    EXPECT_EQ(shown->hints["urgency"], "2");
    EXPECT_EQ(questions->open(), 1u);
    EXPECT_EQ(first->outcome(), Outcome::Waiting);

    server->answer(shown->id, c.key);
    // Two tickets a site make the total 2 after the first round and 4 after the second. The checks
    // below do not poll, so the outcomes, the kept choice and the open count must all be in place
    // before the last ticket is told.
    ASSERT_TRUE(settled.waitFor(2 * static_cast<int>(asked)));
    EXPECT_EQ(first->outcome(), c.outcome);
    EXPECT_EQ(second->outcome(), c.outcome);
    EXPECT_EQ(choices.choiceFor(site), c.kept);
    EXPECT_EQ(questions->open(), 0u);
  }
  EXPECT_EQ(server->notifications().size(), 2u) << "one question a site";
  // The tray named each site while it was asked about, and nothing once no
  // question was open (between the two it may have gone straight from one
  // to the other).
  ASSERT_TRUE(zavivede::testing::eventually([&] {
    auto told = attention.seen();
    // The shortest full record is the first site, the second site, then nothing. Asking for three
    // entries keeps a pause between the two questions, which is two entries ending in nothing,
    // from passing as the end.
    return !told.empty() && told.back() == std::nullopt && told.size() >= 3;
  }));
  auto told = attention.seen();
  EXPECT_EQ(told.front(), "A site is waiting for your answer: https://allow.example");
  // Searched for rather than read by position, since an empty entry may or may not stand before
  // it.
  EXPECT_NE(std::find(told.begin(), told.end(), "A site is waiting for your answer: https://refuse.example"),
            told.end());
}

TEST_F(SiteQuestionsOnTheDesktop, AQuestionLeftUnansweredRefusesItsRequestsAndIsNotKept) {
  start({.unanswered = 300ms});
  const http::Origin site = origin("https://slow.example");
  auto ticket = questions->wait(site, SitePurpose::Issuance, settled.one());
  auto shown = server->waitForNotification(1);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->body.find("wants to issue a new certificate for you"), std::string::npos) << shown->body;
  ASSERT_TRUE(settled.waitFor(1));
  EXPECT_EQ(ticket->outcome(), Outcome::Unanswered);
  // Taken off the screen, and not remembered: the next request asks again.
  ASSERT_TRUE(server->waitForCloseCalls(1));
  EXPECT_EQ(server->closeCalls(), std::vector<uint32_t>{shown->id});
  EXPECT_FALSE(choices.choiceFor(site));
  auto again = questions->wait(site, SitePurpose::Issuance, settled.one());
  // A second notification shows that running out of time does not silence the site, unlike a
  // dismissal. This question is still open when the test ends, so its ticket is told during
  // teardown.
  EXPECT_TRUE(server->waitForNotification(2));
}

TEST_F(SiteQuestionsOnTheDesktop, ADismissedQuestionLeavesTheSiteQuietForAWhile) {
  // An hour is far longer than the test runs, so the quiet time cannot lapse halfway.
  start({.quietAfterDismissal = 1h});
  const http::Origin site = origin("https://pushy.example");
  auto ticket = questions->wait(site, SitePurpose::Business, settled.one());
  auto shown = server->waitForNotification(1);
  ASSERT_TRUE(shown);
  server->dismiss(shown->id);
  ASSERT_TRUE(settled.waitFor(1));
  EXPECT_EQ(ticket->outcome(), Outcome::Unanswered);
  EXPECT_FALSE(choices.choiceFor(site));
  // Asked again at once, the user would have to dismiss it again and again.
  auto quiet = questions->wait(site, SitePurpose::Business, settled.one());
  // Read without waiting: the ticket has to be settled by the time wait returns. The count of 2 is
  // the dismissed request and this one.
  EXPECT_EQ(quiet->outcome(), Outcome::Quiet);
  EXPECT_EQ(settled.count(), 2);
  // Another site is asked as ever.
  questions->wait(origin("https://other.example"), SitePurpose::Business, settled.one());
  EXPECT_TRUE(server->waitForNotification(2));
  // Two in all, the dismissed question and the other site's, so the quiet request put nothing on
  // the screen.
  EXPECT_EQ(server->notifications().size(), 2u);
}

TEST_F(SiteQuestionsOnTheDesktop, AFloodOfSitesOpensAFewQuestionsAndRefusesTheRestAtOnce) {
  start({.openAtOnce = 3});
  std::vector<std::shared_ptr<SiteQuestions::Ticket>> tickets;
  for (int i = 0; i < 10; ++i) {
    tickets.push_back(questions->wait(origin("https://s" + std::to_string(i) + ".example"), SitePurpose::Signing,
                                      settled.one()));
  }
  // Ten sites less the three allowed open leaves seven tickets told without any answer from the
  // user.
  ASSERT_TRUE(settled.waitFor(7));
  for (int i = 0; i < 10; ++i) {
    // Places go in order of arrival: sites 0 to 2 hold the questions, and 3 to 9 are turned away.
    EXPECT_EQ(tickets[i]->outcome(), i < 3 ? Outcome::Waiting : Outcome::TooMany) << i;
  }
  ASSERT_TRUE(server->waitForNotification(3));
  EXPECT_EQ(questions->open(), 3u);
  // Once one is answered, a new site may be asked.
  server->answer(server->notifications()[0].id, "refuse");
  // The seven turned away plus the one just answered. Waiting for it matters, because until that
  // question closes the late site would be one too many.
  ASSERT_TRUE(settled.waitFor(8));
  questions->wait(origin("https://late.example"), SitePurpose::Signing, settled.one());
  EXPECT_TRUE(server->waitForNotification(4));
}

TEST_F(SiteQuestionsOnTheDesktop, ARequestThatLeavesIsToldNothingAndTheAnswerIsKeptAllTheSame) {
  const http::Origin site = origin("https://gone.example");
  auto ticket = questions->wait(site, SitePurpose::Signing, settled.one());
  auto shown = server->waitForNotification(1);
  ASSERT_TRUE(shown);
  // Withdraws the request but not the question, so the ticket's function must not run even when
  // the answer comes.
  questions->cancel(ticket);
  EXPECT_EQ(questions->open(), 1u) << "the question stays for the user";
  server->answer(shown->id, "allow");
  // Polls the kept choice, as no ticket is left to signal that the answer arrived.
  ASSERT_TRUE(zavivede::testing::eventually([&] { return choices.choiceFor(site) == SiteChoice::Allow; }));
  EXPECT_EQ(settled.count(), 0);
}

TEST_F(SiteQuestionsOnTheDesktop, WithNoWayToAskEveryRequestIsToldWhy) {
  struct Case {
    std::string what;
    // Runs after a plain start, so a case can either start again with other capabilities or take
    // away the server already running.
    std::function<void(SiteQuestionsOnTheDesktop&)> setUp;
    std::string reason;
  } cases[] = {
      {"a server that shows no actions",
       [](SiteQuestionsOnTheDesktop& t) { t.start({}, {"body"}); }, "actions"},
      {"no server", [](SiteQuestionsOnTheDesktop& t) { t.server->leave(); }, "no notification server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start({});
    c.setUp(*this);
    // The settled count survives start, so each case measures from where the last one ended.
    const int before = settled.count();
    auto ticket = questions->wait(origin("https://any.example"), SitePurpose::Signing, settled.one());
    ASSERT_TRUE(settled.waitFor(before + 1));
    EXPECT_EQ(ticket->outcome(), Outcome::CannotAsk);
    EXPECT_NE(ticket->reason().find(c.reason), std::string::npos) << ticket->reason();
    EXPECT_EQ(questions->open(), 0u);
  }
  // No desktop at all.
  Settled told;
  // With a null desk the answer is due before wait returns, hence no waiting below. The counter is
  // declared first so that it outlives these questions.
  SiteQuestions none(choices, nullptr);
  auto ticket = none.wait(origin("https://any.example"), SitePurpose::Signing, told.one());
  EXPECT_EQ(ticket->outcome(), Outcome::CannotAsk);
  EXPECT_EQ(told.count(), 1);
}

TEST_F(SiteQuestionsOnTheDesktop, QuittingWithQuestionsOpenTakesThemOffTheScreenAndRefusesTheirRequests) {
  auto ticket = questions->wait(origin("https://late.example"), SitePurpose::Signing, settled.one());
  ASSERT_TRUE(server->waitForNotification(1));
  // The question needs its id to be taken off the screen.
  ASSERT_TRUE(zavivede::testing::eventually([&] { return server->notifications()[0].id != 0; }));
  // Destroying the questions must settle their open tickets before it returns, as the next two
  // lines read the result at once. The ticket is shared, so it can still be read afterwards.
  questions.reset();
  EXPECT_EQ(ticket->outcome(), Outcome::Unanswered);
  EXPECT_EQ(settled.count(), 1);
  EXPECT_TRUE(server->waitForCloseCalls(1));
}

TEST_F(SiteQuestionsOnTheDesktop, TheQuestionSpeaksTheUsersLanguage) {
  if (!zavivede::testing::isLocaleInstalled("pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 is not installed";
  zavivede::useLanguage(ZV_CATALOGUE_DIR, "pt_BR.UTF-8");
  questions->wait(origin("https://café.example"), SitePurpose::Business, settled.one());
  auto shown = server->waitForNotification(1);
  // Put back before the first ASSERT, which would leave the test on failure and let later tests
  // run in Portuguese.
  zavivede::useLanguage("", "C");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->summary, "Permitir este site?");
  EXPECT_EQ(shown->actions,
            (std::vector<std::pair<std::string, std::string>>{{"allow", "Permitir"}, {"refuse", "Recusar"}}));
  // A host with letters beyond ASCII is shown in its encoded form first, with the readable form in
  // brackets.
  EXPECT_TRUE(shown->body.starts_with("https://xn--caf-dma.example (café.example) quer usar o sistema comercial em "
                                      "seu nome.\n"))
      << shown->body;
}

TEST_F(SiteQuestionsOnTheDesktop, NoticesOfSignedTransactionsGrowInPlaceOfAPile) {
  DesktopNotices notices(*notifications);
  const http::Origin site = origin("https://app.example");
  notices.signedFor(site, "Ana Silva", 2);
  auto first = server->waitForNotification(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->summary, "Documents signed");
  EXPECT_EQ(first->body, "https://app.example signed 2 documents with the certificate Ana Silva.");
  EXPECT_TRUE(first->actions.empty());
  // The server lists a notification before its id is filled in. Without this wait the second
  // notice could be sent, and compared below, while the id is still 0.
  ASSERT_TRUE(zavivede::testing::eventually([&] { return server->notifications()[0].id != 0; }));
  notices.signedFor(site, "Ana Silva", 1);
  auto second = server->waitForNotification(2);
  ASSERT_TRUE(second);
  // The second notice takes the place of the first and carries the sums: 2 documents and then 1
  // make 3 documents in 2 transactions.
  EXPECT_EQ(second->replaces, server->notifications()[0].id);
  EXPECT_EQ(second->body, "https://app.example signed 3 documents in 2 transactions with the certificate Ana Silva.");
  // Another certificate, another notice; a name with control characters
  // shows them escaped.
  notices.signedFor(site, "Bruno\x1b[31m", 1);
  auto third = server->waitForNotification(3);
  ASSERT_TRUE(third);
  // Zero means that no notification is replaced: the tally belongs to a site and certificate
  // together, so the same site with another certificate starts again at 1 document.
  EXPECT_EQ(third->replaces, 0u);
  EXPECT_EQ(third->body, "https://app.example signed 1 document with the certificate Bruno\\x1b[31m.");
  notices.loggedInFor(site, "Token Ana");
  auto login = server->waitForNotification(4);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->summary, "Token unlocked");
  EXPECT_EQ(login->body, "https://app.example logged in to your token for the certificate Token Ana.");
}

}  // namespace
