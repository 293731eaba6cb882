#include "platform/notifications.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/console.h"
#include "base/file_descriptor.h"
#include "base/text.h"
#include "base/threads.h"
#include "base/translation.h"
#include "platform/session_bus.h"

namespace zavivede::platform {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr uint8_t kUrgencyCritical = 2;
// What the client's last messages get to leave when it ends.
constexpr std::chrono::milliseconds kFinalFlush{250};

uint64_t microseconds(std::chrono::milliseconds duration) {
  return static_cast<uint64_t>(std::max<int64_t>(duration.count(), 1)) * 1000;
}

// A text as the bus takes it (see busText), cut to at most `limit` bytes at
// a character, with an ellipsis where it was cut. Only as much of the text
// as is kept is read: a caller's megabytes cost it nothing here.
std::string boundedText(std::string_view text, size_t limit) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8SequenceLength(text, i);
    std::string_view piece = length == 0 ? kReplacement : text.substr(i, length);
    if (out.size() + piece.size() > limit) {
      // Characters go until the ellipsis fits; each is whole, since out
      // holds only whole ones.
      while (out.size() + kEllipsis.size() > limit) {
        size_t end = out.size() - 1;
        while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
        out.resize(end);
      }
      out += kEllipsis;
      return out;
    }
    out += piece;
    i += length == 0 ? 1 : length;
  }
  return out;
}

// A body for a server that reads markup in it: the notice's text is plain,
// and a certificate's name with "&" or "<" must show as it is.
std::string escapedMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<void> checkActions(const Notice& notice) {
  if (notice.actions.size() > Notifications::kMaxActions) {
    return fail(fmt::format("notifications: a notice has {} actions, more than {}", notice.actions.size(),
                            Notifications::kMaxActions));
  }
  for (const auto& [key, label] : notice.actions) {
    // The key comes back as the user's answer: it must arrive as it was
    // given, so it is refused rather than mended.
    if (key.empty() || key.size() > Notifications::kMaxActionKeyBytes || !isValidUtf8(key)) {
      return fail(fmt::format("notifications: the action key \"{}\" is empty, longer than {} bytes or not UTF-8",
                              printable(key.substr(0, Notifications::kMaxActionKeyBytes)),
                              Notifications::kMaxActionKeyBytes));
    }
  }
  return {};
}

bool isNoServer(const sd_bus_error* error) {
  return sd_bus_error_has_names(error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER) > 0;
}

bool isNoReply(const sd_bus_error* error) {
  return sd_bus_error_has_names(error, SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT) > 0;
}

// Whatever a caller's callback throws stays on this side of it.
template <typename Callback, typename... Args>
void callBack(const Callback& callback, Args&&... args) noexcept {
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (const std::exception& failure) {
    console::log(_f("notifications: a callback failed: {}", failure.what()));
  } catch (...) {
    console::log(_("notifications: a callback failed"));
  }
}

// No exception may cross sd-bus's or sd-event's C frames.
template <typename Body>
int guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& failure) {
    console::log(_f("notifications: {}", failure.what()));
  } catch (...) {
    console::log(_("notifications: an unexpected error"));
  }
  return 0;
}

}  // namespace

struct Notifications::Loop {
  struct Posted {
    Notice notice;
    Shown shown;
    Answered answered;
  };

  // One notice the client holds: waiting for the server's capabilities
  // (no call, no id), for the server's answer to Notify (a call), or, shown,
  // for the user's answer (an id).
  struct Open {
    Posted posted;
    BusSlot call;
    uint32_t id = 0;
    Loop* loop = nullptr;
    std::list<Open>::iterator self;
  };

  struct Capabilities {
    bool actions = false;
    bool bodyMarkup = false;
  };

  explicit Loop(Options given) : options(std::move(given)) {
    options.appName = busText(options.appName);
    options.iconName = busText(options.iconName);
  }

  // ---- shared with the callers, under the lock ----
  std::mutex lock;
  std::deque<Posted> posts;
  std::deque<uint32_t> withdrawals;
  bool stopping = false;
  bool ended = false;
  bool withdrawalsDroppedLogged = false;
  FileDescriptor wake;  // an eventfd

  // ---- the client's thread's own ----
  Options options;
  EventLoop events;
  EventSource wakeSource;
  Bus bus;
  BusSlot filterSlot, ownerMatch, signalMatch, capabilitiesCall;
  // The unique name of the server's current owner: empty when the name has
  // none, unset while the client has not heard.
  std::optional<std::string> owner;
  // What the owner can do, once it said.
  std::optional<Capabilities> capabilities;
  std::list<Open> open;
  bool lostLogged = false;

  void poke() {
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // ---- the loop ----

  void run() {
    int r = sd_event_loop(events.get());
    if (r < 0) console::log(busFailure(_("notifications: the event loop"), r).message);
    // Done already when the owner ended the loop.
    finish();
  }

  static int woken(sd_event_source*, int fd, uint32_t, void* userdata) {
    Loop& loop = *static_cast<Loop*>(userdata);
    return guarded([&] {
      uint64_t count = 0;
      (void)!::read(fd, &count, sizeof count);
      std::deque<Posted> taken;
      std::deque<uint32_t> withdrawn;
      bool stop = false;
      {
        std::lock_guard held(loop.lock);
        taken.swap(loop.posts);
        withdrawn.swap(loop.withdrawals);
        stop = loop.stopping;
      }
      for (uint32_t id : withdrawn) loop.withdraw(id);
      if (stop) {
        {
          // Refused in finish(), with the rest.
          std::lock_guard held(loop.lock);
          for (auto& posted : taken) loop.posts.push_back(std::move(posted));
        }
        // Before the loop ends: at its end sd-bus would flush the
        // connection without a bound, and close it before the questions
        // are taken off the screen.
        loop.finish();
        sd_event_exit(loop.events.get(), 0);
        return 0;
      }
      for (auto& posted : taken) loop.post(std::move(posted));
      return 0;
    });
  }

  // Everything still held is told it ends, and the questions on the screen
  // are taken off it: nobody would hear the user's answer.
  void finish() {
    awaitShownNotices(kFinalFlush);
    std::deque<Posted> refused;
    {
      std::lock_guard held(lock);
      ended = true;
      refused.swap(posts);
    }
    const Error closing("notifications: the agent is closing its notifications");
    for (auto& posted : refused) callBack(posted.shown, std::unexpected(closing));
    std::list<Open> taken;
    taken.splice(taken.end(), open);
    capabilitiesCall.reset();
    for (Open& entry : taken) {
      entry.call.reset();
      if (entry.id != 0) sendClose(entry.id);
    }
    for (Open& entry : taken) {
      if (entry.id == 0) {
        callBack(entry.posted.shown, std::unexpected(closing));
      } else {
        callBack(entry.posted.answered, std::nullopt);
      }
    }
    dropConnection(kFinalFlush);
  }

  // A question whose Notify went out but whose id has not come back is on
  // the screen already: its answer is read, for a moment, so that it can be
  // taken off the screen with the others instead of staying there.
  void awaitShownNotices(std::chrono::milliseconds bound) {
    auto pending = [&] {
      return std::any_of(open.begin(), open.end(), [](const Open& entry) { return entry.id == 0 && entry.call; });
    };
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (connected() && pending()) {
      int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) return;
      if (r > 0) continue;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || sd_bus_wait(bus.get(), static_cast<uint64_t>(left.count())) < 0) return;
    }
  }

  // ---- the connection ----

  bool connected() const { return bus && sd_bus_is_open(bus.get()) > 0; }

  bool isOwner(const char* sender) const { return sender && owner && !owner->empty() && *owner == sender; }

  Result<void> connect() {
    if (connected()) return {};
    if (bus) {
      // Lost since, and perhaps not yet told: what hung on it goes first.
      forgetServer(Error("notifications: the connection to the session bus was lost"));
      dropConnection(std::chrono::milliseconds(0));
    }
    auto address = sessionBusAddress(options.environment);
    if (!address) {
      return fail("notifications: no session bus (neither DBUS_SESSION_BUS_ADDRESS nor $XDG_RUNTIME_DIR/bus)");
    }
    auto failed = [&](std::string_view step, int r) {
      return std::unexpected(busFailure(fmt::format("notifications: {} at {}", step, printable(*address)), r));
    };
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    Bus fresh(raw);
    if (r < 0) return failed("make a connection to the session bus", r);
    if ((r = sd_bus_set_address(raw, address->c_str())) < 0 || (r = sd_bus_set_bus_client(raw, 1)) < 0 ||
        (r = sd_bus_set_description(raw, "zavivede-notifications")) < 0 ||
        (r = sd_bus_set_method_call_timeout(raw, microseconds(options.callDeadline))) < 0) {
      return failed("set up the connection to the session bus", r);
    }
    if ((r = sd_bus_start(raw)) < 0) {
      sd_bus_close(raw);
      return failed("connect to the session bus", r);
    }
    if ((r = sd_bus_attach_event(raw, events.get(), SD_EVENT_PRIORITY_NORMAL)) < 0) {
      // Closed first: dropping a connection flushes it, which would wait
      // for the handshake.
      sd_bus_close(raw);
      return failed("attach the session bus to the event loop", r);
    }
    bus = std::move(fresh);
    lostLogged = false;
    sd_bus_slot* slot = nullptr;
    r = sd_bus_add_filter(bus.get(), &slot, filtered, this);
    filterSlot.reset(slot);
    // Watched before anything is asked of the server, so that a change of
    // owner after its answer is not missed: the bus handles the calls of a
    // connection in order. The sender is checked again on arrival, since
    // anyone may send a signal to this connection directly.
    std::string ownerRule = fmt::format(
        "type='signal',sender='{}',path='/org/freedesktop/DBus',interface='{}',member='NameOwnerChanged',arg0='{}'",
        kBusDriver, kBusDriver, kServerName);
    if (r >= 0) r = sd_bus_add_match_async(bus.get(), &slot, ownerRule.c_str(), ownerChanged, matchAdded, this);
    ownerMatch.reset(r >= 0 ? slot : nullptr);
    // Without a sender: a rule names the server by its well-known name,
    // which sd-bus cannot compare with the owner's unique name on arrival.
    std::string signalRule =
        fmt::format("type='signal',path='{}',interface='{}'", kServerPath, kServerInterface);
    if (r >= 0) r = sd_bus_add_match_async(bus.get(), &slot, signalRule.c_str(), serverSignal, matchAdded, this);
    signalMatch.reset(r >= 0 ? slot : nullptr);
    if (r < 0) {
      Error failure = busFailure("notifications: watch the notification server", r);
      dropConnection(std::chrono::milliseconds(0));
      return std::unexpected(failure);
    }
    return {};
  }

  // What hangs on the connection goes first, then the connection, after at
  // most `flush` for what is still unsent. Never inside the connection's own
  // dispatch.
  void dropConnection(std::chrono::milliseconds flush) {
    capabilitiesCall.reset();
    signalMatch.reset();
    ownerMatch.reset();
    filterSlot.reset();
    owner.reset();
    capabilities.reset();
    if (!bus) return;
    flushFor(flush);
    sd_bus_detach_event(bus.get());
    // Closed first, so that dropping it does not wait for a bus that has
    // stopped reading.
    sd_bus_close(bus.get());
    bus.reset();
  }

  void flushFor(std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      uint64_t queued = 0;
      if (!connected() || sd_bus_get_n_queued_write(bus.get(), &queued) < 0 || queued == 0) return;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) return;
      if (r == 0 && sd_bus_wait(bus.get(), static_cast<uint64_t>(left.count())) < 0) return;
    }
  }

  // The server is no more to this client (it went away, another took its
  // name, the connection was lost): every question open is answered unset,
  // every notice on its way to it fails.
  void forgetServer(const Error& reason) {
    owner.reset();
    capabilities.reset();
    // Those still waiting for capabilities stay: they are asked again of
    // whoever owns the name next.
    std::list<Open> taken;
    for (auto it = open.begin(); it != open.end();) {
      auto next = std::next(it);
      if (it->id != 0 || it->call) taken.splice(taken.end(), open, it);
      it = next;
    }
    for (Open& entry : taken) entry.call.reset();
    for (Open& entry : taken) {
      if (entry.id == 0) {
        callBack(entry.posted.shown, std::unexpected(reason));
      } else {
        callBack(entry.posted.answered, std::nullopt);
      }
    }
  }

  // ---- the work the callers hand over ----

  void post(Posted posted) {
    if (open.size() >= kMaxOpen) {
      callBack(posted.shown, std::unexpected(Error(fmt::format(
                                 "notifications: too many notices are open ({}); this one was not shown", kMaxOpen))));
      return;
    }
    if (auto connection = connect(); !connection) {
      callBack(posted.shown, std::unexpected(connection.error()));
      return;
    }
    Open& entry = open.emplace_back();
    entry.posted = std::move(posted);
    entry.loop = this;
    entry.self = std::prev(open.end());
    if (capabilities) {
      send(entry);
    } else {
      askCapabilities();
    }
  }

  void withdraw(uint32_t id) {
    if (id == 0) return;
    auto it = std::find_if(open.begin(), open.end(), [&](const Open& entry) { return entry.id == id; });
    if (it != open.end()) {
      Answered answered = std::move(it->posted.answered);
      open.erase(it);
      callBack(answered, std::nullopt);
    }
    sendClose(id);
  }

  void sendClose(uint32_t id) {
    if (!connected() || !owner || owner->empty()) return;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &raw, owner->c_str(), kServerPath, kServerInterface,
                                           "CloseNotification");
    BusMessage call(raw);
    // Nothing is done with the answer: the notice is gone for the client
    // either way.
    if (r >= 0) r = sd_bus_message_set_expect_reply(call.get(), 0);
    if (r >= 0) r = sd_bus_message_append(call.get(), "u", id);
    if (r >= 0) r = sd_bus_send(bus.get(), call.get(), nullptr);
    if (r < 0 && connected()) console::log(busFailure(_("notifications: withdraw a notice"), r).message);
  }

  // ---- the server's capabilities ----

  void askCapabilities() {
    if (capabilitiesCall) return;
    sd_bus_message* raw = nullptr;
    // To the well-known name, so that a server the bus starts on demand is
    // started; its answer names the owner.
    int r = sd_bus_message_new_method_call(bus.get(), &raw, kServerName, kServerPath, kServerInterface,
                                           "GetCapabilities");
    BusMessage call(raw);
    sd_bus_slot* slot = nullptr;
    if (r >= 0) r = sd_bus_call_async(bus.get(), &slot, call.get(), capabilitiesAnswered, this,
                                      microseconds(options.callDeadline));
    capabilitiesCall.reset(r >= 0 ? slot : nullptr);
    if (r < 0) failWaiting(busFailure("notifications: ask the notification server what it can show", r));
  }

  void failWaiting(const Error& reason) {
    std::list<Open> taken;
    for (auto it = open.begin(); it != open.end();) {
      auto next = std::next(it);
      if (it->id == 0 && !it->call) taken.splice(taken.end(), open, it);
      it = next;
    }
    for (Open& entry : taken) callBack(entry.posted.shown, std::unexpected(reason));
  }

  // Why a call to the server failed, in words for the caller.
  Error callFailure(std::string_view step, const sd_bus_error* error) const {
    if (!connected()) return Error(fmt::format("notifications: {}: the connection to the session bus was lost", step));
    if (isNoServer(error)) {
      return Error(fmt::format("notifications: {}: no notification server on the session bus", step));
    }
    if (isNoReply(error)) {
      return Error(fmt::format("notifications: {}: the notification server did not answer within {} ms", step,
                               options.callDeadline.count()));
    }
    return busFailure(fmt::format("notifications: {}", step), -EIO, error);
  }

  static int capabilitiesAnswered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    Loop& loop = *static_cast<Loop*>(userdata);
    return guarded([&] {
      loop.capabilitiesCall.reset();
      const char* sender = sd_bus_message_get_sender(reply);
      if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        // The bus found no server, but one has taken the name since.
        if (isNoServer(error) && loop.owner && !loop.owner->empty() && loop.connected()) {
          loop.askCapabilities();
        } else {
          loop.failWaiting(loop.callFailure("ask the notification server what it can show", error));
        }
        return 0;
      }
      if (!sender) {
        loop.failWaiting(Error("notifications: the notification server's capabilities came without a sender"));
        return 0;
      }
      // From a server that has lost the name since: the new owner, if any,
      // is asked.
      // The bus tells of the change before it passes on anything the new
      // owner sends, so the owner known here is never behind the answer.
      if (loop.owner && *loop.owner != sender) {
        loop.askCapabilities();
        return 0;
      }
      Capabilities found;
      int r = sd_bus_message_enter_container(reply, 'a', "s");
      const char* name = nullptr;
      while (r >= 0 && (r = sd_bus_message_read(reply, "s", &name)) > 0) {
        std::string_view capability = name;
        if (capability == "actions") found.actions = true;
        if (capability == "body-markup") found.bodyMarkup = true;
      }
      if (r < 0) {
        loop.failWaiting(busFailure("notifications: read the notification server's capabilities", r));
        return 0;
      }
      loop.owner = sender;
      loop.capabilities = found;
      for (auto it = loop.open.begin(); it != loop.open.end();) {
        auto next = std::next(it);
        if (it->id == 0 && !it->call) loop.send(*it);
        it = next;
      }
      return 0;
    });
  }

  // ---- a notice ----

  // Fails the notice and lets it go.
  void refuse(Open& entry, const Error& reason) {
    Shown shown = std::move(entry.posted.shown);
    open.erase(entry.self);
    callBack(shown, std::unexpected(reason));
  }

  void send(Open& entry) {
    const Notice& notice = entry.posted.notice;
    if (!notice.actions.empty() && !capabilities->actions) {
      refuse(entry, Error("notifications: the notification server cannot show actions (it lacks the "
                          "capability \"actions\"), so it cannot ask the user"));
      return;
    }
    sd_bus_message* raw = nullptr;
    // To the owner that told its capabilities: another that took the name
    // since is told nothing it has not said it can show.
    int r = sd_bus_message_new_method_call(bus.get(), &raw, owner->c_str(), kServerPath, kServerInterface, "Notify");
    BusMessage call(raw);
    if (r < 0) {
      refuse(entry, busFailure("notifications: make the notice", r));
      return;
    }
    std::string body = capabilities->bodyMarkup ? escapedMarkup(notice.body) : notice.body;
    BusWriter out(call.get());
    out.add("susss", options.appName.c_str(), notice.replaces, options.iconName.c_str(), notice.summary.c_str(),
            body.c_str());
    out.open('a', "s");
    for (const auto& [key, label] : notice.actions) out.add("ss", key.c_str(), label.c_str());
    out.close();
    out.open('a', "{sv}");
    if (notice.urgent) {
      out.open('e', "sv").add("s", "urgency").open('v', "y").add("y", kUrgencyCritical).close().close();
    }
    out.close();
    out.add("i", notice.expireMs);
    if (out.result() < 0) {
      refuse(entry, busFailure("notifications: make the notice", out.result()));
      return;
    }
    sd_bus_slot* slot = nullptr;
    r = sd_bus_call_async(bus.get(), &slot, call.get(), notified, &entry, microseconds(options.callDeadline));
    if (r < 0) {
      refuse(entry, busFailure("notifications: send the notice", r));
      return;
    }
    entry.call.reset(slot);
    // Only the keys are needed from now on.
    entry.posted.notice.summary = {};
    entry.posted.notice.body = {};
  }

  static int notified(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    Open& entry = *static_cast<Open*>(userdata);
    Loop& loop = *entry.loop;
    return guarded([&] {
      entry.call.reset();
      if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        loop.refuse(entry, loop.callFailure("show the notice", error));
        return 0;
      }
      const char* sender = sd_bus_message_get_sender(reply);
      if (!loop.isOwner(sender)) {
        loop.refuse(entry, Error("notifications: the notification server changed while it showed the notice"));
        return 0;
      }
      uint32_t id = 0;
      int r = sd_bus_message_read(reply, "u", &id);
      if (r <= 0 || id == 0) {
        loop.refuse(entry, Error("notifications: the notification server gave the notice no id"));
        return 0;
      }
      // A notice shown in the place of an open question ends that question.
      std::list<Open> replaced;
      for (auto it = loop.open.begin(); it != loop.open.end();) {
        auto next = std::next(it);
        if (it->id == id) replaced.splice(replaced.end(), loop.open, it);
        it = next;
      }
      for (Open& earlier : replaced) callBack(earlier.posted.answered, std::nullopt);
      entry.id = id;
      Shown shown = std::move(entry.posted.shown);
      // A plain notice is not followed any further.
      if (!entry.posted.answered) loop.open.erase(entry.self);
      callBack(shown, id);
      return 0;
    });
  }

  // ---- what comes from the bus ----

  // Every message before it is dispatched: the connection's loss, which
  // sd-bus hands on as a local signal.
  static int filtered(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Loop& loop = *static_cast<Loop*>(userdata);
    return guarded([&] {
      if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
        if (!loop.lostLogged) console::log(_("notifications: the connection to the session bus was lost"));
        loop.lostLogged = true;
        // The connection itself is dropped at the next post, outside its
        // own dispatch.
        loop.forgetServer(Error("notifications: the connection to the session bus was lost"));
        loop.failWaiting(Error("notifications: the connection to the session bus was lost"));
      }
      return 0;
    });
  }

  static int matchAdded(sd_bus_message* reply, void*, sd_bus_error*) {
    return guarded([&] {
      const sd_bus_error* error = sd_bus_message_get_error(reply);
      // A connection that closed fails its calls too: that loss is told
      // once, where it is noticed.
      if (error && sd_bus_is_open(sd_bus_message_get_bus(reply)) > 0) {
        console::log(busFailure(_("notifications: the session bus does not pass on the notification server's "
                                  "signals; questions cannot be answered"),
                                -EIO, error)
                         .message);
      }
      return 0;
    });
  }

  // NameOwnerChanged(s name, s oldOwner, s newOwner) for the server's name.
  static int ownerChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    Loop& loop = *static_cast<Loop*>(userdata);
    return guarded([&] {
      const char* sender = sd_bus_message_get_sender(signal);
      if (!sender || std::string_view(sender) != kBusDriver) return 0;
      const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
      if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) <= 0) return 0;
      if (std::string_view(name) != kServerName) return 0;
      if (*oldOwner != '\0') loop.forgetServer(Error("notifications: the notification server went away"));
      loop.owner = newOwner;
      loop.capabilities.reset();
      // A question of capabilities on its way is left to run: its answer
      // names who gave it, and one from another than the new owner is asked
      // again.
      bool waiting = std::any_of(loop.open.begin(), loop.open.end(),
                                 [](const Open& entry) { return entry.id == 0 && !entry.call; });
      if (waiting) loop.askCapabilities();
      return 0;
    });
  }

  // ActionInvoked(u id, s key) and NotificationClosed(u id, u reason).
  static int serverSignal(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    Loop& loop = *static_cast<Loop*>(userdata);
    return guarded([&] {
      // Only the server may answer; anyone else on the bus can send these.
      const char* sender = sd_bus_message_get_sender(signal);
      if (!loop.isOwner(sender)) return 0;
      std::string_view member = sd_bus_message_get_member(signal) ? sd_bus_message_get_member(signal) : "";
      uint32_t id = 0;
      std::optional<std::string> answer;
      if (member == "ActionInvoked") {
        const char* key = nullptr;
        if (sd_bus_message_read(signal, "us", &id, &key) <= 0) return 0;
        answer = key;
      } else if (member == "NotificationClosed") {
        uint32_t reason = 0;
        if (sd_bus_message_read(signal, "uu", &id, &reason) <= 0) return 0;
      } else {
        return 0;
      }
      auto it = std::find_if(loop.open.begin(), loop.open.end(),
                             [&](const Open& entry) { return entry.id == id && entry.id != 0; });
      if (it == loop.open.end()) return 0;
      // A key the notice did not offer ("default", which some servers send
      // for a click on the notice itself) answers nothing.
      if (answer && std::none_of(it->posted.notice.actions.begin(), it->posted.notice.actions.end(),
                                 [&](const auto& action) { return action.first == *answer; })) {
        return 0;
      }
      Answered answered = std::move(it->posted.answered);
      loop.open.erase(it);
      callBack(answered, std::move(answer));
      return 0;
    });
  }
};

Notifications::Notifications(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Result<std::unique_ptr<Notifications>> Notifications::start(Options options) {
  auto loop = std::make_unique<Loop>(std::move(options));
  loop->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!loop->wake) return fail(fmt::format("notifications: make the wake-up descriptor: {}", std::strerror(errno)));
  sd_event* events = nullptr;
  int r = sd_event_new(&events);
  loop->events.reset(events);
  if (r < 0) return std::unexpected(busFailure("notifications: make the event loop", r));
  sd_event_source* source = nullptr;
  r = sd_event_add_io(events, &source, loop->wake.get(), EPOLLIN, Loop::woken, loop.get());
  loop->wakeSource.reset(source);
  if (r < 0) return std::unexpected(busFailure("notifications: watch the wake-up descriptor", r));

  std::unique_ptr<Notifications> self(new Notifications(std::move(loop)));
  try {
    self->thread_ = std::thread([loop = self->loop_.get()] {
      runGuarded("notifications", [loop] { loop->run(); });
      // Whatever stopped the loop, posts from now on are refused at once.
      std::lock_guard held(loop->lock);
      loop->ended = true;
    });
  } catch (const std::system_error& failure) {
    return fail(fmt::format("notifications: start the thread: {}", failure.what()));
  }
  return self;
}

Notifications::~Notifications() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard held(loop_->lock);
    loop_->stopping = true;
  }
  loop_->poke();
  thread_.join();
}

Result<void> Notifications::post(Notice notice, Shown shown, Answered answered) {
  if (auto checked = checkActions(notice); !checked) return checked;
  notice.summary = boundedText(notice.summary, kMaxSummaryBytes);
  notice.body = boundedText(notice.body, kMaxBodyBytes);
  for (auto& action : notice.actions) action.second = boundedText(action.second, kMaxActionLabelBytes);
  {
    std::lock_guard held(loop_->lock);
    if (loop_->stopping || loop_->ended) return fail("notifications: the agent is closing its notifications");
    if (loop_->posts.size() >= kMaxQueued) {
      return fail(fmt::format("notifications: {} notices are already waiting to be shown; this one was not taken",
                              kMaxQueued));
    }
    loop_->posts.push_back({std::move(notice), std::move(shown), std::move(answered)});
  }
  loop_->poke();
  return {};
}

void Notifications::withdraw(uint32_t id) {
  {
    std::lock_guard held(loop_->lock);
    if (loop_->stopping || loop_->ended) return;
    if (loop_->withdrawals.size() >= kMaxQueued) {
      if (!loop_->withdrawalsDroppedLogged) {
        console::log(_f("notifications: {} withdrawals are already waiting; more are dropped", kMaxQueued));
      }
      loop_->withdrawalsDroppedLogged = true;
      return;
    }
    loop_->withdrawalsDroppedLogged = false;
    loop_->withdrawals.push_back(id);
  }
  loop_->poke();
}

}  // namespace zavivede::platform
