// What the user is told of the work done for a site: the agent in this
// process, its notifications on a session bus of the test's own read by a
// stand-in notification server, the signing service simulated on 127.0.0.1,
// a store in memory holding the identity that signs.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/agent.h"
#include "menubar/headless_menu_bar.h"
#include "platform/identity/memory_identity_store.h"
#include "runtime/desktop_notices.h"
#include "kit/sim/notification_server.h"
#include "kit/sim/signing_service.h"
#include "kit/agent_process.h"
#include "kit/eventually.h"
#include "kit/private_bus.h"
#include "kit/fake_commands.h"
#include "kit/test_certs.h"
#include "kit/test_http.h"

namespace site_notices {

namespace zv = zavivede;
namespace zt = zavivede::testing;
using zavivede::sim::NotificationServer;

// The certificate is made with this name and the simulated service's replies give it as "cn", so
// the notice texts can be compared with it word for word.
const std::string kSigner = "Ana Assinante";
const std::string kSite = "https://assinar.example";
const std::string kOther = "https://loja.example";
constexpr std::string_view kPin = "4711";

// The user's identities as a store shows them when their keys are on a token
// that wants its PIN once.
class TokenStore final : public zv::platform::IdentityStore {
 public:
  explicit TokenStore(std::shared_ptr<zv::platform::MemoryIdentityStore> inner) : inner_(std::move(inner)) {}

  // Every call wraps the listed identities afresh, yet all wrappers share the one state_. A login
  // made through an identity of one listing therefore shows in later listings and in loggedIn().
  // An error from the inner store is passed on as it is.
  zv::Result<std::vector<std::unique_ptr<zv::platform::Identity>>> identities() override {
    auto listed = inner_->identities();
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::unique_ptr<zv::platform::Identity>> out;
    for (auto& identity : *listed) out.push_back(std::make_unique<OnToken>(std::move(identity), state_));
    return out;
  }

  bool loggedIn() const {
    std::lock_guard held(state_->lock);
    return state_->loggedIn;
  }

 private:
  // Held by shared_ptr, so an identity handed out keeps it alive even after the store is gone. The
  // lock is needed because the agent runs on a thread of its own while the test asks loggedIn().
  struct State {
    mutable std::mutex lock;
    bool loggedIn = false;
  };
  class OnToken final : public zv::platform::Identity {
   public:
    OnToken(std::unique_ptr<zv::platform::Identity> inner, std::shared_ptr<State> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}
    zv::platform::TokenPlace place() const override {
      std::lock_guard held(state_->lock);
      return {.onToken = true, .slot = 1, .needsLogin = !state_->loggedIn};
    }
    // The login state is looked at before the PIN, so once logged in a further call gets
    // AlreadyLoggedIn whatever PIN it brings. The lock is held from the check to the change, so of
    // two logins at once just one gets LoggedIn. A refused PIN leaves the state untouched.
    zv::Result<zv::platform::TokenLogin> logIn(std::string_view pin) const override {
      std::lock_guard held(state_->lock);
      if (state_->loggedIn) return zv::platform::TokenLogin::AlreadyLoggedIn;
      if (pin != kPin) return zv::fail("the token refused the PIN");
      state_->loggedIn = true;
      return zv::platform::TokenLogin::LoggedIn;
    }
    zv::Result<std::vector<uint8_t>> certificate() const override { return inner_->certificate(); }
    // Handed on without regard to the login: a caller learns of the token from place() and logIn()
    // alone.
    zv::Result<std::unique_ptr<zv::platform::SigningKey>> privateKey() const override {
      return inner_->privateKey();
    }

   private:
    std::unique_ptr<zv::platform::Identity> inner_;
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<zv::platform::MemoryIdentityStore> inner_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SiteNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = zt::makeCertificate(kSigner, zt::TestKeyType::EcP256);
    auto memory = std::make_shared<zv::platform::MemoryIdentityStore>();
    memory->add({.certificateDer = identity_.der, .key = identity_.key});
    store_ = std::make_shared<TokenStore>(memory);
    // On the bus before the agent starts, so that the first notice already has a server to go to.
    server_ = std::make_unique<NotificationServer>(bus_.address());
    // The user allowed both sites.
    std::filesystem::create_directories(config_.path() + "/zavivede");
    // One line for each site: the decision, the origin and a time. It has to be in place before
    // the agent runs, which is given this folder as XDG_CONFIG_HOME below.
    zt::writeFile(config_.path() + "/zavivede/sites",
                  "allow " + kSite + " 2027-01-04T10:00:00Z\nallow " + kOther + " 2027-01-04T10:00:00Z\n");

    port_ = zt::reservePort();
    zv::Context context;
    context.fixedEnvironment = zv::Environment({"KX_VIRODI_API_PORT=" + std::to_string(port_),
                                                "KX_FILE_STORAGE_PATH=" + storage_.path(),
                                                "XDG_CONFIG_HOME=" + config_.path(),
                                                "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()});
    // The context gets plain pointers to the store and the HTTP client. The fixture owns both, and
    // they must outlive the agent, which TearDown destroys first.
    context.identities = store_.get();
    context.http = &http_;
    const std::string url = signing_.baseUrl();
    context.signingUrls = zv::SigningUrls{url, url, url, url};
    zv::Agent::Options options;
    // The agent shares its process with the test runner, so it is ended through its menu in
    // TearDown and not by a signal.
    options.terminationSignals = false;
    options.menu.launchDir = home_.path() + "/autostart";
    // The command "true" does nothing and succeeds, so no browser opens.
    options.menu.browserOpener = "true";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    agent_ = std::make_unique<zv::Agent>(std::make_unique<zv::menubar::HeadlessMenuBar>(), std::move(context), options);
    // run() returns only when the agent quits, so it gets a thread of its own; the future keeps
    // its exit status for TearDown.
    status_ = std::async(std::launch::async, [this] { return agent_->run(); });
    ASSERT_TRUE(zt::eventually([&] { return zt::isListening(port_); }));
  }

  void TearDown() override {
    std::shared_ptr<zv::menubar::MenuItem> sair;
    // The menu is filled on the agent's thread, so the item may not be there yet; the lambda keeps
    // it in `sair` once found.
    EXPECT_TRUE(zt::eventually([&] { return (sair = agent_->menuBar().item("Sair")) != nullptr; }));
    EXPECT_TRUE(sair->click());
    // Waits until run() has returned. Only then may the agent be destroyed on the next line.
    EXPECT_EQ(status_.get(), 0);
    agent_.reset();
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
  }

  // A transaction of `documents` documents to sign with the identity.
  void nextTransaction(int documents) {
    std::string list;
    for (int i = 0; i < documents; ++i) {
      // A comma goes before each document but the first. The digests differ by document: for i = 0
      // it is 500 in hex, 1f4, padded with zeros to 64 digits.
      list += fmt::format(R"({}{{"messageDigestRaw":"{:064x}"}})", i ? "," : "", 500 + i);
    }
    // Doubled braces are fmt's way to write a literal one. The alias is that of the certificate
    // made in SetUp, so the transaction asks for the identity in the store.
    signing_.onTransactionFetch(zv::sim::SimReply::json(fmt::format(
        R"({{"ID":"tx","action":"get-data","documents":[{}],"authData":{{"default_certificate":{{"cn":"{}","alias":"{}"}}}}}})",
        list, kSigner, identity_.alias)));
  }

  // A page's request from the site, as a browser sends it.
  zt::TestReply fromPage(const std::string& site, const std::string& target) {
    return zt::httpRequest(port_, {"GET",
                                   target,
                                   {{"Host", "127.0.0.1:" + std::to_string(port_)},
                                    {"Origin", site},
                                    {"Sec-Fetch-Site", "cross-site"},
                                    {"Sec-Fetch-Mode", "cors"}},
                                   ""});
  }

  // Members are destroyed in reverse order, so the bus, declared first, outlasts the server and
  // the agent that use it.
  zt::PrivateBus bus_;
  zt::TempDir home_, storage_, config_;
  zv::sim::SigningServiceSim signing_;
  zt::TestCertificate identity_;
  std::shared_ptr<TokenStore> store_;
  zv::http::HttpClient http_;
  std::unique_ptr<NotificationServer> server_;
  uint16_t port_ = 0;
  std::unique_ptr<zv::Agent> agent_;
  // Declared after agent_ and so destroyed before it: the destructor of a future from std::async
  // waits for run() to end.
  std::future<int> status_;
};

TEST_F(SiteNotices, EachTransactionSignedForASiteIsToldInOneNoticeThatGrows) {
  // The token is logged in for the site first: its keys are out of reach
  // before.
  signing_.onLoginFetch(zv::sim::SimReply::json(fmt::format(
      R"({{"action":"get-data","cn":"{}","alias":"{}","password":"{}"}})", kSigner, identity_.alias, kPin)));
  // The reply to this request carries kPin, which TokenStore accepts; from then on place() no
  // longer asks for a login.
  EXPECT_EQ(fromPage(kSite, "/oauth-token/PROD/session").status, 200);
  EXPECT_TRUE(store_->loggedIn());
  // Notices are counted from the start of the test: the login's is 1, and the signings' follow as
  // 2, 3 and 4.
  auto login = server_->waitForNotification(1);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->appName, "ZaVivede");
  EXPECT_EQ(login->summary, "Token unlocked");
  EXPECT_EQ(login->body, kSite + " logged in to your token for the certificate " + kSigner + ".");
  EXPECT_TRUE(login->actions.empty());

  nextTransaction(3);
  EXPECT_EQ(fromPage(kSite, "/run-sync-transaction/PROD/session/t1").status, 200);
  auto first = server_->waitForNotification(2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->summary, "Documents signed");
  EXPECT_EQ(first->body, kSite + " signed 3 documents with the certificate " + kSigner + ".");
  // In the desktop notification protocol, 0 means a new notice and not the replacement of an
  // earlier one.
  EXPECT_EQ(first->replaces, 0u);
  EXPECT_TRUE(first->actions.empty());

  // The next one, right after, takes the first one's place and counts both.
  nextTransaction(1);
  EXPECT_EQ(fromPage(kSite, "/run-sync-transaction/PROD/session/t2").status, 200);
  auto second = server_->waitForNotification(3);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->replaces, first->id);
  // The 3 documents of t1 and the 1 of t2 make 4, in 2 transactions.
  EXPECT_EQ(second->body, kSite + " signed 4 documents in 2 transactions with the certificate " + kSigner + ".");

  // A program's transaction tells nothing: the next notice is the next
  // page's, which a notice of the program's would have come before.
  nextTransaction(2);
  // The reply set above serves both t3 and t4, with 2 documents each. Had the program's been
  // counted in, the notice for kOther would not say 2.
  EXPECT_EQ(zt::httpGet(port_, "/run-sync-transaction/PROD/session/t3").status, 200);
  EXPECT_EQ(fromPage(kOther, "/run-sync-transaction/PROD/session/t4").status, 200);
  auto third = server_->waitForNotification(4);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, kOther + " signed 2 documents with the certificate " + kSigner + ".");
  EXPECT_EQ(third->replaces, 0u) << "a site of its own, a notice of its own";
  // One for the login, two for kSite and one for kOther. The replacing notice counts as one more
  // here, since the server records each as it comes.
  EXPECT_EQ(server_->notifications().size(), 4u);
  // Two requests for each of t1 to t4, the program's included: it is signed like the others and
  // only goes untold. The login adds none here.
  EXPECT_EQ(signing_.requestsTo("/sign-info").size(), 8u) << "four transactions fetched and returned";
}

}  // namespace site_notices
