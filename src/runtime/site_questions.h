#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/origin.h"
#include "runtime/site_choices.h"

// Asking the user whether a web site nobody decided about may act for them.
// One question per site at a time, shared by every request of that site that
// waits; a few questions open at once at the most, so that pages cannot bury
// the user in them; an answer kept in the user's choices; no answer within a
// bound refuses the requests that waited, and is not kept.
namespace zavivede {

// What a site asks to do, as the question names it.
enum class SitePurpose { Signing, Issuance, Business };

// Where a question is put to the user: the desktop's notifications.
class QuestionDesk {
 public:
  using Actions = std::vector<std::pair<std::string, std::string>>;  // key, label
  virtual ~QuestionDesk() = default;
  // Shows the question until it is answered. `shown` is told its id, or why
  // it could not be shown; `answered` the key of the action chosen, or unset
  // when it closed without one. Either may be called on any thread, also
  // before put() returns.
  virtual void put(std::string summary, std::string body, Actions actions,
                   std::function<void(Result<uint32_t>)> shown,
                   std::function<void(std::optional<std::string>)> answered) = 0;
  virtual void withdraw(uint32_t id) = 0;
};

struct QuestionLimits {
  size_t openAtOnce = 3;
  std::chrono::milliseconds unanswered = std::chrono::minutes(2);
  // After the user dismissed a site's question without answering, that site
  // is not asked again for this long.
  std::chrono::milliseconds quietAfterDismissal = std::chrono::minutes(10);
};

class SiteQuestions {
 public:
  enum class Outcome {
    Waiting,
    Allowed,     // the user allowed the site
    Refused,     // the user refused it
    Unanswered,  // no answer within the bound, or the question closed without one
    Quiet,       // the user dismissed a question of the site a moment ago
    TooMany,     // too many questions are open already
    CannotAsk,   // no desktop to ask on: `reason` says why
  };

  using Limits = QuestionLimits;

  // Told whenever what the tray should say changes: the question waiting (a
  // sentence naming its site), or unset when none is.
  using Attention = std::function<void(std::optional<std::string> question)>;

  // One request's wait for the answer about its site.
  class Ticket {
   public:
    Outcome outcome() const;
    const std::string& reason() const { return reason_; }

   private:
    friend class SiteQuestions;
    std::function<void()> settled_;
    Outcome outcome_ = Outcome::Waiting;
    std::string reason_;
  };

  // `desk` unset: there is no way to ask (every wait is CannotAsk).
  SiteQuestions(SiteChoices& choices, std::shared_ptr<QuestionDesk> desk, Limits limits = {},
                Attention attention = {});
  ~SiteQuestions();
  SiteQuestions(const SiteQuestions&) = delete;
  SiteQuestions& operator=(const SiteQuestions&) = delete;

  // Waits for the user's answer about the site, asking now when no question
  // of the site is open. `settled` is called once, from any thread (also
  // before wait() returns), when the ticket's outcome is known.
  std::shared_ptr<Ticket> wait(const http::Origin& site, SitePurpose purpose, std::function<void()> settled);
  // The request no longer waits; its question stays open for the others
  // and for the user, whose answer is kept all the same.
  void cancel(const std::shared_ptr<Ticket>& ticket);

  // How many questions are open now.
  size_t open() const;

 private:
  struct Question;
  struct State;
  void timerLoop();

  std::shared_ptr<State> state_;
  std::thread timer_;
};

}  // namespace zavivede
