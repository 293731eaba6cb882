#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/notifications.h"
#include "runtime/site_questions.h"
#include "runtime/user_notices.h"

// The desktop's notifications as the agent uses them: the questions about
// sites, and what the user is told of what was done for a site.
namespace zavivede {

// Questions put as notifications with two actions, shown until answered.
class NotificationDesk final : public QuestionDesk {
 public:
  explicit NotificationDesk(platform::Notifications& notifications) : notifications_(notifications) {}
  void put(std::string summary, std::string body, Actions actions, std::function<void(Result<uint32_t>)> shown,
           std::function<void(std::optional<std::string>)> answered) override;
  void withdraw(uint32_t id) override;

 private:
  platform::Notifications& notifications_;
};

// Each transaction signed and each token login for a site, as a notice; the
// notices of one site and certificate that follow each other within
// kTogether are one notice, its counts growing, rather than a pile.
class DesktopNotices final : public UserNotices {
 public:
  static constexpr std::chrono::seconds kTogether{60};

  explicit DesktopNotices(platform::Notifications& notifications)
      : notifications_(notifications), state_(std::make_shared<State>()) {}

  void signedFor(const http::Origin& site, std::string_view certificate, size_t documents) override;
  void loggedInFor(const http::Origin& site, std::string_view certificate) override;

 private:
  struct Shown {
    std::optional<uint32_t> id;  // once the server gave one
    bool posting = false;        // a notice of it is on its way
    bool changed = false;        // the counts grew while it was
    size_t transactions = 0;
    size_t documents = 0;
    std::chrono::steady_clock::time_point last;
  };
  struct State {
    std::mutex lock;
    // By site and certificate; only the recent ones are kept.
    std::map<std::pair<std::string, std::string>, Shown> shown;
  };
  // Shows the counts as they are now, in place of the earlier notice. Also
  // from the notifications' thread, which may outlive this object.
  static void post(platform::Notifications& notifications, const std::shared_ptr<State>& state,
                   const std::pair<std::string, std::string>& key, std::string site, std::string certificate);

  platform::Notifications& notifications_;
  std::shared_ptr<State> state_;
};

}  // namespace zavivede
