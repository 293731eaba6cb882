#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/server.h"
#include "http/server/http_server.h"
#include "menubar/loop_menu_bar.h"
#include "menubar/menu.h"
#include "platform/identity/batch_signer.h"
#include "platform/identity/helper_identity_store.h"
#include "platform/notifications.h"
#include "runtime/context.h"

namespace zavivede {

// The running agent, and the one owner of every lifetime in it: the menu
// bar's loop on the thread that calls run(), the API's thread (its I/O loop,
// the port takeover) and its workers, the signing threads, the helper
// process of the user's store, and the desktop's notifications with the
// questions about sites put through them. Nothing it starts outlives it.
//
// It quits on "Sair", on SIGINT, SIGTERM and SIGHUP (which count as "Sair"),
// and when the API cannot be served at all: the API stops accepting, the
// requests on workers get the grace to finish (an issuance step, a signing
// transaction, a relay), those still running are then cut as if their pages
// had left (a call to the store's helper among them, and the helper with
// it), and every thread is joined and the helper reaped before run()
// returns.
class Agent {
 public:
  struct Options {
    std::chrono::milliseconds grace = http::HttpServer::kGrace;
    // Whether SIGINT, SIGTERM and SIGHUP count as "Sair". They are blocked in
    // the constructing thread, so the agent must be made before any other
    // thread of the process starts.
    bool terminationSignals = true;
    menubar::MenuConfig menu;
    // How long a question about a site may wait for the user, and how many
    // may be open at once.
    QuestionLimits questions;
  };

  Agent(std::unique_ptr<menubar::LoopMenuBar> menuBar, Context context, Options options);
  Agent(std::unique_ptr<menubar::LoopMenuBar> menuBar, Context context);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Serves the API and runs the menu until the agent quits; then prints the
  // goodbye and gives the exit status: 0, or 1 when the API could not be
  // served (the second listener of the takeover failed).
  int run();

  menubar::LoopMenuBar& menuBar() { return *menuBar_; }

 private:
  void stopAll();
  // The user's choices about sites, the questions and the notices.
  void startSites();

  Options options_;
  std::unique_ptr<menubar::LoopMenuBar> menuBar_;
  platform::SigningPool signing_;
  // The user's store, unless the context came with one; its helper starts
  // with the first request that needs the certificates.
  std::shared_ptr<platform::HelperIdentityStore> store_;
  // Made before the context lends them, gone after the API that uses them:
  // the questions withdraw theirs through the notifications, which go last.
  std::unique_ptr<platform::Notifications> notifications_;
  std::unique_ptr<SiteChoices> siteChoices_;
  std::unique_ptr<SiteQuestions> siteQuestions_;
  std::unique_ptr<UserNotices> notices_;
  Context context_;
  ApiServer api_;
  std::atomic<bool> apiFailed_{false};
  std::thread server_;
};

}  // namespace zavivede
