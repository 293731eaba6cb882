#include "app/agent.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/takeover.h"
#include "base/console.h"
#include "base/memory_return.h"
#include "base/threads.h"
#include "base/translation.h"
#include "runtime/desktop_notices.h"
#include "runtime/service_client.h"

namespace zavivede {

Agent::Agent(std::unique_ptr<menubar::LoopMenuBar> menuBar, Context context)
    : Agent(std::move(menuBar), std::move(context), Options{}) {}

Agent::Agent(std::unique_ptr<menubar::LoopMenuBar> menuBar, Context context, Options options)
    : options_(std::move(options)),
      menuBar_(std::move(menuBar)),
      context_(std::move(context)),
      api_(context_, options_.grace) {
  // Large buffers get pages of their own and a request that held one gives
  // its memory back: the allocator's policy, for the whole process.
  setAllocatorPolicy();
  // Before any thread of ours exists, so that every one inherits the block
  // and the signals reach the loop.
  if (options_.terminationSignals) menuBar_->clickOnTerminationSignals("Sair");
  context_.signingThreads = signing_.threads();
  startSites();
  lendServices();
}

void Agent::lendServices() {
  if (!context_.http) {
    http_ = std::make_unique<http::HttpClient>(serviceClientOptions());
    context_.http = http_.get();
  }
  if (!context_.tokens) context_.tokens = &tokens_;
  if (!context_.identities) {
    store_ = platform::makeUserIdentityStore(context_.fixedEnvironment);
    context_.identities = store_.get();
  }
  // An index over another store than the context's would list the wrong
  // identities.
  if (!context_.index || &context_.index->store() != context_.identities) {
    index_ = std::make_unique<platform::IdentityIndex>(*context_.identities);
    context_.index = index_.get();
  }
}

Agent::~Agent() { stopAll(); }

void Agent::startSites() {
  const Environment environment = context_.environment();
  if (!context_.siteChoices) {
    siteChoices_ = std::make_unique<SiteChoices>(SiteChoices::pathFor(environment));
    context_.siteChoices = siteChoices_.get();
  }
  options_.menu.sites = context_.siteChoices;
  auto notifications =
      platform::Notifications::start({.environment = environment, .appName = "ZaVivede", .iconName = "zavivede"});
  std::shared_ptr<QuestionDesk> desk;
  if (notifications) {
    notifications_ = std::move(*notifications);
    desk = std::make_shared<NotificationDesk>(*notifications_);
    if (!context_.notices) {
      notices_ = std::make_unique<DesktopNotices>(*notifications_);
      context_.notices = notices_.get();
    }
  } else {
    console::log(_f("sites: the user cannot be asked about a site: {}", notifications.error().message));
  }
  if (!context_.siteQuestions) {
    siteQuestions_ = std::make_unique<SiteQuestions>(
        *context_.siteChoices, std::move(desk), options_.questions,
        [bar = menuBar_.get()](std::optional<std::string> question) { bar->setAsking(std::move(question)); });
    context_.siteQuestions = siteQuestions_.get();
  }
}

int Agent::run() {
  server_ = std::thread([this] {
    runGuarded("server", [this] {
      // The menu's loop shows it; the call only hands the reason over.
      auto cannotServe = [this](const CannotServeNotice& notice) {
        menuBar_->needAttention(notice.summary, notice.detail);
      };
      if (serveWithTakeover(api_, cannotServe)) return;
      // Without its API the agent has nothing to offer: it ends, with no
      // quit of the menu's.
      apiFailed_ = true;
      menuBar_->quit();
    });
  });
  menuBar_->run([this] { menubar::onReady(*menuBar_, options_.menu); }, nullptr);
  stopAll();
  if (apiFailed_) return EXIT_FAILURE;
  onExit();
  return EXIT_SUCCESS;
}

void Agent::stopAll() {
  // A request waiting for the store's helper has the grace as any other; a
  // helper stuck in a module is ended then, and the request comes back.
  if (store_) store_->endCallsBy(std::chrono::steady_clock::now() + options_.grace);
  // The API's thread drains and joins its workers before it ends; a handler
  // may still be signing until then.
  api_.stop();
  if (server_.joinable()) server_.join();
  if (store_) store_->stop();
  signing_.join();
}

}  // namespace zavivede
