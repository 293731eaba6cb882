/*
 * Turns signing events, token logins and site questions into desktop notifications. signedFor adds
 * to the totals of one site and certificate under the state's lock, and post shows those totals in
 * one notice that later posts replace. While a post is under way, further signings just mark the
 * entry as changed, and the post's callback sends the new totals. Questions pass straight on to
 * the notification service, and logins are not merged.
 */
#include "runtime/desktop_notices.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/text.h"
#include "base/translation.h"

namespace zavivede {
namespace {

// A certificate's name comes from the signing service: a line, and not too long.
std::string certificateName(std::string_view name) {
  std::string shown = printable(name.substr(0, 256));
  return shown.empty() ? "?" : shown;
}

std::string signedText(const std::string& site, const std::string& certificate, size_t documents,
                       size_t transactions) {
  // A single transaction is not worth a count: 3 documents in 1 transaction read "signed 3
  // documents with". The first `documents` picks the plural form, the second fills {0}.
  if (transactions <= 1) {
    return _n("{1} signed {0} document with the certificate {2}.",
              "{1} signed {0} documents with the certificate {2}.", documents, documents, site, certificate);
  }
  return _n("{1} signed {0} document in {3} transactions with the certificate {2}.",
            "{1} signed {0} documents in {3} transactions with the certificate {2}.", documents, documents, site,
            certificate, transactions);
}

}  // namespace

void NotificationDesk::put(std::string summary, std::string body, Actions actions,
                           std::function<void(Result<uint32_t>)> shown,
                           std::function<void(std::optional<std::string>)> answered) {
  platform::Notice notice{.summary = std::move(summary),
                          .body = std::move(body),
                          .actions = std::move(actions),
                          .expireMs = 0,
                          .urgent = true};
  // A post refused at once calls neither callback: the question hears why.
  if (auto posted = notifications_.post(std::move(notice), shown, std::move(answered)); !posted) {
    // `shown` went into post as a copy, not moved, so it can still be called here.
    shown(std::unexpected(posted.error()));
  }
}

void NotificationDesk::withdraw(uint32_t id) { notifications_.withdraw(id); }

void DesktopNotices::signedFor(const http::Origin& site, std::string_view certificate, size_t documents) {
  std::pair<std::string, std::string> key{site.text(), std::string(certificate)};
  {
    std::lock_guard guard(state_->lock);
    auto now = std::chrono::steady_clock::now();
    // The window slides, as each signing renews `last`: signings at 0, 50 and 100 s share a notice
    // that ends at 3 transactions, while one at 161 s starts again from 1.
    std::erase_if(state_->shown, [&](const auto& entry) { return now - entry.second.last > kTogether; });
    Shown& shown = state_->shown[key];
    shown.transactions += 1;
    shown.documents += documents;
    shown.last = now;
    if (shown.posting) {
      shown.changed = true;
      return;
    }
    shown.posting = true;
  }
  // Called after the guard is gone, because post takes the same non-recursive mutex.
  post(notifications_, state_, key, site.display(), certificateName(certificate));
}

void DesktopNotices::post(platform::Notifications& notifications, const std::shared_ptr<State>& state,
                          const std::pair<std::string, std::string>& key, std::string site, std::string certificate) {
  platform::Notice notice;
  {
    std::lock_guard guard(state->lock);
    Shown& shown = state->shown[key];
    notice.summary = _("Documents signed");
    notice.body = signedText(site, certificate, shown.documents, shown.transactions);
    notice.replaces = shown.id.value_or(0);
  }
  // Held weakly, so a late callback finds the state gone once the owner is destroyed, instead of
  // keeping it alive.
  std::weak_ptr<State> weak = state;
  auto posted = notifications.post(std::move(notice), [&notifications, weak, key, site, certificate](
                                                          Result<uint32_t> id) {
    auto state = weak.lock();
    if (!state) return;
    bool again = false;
    {
      std::lock_guard guard(state->lock);
      auto it = state->shown.find(key);
      if (it == state->shown.end()) return;
      if (id) it->second.id = *id;
      it->second.posting = false;
      // Read and cleared in the same hold of the lock that ends the post. If two signings came
      // during a post of 1 transaction, a single further post shows 3.
      again = std::exchange(it->second.changed, false);
      if (again) it->second.posting = true;
    }
    if (again) post(notifications, state, key, site, certificate);
  });
  if (!posted) {
    std::lock_guard guard(state->lock);
    // Left set, this would make later signings wait for a callback that will not come.
    state->shown[key].posting = false;
    console::log(_f("notices: {}", posted.error().message));
  }
}

void DesktopNotices::loggedInFor(const http::Origin& site, std::string_view certificate) {
  platform::Notice notice;
  notice.summary = _("Token unlocked");
  notice.body = _f("{} logged in to your token for the certificate {}.", site.display(), certificateName(certificate));
  if (auto posted = notifications_.post(std::move(notice), [](Result<uint32_t>) {}); !posted) {
    console::log(_f("notices: {}", posted.error().message));
  }
}

}  // namespace zavivede
