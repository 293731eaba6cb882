#pragma once

// A small panel on a session bus of the test's own (kit/private_bus.h): a
// StatusNotifierWatcher that records registrations and a host that reads an
// item and its menu, written here with sd-bus as a panel would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/session_bus.h"
#include "kit/agent_process.h"
#include "kit/private_bus.h"

namespace zavivede::testing {

using namespace std::chrono_literals;

// A menu node as GetLayout hands it out, with every property as text
// ("true"/"false" for booleans).
struct MenuNode {
  int32_t id = 0;
  std::map<std::string, std::string> properties;
  std::vector<MenuNode> children;
};

// The pixmaps of an icon property.
struct Pixmap {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> argb;
};

// A panel: the watcher, when it is asked to be one, and a host that reads.
class TestPanel {
 public:
  explicit TestPanel(const PrivateBus& bus) : bus_(bus.connect()) {
    // Every signal of an item or a menu, from whoever sends it.
    addMatch("type='signal',interface='com.canonical.dbusmenu'");
    addMatch("type='signal',interface='org.kde.StatusNotifierItem'");
    addMatch("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'");
  }

  // Takes the watcher's name and records every RegisterStatusNotifierItem.
  void becomeWatcher() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, 0),
        SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", onHost, 0),
        SD_BUS_VTABLE_END,
    };
    sd_bus_slot* slot = nullptr;
    ASSERT_GE(sd_bus_add_object_vtable(bus_.get(), &slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                       vtable, this),
              0);
    slots_.emplace_back(slot);
    ASSERT_GE(sd_bus_request_name(bus_.get(), "org.kde.StatusNotifierWatcher", 0), 0);
  }

  // One Notify call as a notification server receives it.
  struct Notification {
    std::string appName, icon, summary, body;
  };

  // Takes the name of the desktop's notification server and records every
  // Notify.
  void becomeNotificationServer() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        // Open to every caller, as a desktop's server is: sd-bus would
        // otherwise look up the caller's credentials first, and drop the
        // call of one that has ended since.
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus_slot* slot = nullptr;
    ASSERT_GE(sd_bus_add_object_vtable(bus_.get(), &slot, "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", vtable, this),
              0);
    slots_.emplace_back(slot);
    ASSERT_GE(sd_bus_request_name(bus_.get(), "org.freedesktop.Notifications", 0), 0);
  }
  const std::vector<Notification>& notifications() const { return notifications_; }

  // Serves the bus until the condition holds; false on time-out.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (sd_bus_process(bus_.get(), nullptr) > 0) {
      }
      if (condition()) return true;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      sd_bus_wait(bus_.get(), std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    }
  }

  const std::vector<std::string>& registrations() const { return registrations_; }
  // The members of the item and menu signals seen, in order ("LayoutUpdated 3").
  const std::vector<std::string>& signalsSeen() const { return signals_; }
  // Names that have appeared on the bus.
  const std::vector<std::string>& namesAppeared() const { return namesAppeared_; }
  // How often a name has lost its owner. The bus announces it after it has
  // passed on everything its owner sent, so it also says that nothing more
  // from that owner is on its way.
  size_t timesGone(const std::string& name) const {
    return static_cast<size_t>(std::count(namesGone_.begin(), namesGone_.end(), name));
  }

  // A property of the item of type string or object path.
  std::string textProperty(const std::string& service, const char* name, const char* type = "s") {
    platform::BusMessage reply = getProperty(service, name, type);
    const char* value = nullptr;
    check(sd_bus_message_read(reply.get(), type, &value));
    return value;
  }

  template <typename T>
  T basicProperty(const std::string& service, const char* path, const char* interface, const char* name, char type) {
    platform::BusError error;
    T value{};
    int r = sd_bus_get_property_trivial(bus_.get(), service.c_str(), path, interface, name, error.get(), type, &value);
    if (r < 0) throw std::runtime_error(std::string("Get ") + name + ": " + error.get()->message);
    return value;
  }

  // The pictures of IconPixmap, or of another such property
  // (AttentionIconPixmap).
  std::vector<Pixmap> iconPixmap(const std::string& service, const char* property = "IconPixmap") {
    platform::BusMessage reply = getProperty(service, property, "a(iiay)");
    std::vector<Pixmap> out;
    check(sd_bus_message_enter_container(reply.get(), 'a', "(iiay)"));
    while (check(sd_bus_message_enter_container(reply.get(), 'r', "iiay")) > 0) {
      Pixmap pixmap;
      const void* data = nullptr;
      size_t size = 0;
      check(sd_bus_message_read(reply.get(), "ii", &pixmap.width, &pixmap.height));
      check(sd_bus_message_read_array(reply.get(), 'y', &data, &size));
      pixmap.argb.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
      check(sd_bus_message_exit_container(reply.get()));
      out.push_back(std::move(pixmap));
    }
    return out;
  }

  // The ToolTip's title, the text a panel shows.
  std::string toolTipTitle(const std::string& service) { return toolTip(service).first; }

  // The whole ToolTip: its title and its description.
  std::pair<std::string, std::string> toolTip(const std::string& service) {
    platform::BusMessage reply = getProperty(service, "ToolTip", "(sa(iiay)ss)");
    const char *icon = nullptr, *title = nullptr, *description = nullptr;
    check(sd_bus_message_enter_container(reply.get(), 'r', "sa(iiay)ss"));
    check(sd_bus_message_read(reply.get(), "s", &icon));
    check(sd_bus_message_skip(reply.get(), "a(iiay)"));
    check(sd_bus_message_read(reply.get(), "ss", &title, &description));
    return {title, description};
  }

  // GetLayout of the whole menu: (revision, root).
  std::pair<uint32_t, MenuNode> layout(const std::string& service, const std::string& menuPath) {
    platform::BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus_.get(), service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
                               error.get(), &raw, "iias", 0, -1, 0);
    platform::BusMessage reply(raw);
    if (r < 0) throw std::runtime_error(std::string("GetLayout: ") + error.get()->message);
    uint32_t revision = 0;
    check(sd_bus_message_read(reply.get(), "u", &revision));
    return {revision, readNode(reply.get())};
  }

  // GetLayout of one node, as deep as asked: (revision, node); the error's
  // name is thrown.
  std::pair<uint32_t, MenuNode> layoutOf(const std::string& service, const std::string& menuPath, int32_t parent,
                                         int32_t depth) {
    platform::BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus_.get(), service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
                               error.get(), &raw, "iias", parent, depth, 0);
    platform::BusMessage reply(raw);
    if (r < 0) throw std::runtime_error(error.get()->name ? error.get()->name : "GetLayout failed");
    uint32_t revision = 0;
    check(sd_bus_message_read(reply.get(), "u", &revision));
    return {revision, readNode(reply.get())};
  }

  // AboutToShow(id): "true" or "false" as the reply says, or the error's
  // name.
  std::string aboutToShow(const std::string& service, const std::string& menuPath, int32_t id) {
    platform::BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus_.get(), service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "AboutToShow",
                               error.get(), &raw, "i", id);
    platform::BusMessage reply(raw);
    if (r < 0) return error.get()->name ? error.get()->name : "failed";
    int needUpdate = 0;
    check(sd_bus_message_read(reply.get(), "b", &needUpdate));
    return needUpdate ? "true" : "false";
  }

  // Sends `count` GetLayout calls of the whole menu at once, without waiting
  // for their answers, and hands back the first one's cookie; the last one
  // asks for the property `lastAsks` when it is given, which a test can
  // look for in what the bus passes on. What arrives of the answers later is
  // counted.
  uint64_t sendLayoutCalls(const std::string& service, const std::string& menuPath, size_t count,
                           const std::string& lastAsks = "") {
    if (!answerCounter_) {
      sd_bus_slot* slot = nullptr;
      check(sd_bus_add_filter(bus_.get(), &slot, onAnswer, this));
      answerCounter_.reset(slot);
    }
    uint64_t first = 0;
    for (size_t i = 0; i < count; ++i) {
      platform::BusMessage call = newMenuCall(service, menuPath, "GetLayout");
      if (i + 1 == count && !lastAsks.empty()) {
        check(sd_bus_message_append(call.get(), "iias", 0, -1, 1, lastAsks.c_str()));
      } else {
        check(sd_bus_message_append(call.get(), "iias", 0, -1, 0));
      }
      uint64_t cookie = 0;
      check(sd_bus_send(bus_.get(), call.get(), &cookie));
      unanswered_.insert(cookie);
      if (i == 0) first = cookie;
    }
    check(sd_bus_flush(bus_.get()));
    return first;
  }
  // How many of those calls with a cookie of at least `from` were answered,
  // of what has been served so far.
  size_t layoutCallsAnswered(uint64_t from = 0) const {
    return static_cast<size_t>(std::count_if(answered_.begin(), answered_.end(), [&](uint64_t c) { return c >= from; }));
  }

  // Event(id, "clicked", "", 0); the error's name when the call fails.
  std::string click(const std::string& service, const std::string& menuPath, int32_t id) {
    platform::BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus_.get(), service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
                               error.get(), &raw, "isvu", id, "clicked", "s", "", 0u);
    platform::BusMessage reply(raw);
    return r < 0 ? std::string(error.get()->name ? error.get()->name : "failed") : "";
  }

  // What a group call answered: the error's name when it failed, otherwise
  // the ids the reply lists as unknown.
  struct GroupAnswer {
    std::string error;
    std::vector<int32_t> idErrors;
    bool operator==(const GroupAnswer&) const = default;
  };

  // EventGroup with a "hovered" event for each id: it clicks nothing.
  GroupAnswer hoverGroup(const std::string& service, const std::string& menuPath, const std::vector<int32_t>& ids) {
    return eventGroup(service, menuPath, ids, "hovered");
  }

  // EventGroup with an event of this kind for each id.
  GroupAnswer eventGroup(const std::string& service, const std::string& menuPath, const std::vector<int32_t>& ids,
                         const char* eventId) {
    platform::BusMessage call = newMenuCall(service, menuPath, "EventGroup");
    check(sd_bus_message_open_container(call.get(), 'a', "(isvu)"));
    for (int32_t id : ids) check(sd_bus_message_append(call.get(), "(isvu)", id, eventId, "s", "", 0u));
    check(sd_bus_message_close_container(call.get()));
    return groupCall(call, 0);
  }

  // GetGroupProperties of every property; the answer's `idErrors` are here
  // the ids of the entries the reply holds, in its order.
  GroupAnswer groupProperties(const std::string& service, const std::string& menuPath,
                              const std::vector<int32_t>& ids) {
    platform::BusMessage call = newMenuCall(service, menuPath, "GetGroupProperties");
    check(sd_bus_message_append_array(call.get(), 'i', ids.data(), ids.size() * sizeof(int32_t)));
    check(sd_bus_message_append(call.get(), "as", 0));
    platform::BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call(bus_.get(), call.get(), kLongCall, error.get(), &raw);
    platform::BusMessage reply(raw);
    if (r < 0) return {error.get()->name ? error.get()->name : "failed", {}};
    GroupAnswer answer;
    check(sd_bus_message_enter_container(reply.get(), 'a', "(ia{sv})"));
    while (check(sd_bus_message_enter_container(reply.get(), 'r', "ia{sv}")) > 0) {
      int32_t id = 0;
      check(sd_bus_message_read(reply.get(), "i", &id));
      check(sd_bus_message_skip(reply.get(), "a{sv}"));
      check(sd_bus_message_exit_container(reply.get()));
      answer.idErrors.push_back(id);
    }
    return answer;
  }

  // AboutToShowGroup; its reply lists the ids needing updates first.
  GroupAnswer aboutToShowGroup(const std::string& service, const std::string& menuPath,
                               const std::vector<int32_t>& ids) {
    platform::BusMessage call = newMenuCall(service, menuPath, "AboutToShowGroup");
    check(sd_bus_message_append_array(call.get(), 'i', ids.data(), ids.size() * sizeof(int32_t)));
    return groupCall(call, 1);
  }

 private:
  // A call of hundreds of thousands of ids takes a while on a loaded machine.
  static constexpr uint64_t kLongCall = 120'000'000;

  platform::BusMessage newMenuCall(const std::string& service, const std::string& menuPath, const char* member) {
    sd_bus_message* raw = nullptr;
    check(sd_bus_message_new_method_call(bus_.get(), &raw, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu",
                                         member));
    return platform::BusMessage(raw);
  }

  // Sends the call; `skipped` arrays of ids come before the error ids.
  GroupAnswer groupCall(const platform::BusMessage& call, int skipped) {
    platform::BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call(bus_.get(), call.get(), kLongCall, error.get(), &raw);
    platform::BusMessage reply(raw);
    if (r < 0) return {error.get()->name ? error.get()->name : "failed", {}};
    for (int i = 0; i < skipped; ++i) check(sd_bus_message_skip(reply.get(), "ai"));
    const void* data = nullptr;
    size_t size = 0;
    check(sd_bus_message_read_array(reply.get(), 'i', &data, &size));
    std::vector<int32_t> ids(size / sizeof(int32_t));
    if (!ids.empty()) std::memcpy(ids.data(), data, size);
    return {"", ids};
  }

  static int check(int r) {
    if (r < 0) throw std::runtime_error(std::string("reading a message: ") + std::strerror(-r));
    return r;
  }

  void addMatch(const std::string& rule) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match(bus_.get(), &slot, rule.c_str(), onSignal, this) < 0) throw std::runtime_error(rule);
    slots_.emplace_back(slot);
  }

  platform::BusMessage getProperty(const std::string& service, const char* name, const char* type) {
    platform::BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_get_property(bus_.get(), service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                name, error.get(), &raw, type);
    platform::BusMessage reply(raw);
    if (r < 0) throw std::runtime_error(std::string("Get ") + name + ": " + error.get()->message);
    return reply;
  }

  static MenuNode readNode(sd_bus_message* m) {
    MenuNode node;
    check(sd_bus_message_enter_container(m, 'r', "ia{sv}av"));
    check(sd_bus_message_read(m, "i", &node.id));
    check(sd_bus_message_enter_container(m, 'a', "{sv}"));
    while (check(sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* key = nullptr;
      check(sd_bus_message_read(m, "s", &key));
      char type = 0;
      const char* contents = nullptr;
      check(sd_bus_message_peek_type(m, &type, &contents));
      check(sd_bus_message_enter_container(m, 'v', contents));
      if (std::string_view(contents) == "s") {
        const char* text = nullptr;
        check(sd_bus_message_read(m, "s", &text));
        node.properties[key] = text;
      } else if (std::string_view(contents) == "b") {
        int flag = 0;
        check(sd_bus_message_read(m, "b", &flag));
        node.properties[key] = flag ? "true" : "false";
      } else {
        check(sd_bus_message_skip(m, contents));
        node.properties[key] = std::string("(") + contents + ")";
      }
      check(sd_bus_message_exit_container(m));
      check(sd_bus_message_exit_container(m));
    }
    check(sd_bus_message_exit_container(m));
    check(sd_bus_message_enter_container(m, 'a', "v"));
    while (check(sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
      node.children.push_back(readNode(m));
      check(sd_bus_message_exit_container(m));
    }
    check(sd_bus_message_exit_container(m));
    check(sd_bus_message_exit_container(m));
    return node;
  }

  static int onRegister(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const char* service = nullptr;
    int r = sd_bus_message_read(call, "s", &service);
    if (r < 0) return r;
    static_cast<TestPanel*>(userdata)->registrations_.emplace_back(service);
    return sd_bus_reply_method_return(call, "");
  }

  static int onHost(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, ""); }

  static int onNotify(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const char *appName = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    int r = sd_bus_message_read(call, "susss", &appName, &replaces, &icon, &summary, &body);
    if (r < 0) return r;
    auto* self = static_cast<TestPanel*>(userdata);
    self->notifications_.push_back({appName, icon, summary, body});
    return sd_bus_reply_method_return(call, "u", static_cast<uint32_t>(self->notifications_.size()));
  }

  static int onAnswer(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<TestPanel*>(userdata);
    uint64_t cookie = 0;
    if (sd_bus_message_is_method_error(message, nullptr) == 0 &&
        sd_bus_message_get_reply_cookie(message, &cookie) >= 0 && self->unanswered_.erase(cookie) > 0) {
      self->answered_.push_back(cookie);
    }
    return 0;
  }

  static int onSignal(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto* self = static_cast<TestPanel*>(userdata);
    std::string member = sd_bus_message_get_member(signal);
    if (member == "NameOwnerChanged") {
      const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
      if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) > 0) {
        if (*newOwner) self->namesAppeared_.emplace_back(name);
        if (!*newOwner) self->namesGone_.emplace_back(name);
      }
      return 0;
    }
    if (member == "NewStatus") {
      const char* status = nullptr;
      if (sd_bus_message_read(signal, "s", &status) > 0) member += std::string(" ") + status;
    }
    if (member == "LayoutUpdated") {
      uint32_t revision = 0;
      int32_t parent = 0;
      if (sd_bus_message_read(signal, "ui", &revision, &parent) > 0) {
        member += " " + std::to_string(revision) + " " + std::to_string(parent);
      }
    }
    self->signals_.push_back(member);
    return 0;
  }

  platform::Bus bus_;
  std::vector<platform::BusSlot> slots_;
  platform::BusSlot answerCounter_;
  std::unordered_set<uint64_t> unanswered_;
  std::vector<uint64_t> answered_;
  std::vector<std::string> registrations_;
  std::vector<std::string> signals_;
  std::vector<std::string> namesAppeared_;
  std::vector<std::string> namesGone_;
  std::vector<Notification> notifications_;
};

}  // namespace zavivede::testing
