#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_descriptor.h"
#include "platform/session_bus.h"

// A desktop's notification server for tests: it owns
// org.freedesktop.Notifications on the bus it is given (a private
// dbus-daemon), on a thread of its own, and speaks version 1.2 of
// freedesktop.org's notification protocol as a desktop's server does. It records every call with all
// its arguments; the test plays the user (answers a question, dismisses a
// notification) or lets a policy do it.
namespace zavivede::sim {

struct NotificationServerOptions {
  // What GetCapabilities answers.
  std::vector<std::string> capabilities{"actions", "body"};
};

class NotificationServer {
 public:
  using Options = NotificationServerOptions;

  // One Notify call, with all its arguments.
  struct Notification {
    std::string sender;  // the caller's unique name
    std::string appName;
    uint32_t replaces = 0;
    std::string icon, summary, body;
    std::vector<std::pair<std::string, std::string>> actions;  // key, label
    // Every hint's value as text: a number for the integer types ("2" for
    // urgency's byte), the text of a string, "true"/"false"; other types
    // as "(signature)".
    std::map<std::string, std::string> hints;
    int32_t timeout = 0;
    uint32_t id = 0;  // what the server answered; 0 when it did not answer
  };

  // Connects to the bus at the address and takes the name; throws when it
  // cannot.
  explicit NotificationServer(const std::string& address, Options options = {});
  // Leaves the bus, if it has not already.
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  const std::string& uniqueName() const { return uniqueName_; }

  // ---- what it was asked ----

  std::vector<Notification> notifications() const;
  // The n-th Notify call (1: the first) once it has come; unset on time-out.
  std::optional<Notification> waitForNotification(size_t n, std::chrono::milliseconds timeout = kWait) const;
  // The ids of the CloseNotification calls, in order.
  std::vector<uint32_t> closeCalls() const;
  // Waits until n CloseNotification calls have come; false on time-out.
  bool waitForCloseCalls(size_t n, std::chrono::milliseconds timeout = kWait) const;
  // The members of every method call, in order ("GetCapabilities", "Notify").
  std::vector<std::string> calls() const;
  size_t callsOf(const std::string& member) const;

  // ---- the user, and the policies ----
  // Each returns once the signals are on their way to the bus.

  // The user picks an action: ActionInvoked(id, key), then
  // NotificationClosed(id, 2), as a server closes a notification after it.
  void answer(uint32_t id, const std::string& key);
  // ActionInvoked(id, key) alone, as a server sends for a resident
  // notification or for a click on the notification itself ("default").
  void invoke(uint32_t id, const std::string& key);
  // The user dismisses it: NotificationClosed(id, 2).
  void dismiss(uint32_t id);
  // NotificationClosed(id, reason): 1 expired, 2 dismissed, 3 closed by a
  // call, 4 undefined.
  void close(uint32_t id, uint32_t reason);
  // From now on, every notification with actions is answered with this key
  // as soon as it is shown; unset (the start): left for the test.
  void answerEveryQuestion(std::optional<std::string> key);
  // While set, Notify calls get no answer at all, as from a server that
  // hangs.
  void setSilent(bool silent);
  // While holding, each Notify is shown (it gets its id) but its answer is
  // kept back, as from a server slow to answer; releaseReplies() sends the
  // answers kept.
  void holdReplies(bool hold);
  void releaseReplies();

  // Leaves the bus now, as a server that ends: the name loses its owner.
  void leave();

  static constexpr std::chrono::milliseconds kWait{10000};

 private:
  struct Handlers;
  friend struct Handlers;

  // Runs the work on the server's thread and waits until it has run.
  void onThread(std::function<void()> work);
  void emitClosed(uint32_t id, uint32_t reason);
  void emitAction(uint32_t id, const std::string& key);

  Options options_;
  platform::Bus bus_;
  platform::EventLoop events_;
  platform::BusSlot object_;
  platform::EventSource wakeSource_;
  FileDescriptor wake_;  // an eventfd: work has been queued
  std::string uniqueName_;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  uint64_t workQueued_ = 0, workDone_ = 0;
  bool left_ = false;
  std::vector<Notification> notifications_;
  std::vector<uint32_t> closeCalls_;
  std::vector<std::string> calls_;
  std::optional<std::string> answerKey_;
  bool silent_ = false;
  bool holding_ = false;
  // The server's thread's own: Notify calls whose answers are kept back,
  // with the ids they get.
  std::vector<std::pair<platform::BusMessage, uint32_t>> held_;

  // The server's thread's own.
  uint32_t nextId_ = 1;
  std::set<uint32_t> shown_;

  std::thread runner_;
};

}  // namespace zavivede::sim
