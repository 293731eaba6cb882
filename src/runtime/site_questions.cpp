/*
 * Asks the user on the desktop whether a site may act for them, with one open question per site
 * that its waiting requests share as tickets. wait joins or opens a question and passes it to the
 * desk. It ends by an answer, a failure to show it, its deadline or the destructor. Each ending
 * calls close under the state's lock, then after without it, which runs the tickets' callbacks and
 * updates the attention text. Desk callbacks carry a serial rather than a pointer, so one that
 * comes late finds no question.
 */
#include "runtime/site_questions.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/console.h"
#include "base/translation.h"

namespace zavivede {
namespace {

// These are the keys given to the desk with the two actions, and answered compares what comes back
// with them.
constexpr std::string_view kAllow = "allow";
constexpr std::string_view kRefuse = "refuse";

// What the question says, whole for each purpose, as translators need it.
std::string questionBody(SitePurpose purpose, const http::Origin& site) {
  switch (purpose) {
    case SitePurpose::Signing:
      return _f("{} wants to use your certificates to sign.\nIf you allow it, this site may use your certificates, "
                "your token, certificate issuance and the business system through ZaVivede.",
                site.display());
    case SitePurpose::Issuance:
      return _f("{} wants to issue a new certificate for you.\nIf you allow it, this site may use your "
                "certificates, your token, certificate issuance and the business system through ZaVivede.",
                site.display());
    case SitePurpose::Business:
      return _f("{} wants to use the business system in your name.\nIf you allow it, this site may use your "
                "certificates, your token, certificate issuance and the business system through ZaVivede.",
                site.display());
  }
  return {};
}

std::string purposeWord(SitePurpose purpose) {
  switch (purpose) {
    // TRANSLATORS: what a site asked to do, in parentheses in a log line.
    case SitePurpose::Signing: return _("signing");
    case SitePurpose::Issuance: return _("issuance");
    case SitePurpose::Business: return _("business");
  }
  return {};
}

// Uses the largest unit that divides evenly: 120000 ms is "2 min", 90000 ms "90 s" and 1500 ms
// "1500 ms".
std::string spanText(std::chrono::milliseconds span) {
  if (span.count() % 60000 == 0) return fmt::format("{} min", span.count() / 60000);
  if (span.count() % 1000 == 0) return fmt::format("{} s", span.count() / 1000);
  return fmt::format("{} ms", span.count());
}

}  // namespace

// The ticket list can become empty through cancel while the question stays open.
struct SiteQuestions::Question {
  uint64_t serial = 0;
  http::Origin site;
  std::optional<uint32_t> id;  // once shown
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::shared_ptr<Ticket>> tickets;
};

// Shared with the desk's callbacks, which hold it weakly and lock it while they run. `choices` is
// a plain reference, so its object must outlive them.
struct SiteQuestions::State {
  SiteChoices& choices;
  std::shared_ptr<QuestionDesk> desk;
  Limits limits;
  Attention attention;

  mutable std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  uint64_t serials = 0;
  std::map<http::Origin, Question> open;
  std::map<http::Origin, std::chrono::steady_clock::time_point> quietUntil;
  // What attention was last told, so that it hears only of changes.
  std::optional<std::string> attentionShown;

  State(SiteChoices& c, std::shared_ptr<QuestionDesk> d, Limits l, Attention a)
      : choices(c), desk(std::move(d)), limits(l), attention(std::move(a)) {}

  // Takes the question out; its tickets, to be told outside the lock.
  std::vector<std::shared_ptr<Ticket>> close(Question& question, Outcome outcome, const std::string& reason) {
    // The caller holds the lock, and must not use `question` afterwards, since it is destroyed
    // here. The tickets are moved out first.
    std::vector<std::shared_ptr<Ticket>> told = std::move(question.tickets);
    for (auto& ticket : told) {
      ticket->outcome_ = outcome;
      ticket->reason_ = reason;
    }
    // Copied, because erasing by question.site would pass a key that lives inside the element
    // being destroyed.
    http::Origin site = question.site;
    open.erase(site);
    return told;
  }

  std::optional<std::string> attentionNow() const {
    if (open.empty()) return std::nullopt;
    // With several open, the one whose origin sorts first is named, which need not be the oldest.
    return _f("A site is waiting for your answer: {}", open.begin()->second.site.display());
  }

  // Outside the lock: tells the tickets and, when it changed, the attention.
  void after(std::vector<std::shared_ptr<Ticket>> told) {
    for (auto& ticket : told) {
      // The callback is taken out before it runs, so a ticket is not told twice. As the lock is
      // free, it may call back into the questions.
      if (auto settled = std::exchange(ticket->settled_, nullptr)) settled();
    }
    std::optional<std::string> now;
    {
      std::lock_guard guard(lock);
      now = attentionNow();
      // The site it names may change too, as one question closes and
      // another is open.
      if (now == attentionShown) return;
      attentionShown = now;
    }
    if (attention) attention(now);
  }

  // Needs the lock, and the pointer holds until the question is closed.
  Question* find(uint64_t serial) {
    for (auto& [site, question] : open) {
      if (question.serial == serial) return &question;
    }
    return nullptr;
  }

  void shown(uint64_t serial, Result<uint32_t> id) {
    std::vector<std::shared_ptr<Ticket>> told;
    {
      std::unique_lock guard(lock);
      Question* question = find(serial);
      if (!question) {
        // Settled before it was shown (its time ran out): it goes at once.
        guard.unlock();
        if (id && desk) desk->withdraw(*id);
        return;
      }
      if (id) {
        // Kept so that the timer or the destructor can take the notice off the screen.
        question->id = *id;
        return;
      }
      console::log(_f("sites: cannot ask the user about {}: {}", question->site.text(), id.error().message));
      told = close(*question, Outcome::CannotAsk, id.error().message);
    }
    after(std::move(told));
  }

  void answered(uint64_t serial, std::optional<std::string> key) {
    std::vector<std::shared_ptr<Ticket>> told;
    {
      std::lock_guard guard(lock);
      Question* question = find(serial);
      // The question ended before this answer came, for instance at its deadline, so the answer is
      // dropped.
      if (!question) return;
      http::Origin site = question->site;
      if (key && (*key == kAllow || *key == kRefuse)) {
        SiteChoice choice = *key == kAllow ? SiteChoice::Allow : SiteChoice::Refuse;
        console::log(choice == SiteChoice::Allow ? _f("sites: the user allowed {}", site.text())
                                                 : _f("sites: the user refused {}", site.text()));
        // Saved before the tickets are told, so a callback that looks the site up finds the new
        // choice. A failed save is logged, and the waiting tickets still get the answer.
        // SiteChoices takes its own lock in here, so the two locks must not be nested the other
        // way round.
        if (auto kept = choices.set(site, choice); !kept) {
          console::log(_f("sites: the answer about {} is not kept: {}", site.text(), kept.error().message));
        }
        told = close(*question, choice == SiteChoice::Allow ? Outcome::Allowed : Outcome::Refused, "");
      } else {
        console::log(_f("sites: the question about {} was closed without an answer", site.text()));
        // Closing the notice is not a refusal: nothing is saved, but wait answers Quiet for this
        // site until the time is up.
        quietUntil[site] = std::chrono::steady_clock::now() + limits.quietAfterDismissal;
        told = close(*question, Outcome::Unanswered, _("closed without an answer"));
      }
    }
    after(std::move(told));
  }
};

SiteQuestions::Outcome SiteQuestions::Ticket::outcome() const { return outcome_; }

// The timer thread starts here and uses state_ at once, so state_ must be initialized before
// timer_.
SiteQuestions::SiteQuestions(SiteChoices& choices, std::shared_ptr<QuestionDesk> desk, Limits limits,
                             Attention attention)
    : state_(std::make_shared<State>(choices, std::move(desk), limits, std::move(attention))),
      timer_([this] { timerLoop(); }) {}

SiteQuestions::~SiteQuestions() {
  std::vector<uint32_t> withdrawn;
  std::vector<std::shared_ptr<Ticket>> told;
  {
    std::lock_guard guard(state_->lock);
    // Set under the lock, so the timer cannot check it, miss the notify below and then sleep on.
    // From here wait refuses new requests.
    state_->stopping = true;
    while (!state_->open.empty()) {
      Question& question = state_->open.begin()->second;
      if (question.id) withdrawn.push_back(*question.id);
      auto some = state_->close(question, Outcome::Unanswered, "the agent is quitting");
      told.insert(told.end(), some.begin(), some.end());
    }
  }
  state_->wake.notify_all();
  timer_.join();
  if (state_->desk) {
    // The desk and the callbacks are called without the lock and after the timer has ended.
    for (uint32_t id : withdrawn) state_->desk->withdraw(id);
  }
  state_->after(std::move(told));
}

// Returns a ticket that may already be settled: a refusal, or a desk that fails at once, runs
// `settled` before the return.
std::shared_ptr<SiteQuestions::Ticket> SiteQuestions::wait(const http::Origin& site, SitePurpose purpose,
                                                           std::function<void()> settled) {
  auto ticket = std::make_shared<Ticket>();
  ticket->settled_ = std::move(settled);
  State& s = *state_;
  uint64_t serial = 0;
  std::string summary, body;
  {
    std::unique_lock guard(s.lock);
    auto now = std::chrono::steady_clock::now();
    auto refuse = [&](Outcome outcome, std::string reason) {
      ticket->outcome_ = outcome;
      ticket->reason_ = std::move(reason);
      // after takes the same lock, so it has to be released first.
      guard.unlock();
      s.after({ticket});
      return ticket;
    };
    if (s.stopping) return refuse(Outcome::Unanswered, _("the agent is quitting"));
    // Looked up first, so a site with an open question is not held to the limit below. Joining
    // neither changes the question's wording nor extends its deadline.
    if (auto it = s.open.find(site); it != s.open.end()) {
      it->second.tickets.push_back(ticket);
      return ticket;
    }
    if (auto quiet = s.quietUntil.find(site); quiet != s.quietUntil.end()) {
      if (quiet->second > now) return refuse(Outcome::Quiet, "");
      s.quietUntil.erase(quiet);
    }
    if (!s.desk) return refuse(Outcome::CannotAsk, _("no desktop session to ask on"));
    // Counts sites with an open question, not waiting requests.
    if (s.open.size() >= s.limits.openAtOnce) {
      console::log(_f("sites: not asking the user about {}: {} questions are open already", site.text(),
                      s.open.size()));
      return refuse(Outcome::TooMany, "");
    }
    Question& question = s.open[site];
    question.serial = serial = ++s.serials;
    question.site = site;
    question.deadline = now + s.limits.unanswered;
    question.tickets.push_back(ticket);
    console::log(_f("sites: asking the user whether {} may act for them ({})", site.text(),
                    purposeWord(purpose)));
    summary = _("Allow this site?");
    body = questionBody(purpose, site);
  }
  // The timer may be sleeping without a deadline, and must now take this one into account.
  s.wake.notify_all();
  // No tickets to tell: this just lets attention learn of the new question.
  s.after({});
  std::weak_ptr<State> weak = state_;
  // Called without the lock, because a desk may call `shown` before put returns, as
  // NotificationDesk does when a post is refused, and that takes the lock.
  s.desk->put(std::move(summary), std::move(body),
              {{std::string(kAllow), _("Allow")}, {std::string(kRefuse), _("Refuse")}},
              // A question shown after the questions ended (the agent quit
              // as it went up) is taken off the screen all the same.
              [weak, desk = s.desk, serial](Result<uint32_t> id) {
                if (auto state = weak.lock()) {
                  state->shown(serial, std::move(id));
                } else if (id) {
                  desk->withdraw(*id);
                }
              },
              [weak, serial](std::optional<std::string> key) {
                if (auto state = weak.lock()) state->answered(serial, std::move(key));
              });
  return ticket;
}

void SiteQuestions::cancel(const std::shared_ptr<Ticket>& ticket) {
  std::lock_guard guard(state_->lock);
  ticket->settled_ = nullptr;
  // The question itself stays on the screen, and an answer to it is still saved for the site.
  for (auto& [site, question] : state_->open) std::erase(question.tickets, ticket);
}

size_t SiteQuestions::open() const {
  std::lock_guard guard(state_->lock);
  return state_->open.size();
}

void SiteQuestions::timerLoop() {
  State& s = *state_;
  std::unique_lock guard(s.lock);
  while (!s.stopping) {
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<std::shared_ptr<Ticket>> told;
    std::vector<uint32_t> withdrawn;
    for (auto it = s.open.begin(); it != s.open.end();) {
      // The iterator moves on first, because close erases this element; a map's other iterators
      // stay valid.
      Question& question = (it++)->second;
      if (question.deadline > now) {
        next = next ? std::min(*next, question.deadline) : question.deadline;
        continue;
      }
      console::log(_f("sites: no answer about {} within {}; its requests are refused",
                      question.site.text(), spanText(s.limits.unanswered)));
      if (question.id) withdrawn.push_back(*question.id);
      // Unlike a dismissal, running out of time sets no quiet period, so the site's next request
      // may ask again.
      auto some = s.close(question, Outcome::Unanswered, _("no answer in time"));
      told.insert(told.end(), some.begin(), some.end());
    }
    // A question whose tickets were all cancelled has nobody to tell but may still have a notice
    // to withdraw, hence both tests.
    if (!told.empty() || !withdrawn.empty()) {
      guard.unlock();
      for (uint32_t id : withdrawn) s.desk->withdraw(id);
      s.after(std::move(told));
      guard.lock();
      // While the lock was free, questions may have come or gone or stopping may have been set, so
      // `next` is stale and the scan starts over.
      continue;
    }
    if (next) {
      // Wakes at the earliest deadline, for a new question or for the end; the loop then works
      // everything out again, so a spurious wakeup does no harm.
      s.wake.wait_until(guard, *next);
    } else {
      s.wake.wait(guard);
    }
  }
}

}  // namespace zavivede
