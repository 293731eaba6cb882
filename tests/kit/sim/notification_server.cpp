/*
 * Answers desktop notification calls over sd-bus on a thread of its own and keeps a record that
 * tests can read or wait on. Incoming calls reach the static callbacks in Handlers on that thread,
 * which record them under lock_ and signal changed_. Whatever a test wants sent goes the other
 * way: onThread queues a closure, wakes the loop through an eventfd and waits until woken has run
 * it. The bus, shown_, nextId_ and held_ are thus touched by one thread while the loop runs, and
 * lock_ guards only the records, the policies and the work queue.
 */
#include "kit/sim/notification_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace zavivede::sim {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// sd-bus reports failure as a negative errno, which becomes the exception's text. Other results
// are passed through, because the readers below need 0, the mark for the end of an array.
int check(int r, const char* step) {
  if (r < 0) throw std::runtime_error(std::string("notification server: ") + step + ": " + std::strerror(-r));
  return r;
}

// A hint's value as text; the message is inside the variant.
std::string hintText(sd_bus_message* m, const char* contents) {
  // The caller has already entered the variant, so exactly one value of this type is next to be
  // read.
  std::string_view type = contents;
  if (type == "s") {
    const char* text = nullptr;
    check(sd_bus_message_read(m, "s", &text), "read a hint");
    return text;
  }
  if (type == "b") {
    // sd-bus stores a boolean through an int pointer; a C++ bool would be too small for what it
    // writes.
    int flag = 0;
    check(sd_bus_message_read(m, "b", &flag), "read a hint");
    return flag ? "true" : "false";
  }
  if (type == "y") {
    uint8_t value = 0;
    check(sd_bus_message_read(m, "y", &value), "read a hint");
    return std::to_string(value);
  }
  if (type == "i") {
    int32_t value = 0;
    check(sd_bus_message_read(m, "i", &value), "read a hint");
    return std::to_string(value);
  }
  if (type == "u") {
    uint32_t value = 0;
    check(sd_bus_message_read(m, "u", &value), "read a hint");
    return std::to_string(value);
  }
  // The value still has to be consumed, or leaving the variant would fail. A 64-bit integer comes
  // back as "(x)", while a struct, whose signature has parentheses itself, gets a second pair.
  check(sd_bus_message_skip(m, contents), "skip a hint");
  return "(" + std::string(type) + ")";
}

}  // namespace

// The C callbacks sd-bus and sd-event call, with the server as userdata. They run on the server's
// thread once it has started, so they use shown_, nextId_ and held_ without the lock.
struct NotificationServer::Handlers {
  static NotificationServer& of(void* userdata) { return *static_cast<NotificationServer*>(userdata); }

  // Takes lock_ itself, so a caller must not hold it.
  static void record(NotificationServer& self, sd_bus_message* call) {
    std::lock_guard held(self.lock_);
    self.calls_.emplace_back(sd_bus_message_get_member(call));
    self.changed_.notify_all();
  }

  // Notify(s app_name, u replaces_id, s app_icon, s summary, s body,
  //        as actions, a{sv} hints, i expire_timeout) -> u id
  static int notify(sd_bus_message* call, void* userdata, sd_bus_error*) {
    // Reads all arguments first, in signature order, then decides on an id, records the call and
    // answers. Arguments that cannot be read throw before the recording, so such a call appears in
    // neither calls() nor notifications().
    NotificationServer& self = of(userdata);
    try {
      Notification notification;
      notification.sender = sd_bus_message_get_sender(call) ? sd_bus_message_get_sender(call) : "";
      const char *appName = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      check(sd_bus_message_read(call, "susss", &appName, &notification.replaces, &icon, &summary, &body),
            "read Notify");
      notification.appName = appName;
      notification.icon = icon;
      notification.summary = summary;
      notification.body = body;
      check(sd_bus_message_enter_container(call, 'a', "s"), "read the actions");
      // Actions are one flat list of alternating keys and labels: "yes", "Yes", "no", "No" gives
      // two pairs. A read of 0 where a key is due ends the list; where a label is due it means an
      // odd count, which is refused.
      for (;;) {
        const char* key = nullptr;
        if (check(sd_bus_message_read(call, "s", &key), "read an action") == 0) break;
        const char* label = nullptr;
        if (check(sd_bus_message_read(call, "s", &label), "read an action's label") == 0) {
          throw std::runtime_error("notification server: an action without a label");
        }
        notification.actions.emplace_back(key, label);
      }
      check(sd_bus_message_exit_container(call), "read the actions");
      check(sd_bus_message_enter_container(call, 'a', "{sv}"), "read the hints");
      // Entering the next entry gives 0 once the array is used up, which ends the loop.
      while (check(sd_bus_message_enter_container(call, 'e', "sv"), "read a hint") > 0) {
        const char* key = nullptr;
        check(sd_bus_message_read(call, "s", &key), "read a hint's name");
        char type = 0;
        const char* contents = nullptr;
        // A variant can be entered only with the signature of what it holds, so that is looked up
        // first.
        check(sd_bus_message_peek_type(call, &type, &contents), "read a hint");
        check(sd_bus_message_enter_container(call, 'v', contents), "read a hint");
        notification.hints[key] = hintText(call, contents);
        check(sd_bus_message_exit_container(call), "read a hint");
        check(sd_bus_message_exit_container(call), "read a hint");
      }
      check(sd_bus_message_exit_container(call), "read the hints");
      check(sd_bus_message_read(call, "i", &notification.timeout), "read the time-out");

      // The policies are copied together under the lock, so one call sees one consistent set even
      // if the test changes them meanwhile. Silent wins over holding, and holding wins over the
      // automatic answer.
      bool silent = false, holding = false;
      std::optional<std::string> answerKey;
      {
        std::lock_guard held(self.lock_);
        silent = self.silent_;
        holding = self.holding_;
        answerKey = self.answerKey_;
      }
      // A silent server leaves the id at 0 and uses none up. Otherwise, replacing 5 gives 5 again
      // while 5 is shown; if 5 has been closed, or replaces is 0, the next new number is taken.
      if (!silent) {
        // A live notification's id is taken over by the one that replaces it.
        notification.id = notification.replaces != 0 && self.shown_.count(notification.replaces) > 0
                              ? notification.replaces
                              : self.nextId_++;
        self.shown_.insert(notification.id);
      }
      // Both are taken now because the notification is moved into the record below.
      uint32_t id = notification.id;
      bool question = !notification.actions.empty();
      {
        std::lock_guard held(self.lock_);
        self.calls_.emplace_back("Notify");
        self.notifications_.push_back(std::move(notification));
        self.changed_.notify_all();
      }
      // Left without an answer, as a server that hangs leaves it.
      if (silent) return 1;
      // The extra reference keeps the call alive after this callback returns, since releaseReplies
      // needs it to answer. The positive result tells sd-bus that the call is dealt with although
      // no reply went out. A held question gets no automatic answer, not even on release.
      if (holding) {
        self.held_.emplace_back(platform::BusMessage(sd_bus_message_ref(call)), id);
        return 1;
      }
      // The reply goes before the signals, so the caller knows the id by the time they name it.
      check(sd_bus_reply_method_return(call, "u", id), "answer Notify");
      if (answerKey && question) {
        self.emitAction(id, *answerKey);
        self.emitClosed(id, 2);
      }
      return 1;
    } catch (const std::exception& failure) {
      // An exception must not pass through sd-bus's C frames, so it becomes an error reply here.
      return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "%s", failure.what());
    }
  }

  // CloseNotification(u id)
  static int closeNotification(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    NotificationServer& self = of(userdata);
    uint32_t id = 0;
    int r = sd_bus_message_read(call, "u", &id);
    // A negative result makes sd-bus send the caller an error; the call is then not recorded.
    if (r < 0) return r;
    {
      // Recorded before the id is looked up, so closeCalls() also lists ids that are refused as
      // not found.
      std::lock_guard held(self.lock_);
      self.calls_.emplace_back("CloseNotification");
      self.closeCalls_.push_back(id);
      self.changed_.notify_all();
    }
    if (self.shown_.count(id) == 0) {
      // What a notification server answers for a notification that is gone.
      return sd_bus_error_set(error, "org.freedesktop.Notifications.Error.NotFound", "");
    }
    // The signal is sent ahead of the empty reply, so the caller receives them in that order.
    self.emitClosed(id, 3);
    return sd_bus_reply_method_return(call, "");
  }

  static int getCapabilities(sd_bus_message* call, void* userdata, sd_bus_error*) {
    NotificationServer& self = of(userdata);
    record(self, call);
    // The reply is built by hand because the number of strings varies. The name pointers borrow
    // from options_, and the list needs a null at its end for sd-bus to find its length.
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    platform::BusMessage reply(raw);
    if (r < 0) return r;
    std::vector<const char*> names;
    for (const auto& name : self.options_.capabilities) names.push_back(name.c_str());
    names.push_back(nullptr);
    if ((r = sd_bus_message_append_strv(reply.get(), const_cast<char**>(names.data()))) < 0) return r;
    return sd_bus_send(nullptr, reply.get(), nullptr);
  }

  static int getServerInformation(sd_bus_message* call, void* userdata, sd_bus_error*) {
    record(of(userdata), call);
    return sd_bus_reply_method_return(call, "ssss", "zavivede-test-notifications", "zavivede", "1.0", "1.2");
  }

  // Runs on the loop when the eventfd becomes readable. Reading resets its count, without which
  // the loop would call again at once. Several writes can merge into one wake-up, so the queue is
  // emptied rather than one item taken.
  static int woken(sd_event_source*, int fd, uint32_t, void* userdata) {
    NotificationServer& self = of(userdata);
    uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard held(self.lock_);
        if (self.work_.empty()) return 0;
        // The item is moved out and run with the lock free, so the test can read records or queue
        // more meanwhile.
        work = std::move(self.work_.front());
        self.work_.pop_front();
      }
      work();
      // What the work sent is on its way before the test goes on.
      sd_bus_flush(self.bus_.get());
      std::lock_guard held(self.lock_);
      // Counted only after the flush, as onThread returns on this count.
      ++self.workDone_;
      self.changed_.notify_all();
    }
  }
};

// Sets everything up on the caller's thread and starts the loop last, so the bus is not used by
// two threads. A step that fails throws, and the members already set release what they own.
NotificationServer::NotificationServer(const std::string& address, Options options)
    : options_(std::move(options)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw std::runtime_error("notification server: eventfd failed");
  sd_bus* raw = nullptr;
  check(sd_bus_new(&raw), "make a connection");
  bus_.reset(raw);
  check(sd_bus_set_address(raw, address.c_str()), "set the address");
  // Makes sd-bus greet the daemon on connecting, which is how the connection gets its unique name.
  check(sd_bus_set_bus_client(raw, 1), "be a bus client");
  check(sd_bus_start(raw), "connect");

  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      // Open to every caller, as a desktop's server is: sd-bus would
      // otherwise look up the caller's credentials first.
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", Handlers::notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CloseNotification", "u", "", Handlers::closeNotification, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetCapabilities", "", "as", Handlers::getCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetServerInformation", "", "ssss", Handlers::getServerInformation, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0),
      SD_BUS_VTABLE_END,
  };
  sd_bus_slot* slot = nullptr;
  // The object is exported before the name is taken, so a client that sees the name finds its
  // methods. sd-bus keeps pointing at the table, which is why that is static.
  check(sd_bus_add_object_vtable(raw, &slot, kPath, kInterface, vtable, this), "export the server");
  object_.reset(slot);
  // With no flags, the request fails if another connection owns the name.
  check(sd_bus_request_name(raw, kName, 0), "take the name");
  const char* unique = nullptr;
  check(sd_bus_get_unique_name(raw, &unique), "learn its name");
  uniqueName_ = unique;

  sd_event* events = nullptr;
  check(sd_event_new(&events), "make the loop");
  events_.reset(events);
  check(sd_bus_attach_event(raw, events, SD_EVENT_PRIORITY_NORMAL), "attach the bus");
  sd_event_source* source = nullptr;
  check(sd_event_add_io(events, &source, wake_.get(), EPOLLIN, Handlers::woken, this), "watch for work");
  wakeSource_.reset(source);
  // From here until leave() joins this thread, bus work has to go through onThread.
  runner_ = std::thread([this] { sd_event_loop(events_.get()); });
}

NotificationServer::~NotificationServer() { leave(); }

// Stops the loop, then takes the connection apart on the caller's thread. A second call returns at
// once, so the destructor may follow an explicit leave(). The records stay readable afterwards.
void NotificationServer::leave() {
  {
    std::lock_guard held(lock_);
    if (left_) return;
  }
  // The name goes first, and the bus has let it go when this returns: a
  // server that takes it next is not refused for a name still held.
  onThread([this] {
    sd_bus_release_name(bus_.get(), kName);
    // Only asks the loop to end: the running callback still finishes and counts this work as done,
    // so the wait in onThread ends normally.
    sd_event_exit(events_.get(), 0);
  });
  runner_.join();
  {
    std::lock_guard held(lock_);
    left_ = true;
  }
  // Taken down only after the join, when no callback can be using them: what hangs on the loop and
  // the bus goes before these two.
  wakeSource_.reset();
  object_.reset();
  sd_bus_detach_event(bus_.get());
  bus_.reset();
  events_.reset();
}

// Must not be called from the server's own thread, which would wait for itself until the time-out.
// After leave() the work is dropped silently.
void NotificationServer::onThread(std::function<void()> work) {
  std::unique_lock held(lock_);
  if (left_) return;
  work_.push_back(std::move(work));
  // Work runs in queue order, so a ticket is enough: if this is the fourth item, workDone_
  // reaching 4 means it has run. The wait lets go of the lock, which the server's thread needs to
  // take the item.
  uint64_t mine = ++workQueued_;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (!changed_.wait_for(held, kWait, [&] { return workDone_ >= mine; })) {
    throw std::runtime_error("notification server: its thread did not take the work");
  }
}

void NotificationServer::emitAction(uint32_t id, const std::string& key) {
  check(sd_bus_emit_signal(bus_.get(), kPath, kInterface, "ActionInvoked", "us", id, key.c_str()),
        "emit ActionInvoked");
}

// For the server's thread only. An id that is not shown is announced as closed all the same; one
// that was shown can no longer be taken over by a replacement.
void NotificationServer::emitClosed(uint32_t id, uint32_t reason) {
  shown_.erase(id);
  check(sd_bus_emit_signal(bus_.get(), kPath, kInterface, "NotificationClosed", "uu", id, reason),
        "emit NotificationClosed");
}

void NotificationServer::answer(uint32_t id, const std::string& key) {
  // One work item for both signals, so no other call is handled between them. It captures copies
  // because it may outlive a wait that timed out.
  onThread([this, id, key] {
    emitAction(id, key);
    emitClosed(id, 2);
  });
}

void NotificationServer::invoke(uint32_t id, const std::string& key) {
  // The id stays in shown_, so a later Notify can still replace it.
  onThread([this, id, key] { emitAction(id, key); });
}

void NotificationServer::dismiss(uint32_t id) { close(id, 2); }

void NotificationServer::close(uint32_t id, uint32_t reason) {
  onThread([this, id, reason] { emitClosed(id, reason); });
}

// Affects later Notify calls only. The key is sent as given, whether or not the notification
// offers it.
void NotificationServer::answerEveryQuestion(std::optional<std::string> key) {
  std::lock_guard held(lock_);
  answerKey_ = std::move(key);
}

void NotificationServer::setSilent(bool silent) {
  std::lock_guard held(lock_);
  silent_ = silent;
}

// Turning this off sends nothing by itself; answers already kept wait for releaseReplies().
void NotificationServer::holdReplies(bool hold) {
  std::lock_guard held(lock_);
  holding_ = hold;
}

void NotificationServer::releaseReplies() {
  onThread([this] {
    // Answers go out in the order the calls came, each with the id it was given on arrival.
    for (auto& [call, id] : held_) sd_bus_reply_method_return(call.get(), "u", id);
    held_.clear();
  });
}

std::vector<NotificationServer::Notification> NotificationServer::notifications() const {
  std::lock_guard held(lock_);
  return notifications_;
}

// Returns at once if the call has already come. Entries are only ever appended, so the n-th stays
// the same; silent ones count too. Zero is refused because n - 1 would wrap round.
std::optional<NotificationServer::Notification> NotificationServer::waitForNotification(
    size_t n, std::chrono::milliseconds timeout) const {
  if (n == 0) throw std::invalid_argument("notification server: notifications are counted from 1");
  std::unique_lock held(lock_);
  if (!changed_.wait_for(held, timeout, [&] { return notifications_.size() >= n; })) return std::nullopt;
  return notifications_[n - 1];
}

std::vector<uint32_t> NotificationServer::closeCalls() const {
  std::lock_guard held(lock_);
  return closeCalls_;
}

bool NotificationServer::waitForCloseCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock held(lock_);
  // changed_ is shared by calls and finished work, so a wake-up may concern something else and the
  // count is checked again each time.
  return changed_.wait_for(held, timeout, [&] { return closeCalls_.size() >= n; });
}

std::vector<std::string> NotificationServer::calls() const {
  std::lock_guard held(lock_);
  return calls_;
}

size_t NotificationServer::callsOf(const std::string& member) const {
  std::lock_guard held(lock_);
  return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), member));
}

}  // namespace zavivede::sim
