#include "platform/status_notifier.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/console.h"
#include "base/text.h"
#include "base/translation.h"

namespace zavivede::platform {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr uint32_t kMenuVersion = 3;
constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr uint64_t kReconnectAccuracyUsec = 10'000;

void appendProperty(BusWriter& out, const MenuProperty& property) {
  out.open('e', "sv").add("s", property.name);
  if (auto* text = std::get_if<std::string>(&property.value)) {
    out.open('v', "s").add("s", text->c_str()).close();
  } else {
    out.open('v', "b").add("b", static_cast<int>(std::get<bool>(property.value))).close();
  }
  out.close();
}

int readPropertyNames(sd_bus_message* message, PropertyNames& out) {
  int r = sd_bus_message_enter_container(message, 'a', "s");
  if (r < 0) return r;
  const char* text = nullptr;
  while ((r = sd_bus_message_read(message, "s", &text)) > 0) out.ask(text);
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

int refused(sd_bus_error* error, const MenuCallError& failure) {
  return sd_bus_error_set(error, failure.name.c_str(), failure.message.c_str());
}

void appendProperties(BusWriter& out, const MenuProperties& properties) {
  out.open('a', "{sv}");
  for (const auto& property : properties) appendProperty(out, property);
  out.close();
}

// One node of a layout, (ia{sv}av), with its children.
void appendNode(BusWriter& out, const MenuCalls::Node& node) {
  out.open('r', "ia{sv}av").add("i", node.id);
  appendProperties(out, node.properties);
  out.open('a', "v");
  for (const auto& child : node.children) {
    out.open('v', "(ia{sv}av)");
    appendNode(out, child);
    out.close();
  }
  out.close().close();
}

// The unknown ids of a group call, as its reply lists them.
int appendIds(sd_bus_message* reply, const std::vector<int32_t>& ids) {
  return sd_bus_message_append_array(reply, 'i', ids.data(), ids.size() * sizeof(int32_t));
}

// No exception may cross sd-bus's C frames: one that would is the call's
// error instead.
template <typename Body>
int guarded(sd_bus_error* error, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& failure) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, failure.what());
  } catch (...) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "unexpected error");
  }
}

}  // namespace

// The C callbacks sd-bus calls, each with the notifier as its user data.
struct StatusNotifier::Callbacks {
  static StatusNotifier& of(void* userdata) { return *static_cast<StatusNotifier*>(userdata); }

  // ---- org.kde.StatusNotifierItem ----

  static int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                          void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      const StatusNotifier& self = of(userdata);
      std::string_view name = property;
      BusWriter out(reply);
      if (name == "Category") out.add("s", "ApplicationStatus");
      else if (name == "Id") out.add("s", self.id_.c_str());
      else if (name == "Title") out.add("s", self.title_.c_str());
      else if (name == "Status") out.add("s", self.status());
      else if (name == "WindowId") out.add("i", 0);
      else if (name == "Menu") out.add("o", kMenuPath);
      else if (name == "ItemIsMenu") out.add("b", 1);
      else if (name == "IconName") out.add("s", self.iconName_.c_str());
      else if (name == "IconPixmap") appendIcon(out, self.iconPixmaps_);
      else if (name == "AttentionIconName") out.add("s", self.attentionIconName_.c_str());
      else if (name == "AttentionIconPixmap") appendIcon(out, self.attentionIconPixmaps_);
      else if (name == "OverlayIconPixmap") out.open('a', "(iiay)").close();
      else if (name == "ToolTip") {
        // Icon name, icon pixmaps, title, description.
        out.open('r', "sa(iiay)ss").add("s", "").open('a', "(iiay)").close();
        out.add("ss", self.toolTip_.c_str(), self.toolTipDescription().c_str()).close();
      } else {
        // IconThemePath, OverlayIconName and AttentionMovieName: a theme
        // icon is found in the standard folders, nothing overlays it, and
        // attention is a picture, not a movie.
        out.add("s", "");
      }
      return out.result();
    });
  }

  static void appendIcon(BusWriter& out, const std::vector<Pixmap>& pixmaps) {
    out.open('a', "(iiay)");
    for (const Pixmap& pixmap : pixmaps) {
      out.open('r', "iiay").add("ii", pixmap.width, pixmap.height);
      out.bytes(pixmap.argb.data(), pixmap.argb.size()).close();
    }
    out.close();
  }

  // Activation, scrolling and the like: the menu is all the item offers.
  static int nothing(sd_bus_message* call, void*, sd_bus_error* error) {
    return guarded(error, [&] { return sd_bus_reply_method_return(call, ""); });
  }

  // ---- com.canonical.dbusmenu ----

  static int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                          sd_bus_error* error) {
    return guarded(error, [&] {
      std::string_view name = property;
      BusWriter out(reply);
      if (name == "Version") out.add("u", kMenuVersion);
      else if (name == "TextDirection") out.add("s", "ltr");
      else if (name == "Status") out.add("s", "normal");
      else out.open('a', "s").close();  // IconThemePath
      return out.result();
    });
  }

  // GetLayout(i parentId, i recursionDepth, as propertyNames) -> (u revision, (ia{sv}av) layout)
  static int getLayout(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      const StatusNotifier& self = of(userdata);
      int32_t parent = 0, depth = 0;
      PropertyNames names;
      int r = sd_bus_message_read(call, "ii", &parent, &depth);
      if (r < 0 || (r = readPropertyNames(call, names)) < 0) return r;
      auto layout = self.menu_.layout(parent, depth, names);
      if (!layout) return refused(error, layout.error());

      sd_bus_message* raw = nullptr;
      if ((r = sd_bus_message_new_method_return(call, &raw)) < 0) return r;
      BusMessage reply(raw);
      BusWriter out(reply.get());
      out.add("u", layout->revision);
      appendNode(out, layout->root);
      if (out.result() < 0) return out.result();
      return sd_bus_send(nullptr, reply.get(), nullptr);
    });
  }

  // GetGroupProperties(ai ids, as propertyNames) -> a(ia{sv})
  static int getGroupProperties(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      const StatusNotifier& self = of(userdata);
      IdList asked;
      PropertyNames names;
      int r = sd_bus_message_read_array(call, 'i', &asked.data, &asked.size);
      if (r < 0 || (r = readPropertyNames(call, names)) < 0) return r;
      auto items = self.menu_.groupProperties(asked, names);
      if (!items) return refused(error, items.error());

      sd_bus_message* raw = nullptr;
      if ((r = sd_bus_message_new_method_return(call, &raw)) < 0) return r;
      BusMessage reply(raw);
      BusWriter out(reply.get());
      out.open('a', "(ia{sv})");
      for (const auto& item : *items) {
        out.open('r', "ia{sv}").add("i", item.id);
        appendProperties(out, item.properties);
        out.close();
      }
      out.close();
      if (out.result() < 0) return out.result();
      return sd_bus_send(nullptr, reply.get(), nullptr);
    });
  }

  // GetProperty(i id, s name) -> v
  static int getProperty(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      int32_t id = 0;
      const char* name = nullptr;
      int r = sd_bus_message_read(call, "is", &id, &name);
      if (r < 0) return r;
      auto value = of(userdata).menu_.property(id, name);
      if (!value) return refused(error, value.error());
      if (auto* text = std::get_if<std::string>(&*value)) return sd_bus_reply_method_return(call, "v", "s", text->c_str());
      return sd_bus_reply_method_return(call, "v", "b", static_cast<int>(std::get<bool>(*value)));
    });
  }

  // Event(i id, s eventId, v data, u timestamp)
  static int event(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      StatusNotifier& self = of(userdata);
      int32_t id = 0;
      const char* eventId = nullptr;
      int r = sd_bus_message_read(call, "is", &id, &eventId);
      if (r < 0) return r;
      auto clicked = self.menu_.event(id, eventId);
      if (!clicked) return refused(error, clicked.error());
      // Answered first: a click on the quit item may end the process soon.
      if ((r = sd_bus_reply_method_return(call, "")) < 0) return r;
      if (*clicked) self.clickOn(id);
      return 1;
    });
  }

  // EventGroup(a(isvu) events) -> ai idErrors
  static int eventGroup(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      StatusNotifier& self = of(userdata);
      MenuCalls::EventGroup group(self.menu_);
      int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
      if (r < 0) return r;
      while ((r = sd_bus_message_enter_container(call, 'r', "isvu")) > 0) {
        int32_t id = 0;
        const char* eventId = nullptr;
        if ((r = sd_bus_message_read(call, "is", &id, &eventId)) < 0) return r;
        if ((r = sd_bus_message_skip(call, "vu")) < 0 || (r = sd_bus_message_exit_container(call)) < 0) return r;
        group.add(id, eventId);
      }
      if (r < 0 || (r = sd_bus_message_exit_container(call)) < 0) return r;
      auto answer = group.finish();
      if (!answer) return refused(error, answer.error());

      sd_bus_message* raw = nullptr;
      if ((r = sd_bus_message_new_method_return(call, &raw)) < 0) return r;
      BusMessage reply(raw);
      if ((r = appendIds(reply.get(), answer->idErrors)) < 0) return r;
      if ((r = sd_bus_send(nullptr, reply.get(), nullptr)) < 0) return r;
      // One after the other, each found where it is now: a click may change
      // the menu, and an entry it took away takes no click.
      for (int32_t id : answer->clicked) self.clickOn(id);
      return 1;
    });
  }

  // AboutToShow(i id) -> b needUpdate
  static int aboutToShow(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      int32_t id = 0;
      int r = sd_bus_message_read(call, "i", &id);
      if (r < 0) return r;
      auto needUpdate = of(userdata).menu_.aboutToShow(id);
      if (!needUpdate) return refused(error, needUpdate.error());
      return sd_bus_reply_method_return(call, "b", static_cast<int>(*needUpdate));
    });
  }

  // AboutToShowGroup(ai ids) -> (ai updatesNeeded, ai idErrors)
  static int aboutToShowGroup(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      IdList asked;
      int r = sd_bus_message_read_array(call, 'i', &asked.data, &asked.size);
      if (r < 0) return r;
      auto answer = of(userdata).menu_.aboutToShowGroup(asked);
      if (!answer) return refused(error, answer.error());
      sd_bus_message* raw = nullptr;
      if ((r = sd_bus_message_new_method_return(call, &raw)) < 0) return r;
      BusMessage reply(raw);
      if ((r = sd_bus_message_append(reply.get(), "ai", 0)) < 0 || (r = appendIds(reply.get(), answer->idErrors)) < 0) {
        return r;
      }
      return sd_bus_send(nullptr, reply.get(), nullptr);
    });
  }

  // ---- the watcher ----

  // NameOwnerChanged(s name, s oldOwner, s newOwner) for the watcher's name.
  static int watcherChanged(sd_bus_message* signal, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
      int r = sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner);
      if (r < 0) return r;
      if (*newOwner != '\0') of(userdata).registerWithWatcher();
      return 0;
    });
  }

  static int registered(sd_bus_message* reply, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      StatusNotifier& self = of(userdata);
      const sd_bus_error* failure = sd_bus_message_get_error(reply);
      if (!failure) {
        self.watcherMissingLogged_ = false;
        return 0;
      }
      // The call failed with its connection, which is being made again.
      if (!sd_bus_is_open(sd_bus_message_get_bus(reply))) return 0;
      if (sd_bus_error_has_names(failure, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
        if (!self.watcherMissingLogged_) {
          console::log(_f("tray: no panel shows status icons on this session yet (no {}); the icon "
                          "appears when one starts",
                          kWatcherName));
        }
        self.watcherMissingLogged_ = true;
        return 0;
      }
      console::log(busFailure(_("tray: the panel did not take the icon"), -EIO, failure).message);
      return 0;
    });
  }

  // Every message that arrives, before it is dispatched: the connection's
  // loss, which sd-bus hands on as a local signal, and calls that come while
  // the bus is not taking what the agent sends. Those are left unanswered
  // (their callers get the bus's or their own time-out): a reply would only
  // wait in the agent's memory behind the others.
  static int filtered(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      StatusNotifier& self = of(userdata);
      if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
        self.connectionLost();
        return 0;
      }
      uint8_t type = 0;
      if (sd_bus_message_get_type(message, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
      return self.backedUp(sd_bus_message_get_bus(message)) ? 1 : 0;
    });
  }

  static int reconnectDue(sd_event_source*, uint64_t, void* userdata) {
    try {
      of(userdata).reconnect();
    } catch (const std::exception& failure) {
      console::log(_f("tray: connecting to the session bus again failed: {}", failure.what()));
    }
    return 0;
  }

  // ---- the loop ----

  static int woken(sd_event_source* source, int, uint32_t, void* userdata) {
    StatusNotifier& self = of(userdata);
    bool goOn = true;
    try {
      goOn = self.work_();
    } catch (const std::exception& failure) {
      console::log(_f("tray: a menu change failed: {}", failure.what()));
    } catch (...) {
      console::log(_("tray: a menu change failed"));
    }
    if (!goOn) sd_event_exit(sd_event_source_get_event(source), 0);
    return 0;
  }

  // ---- what is exported ----

  static const sd_bus_vtable* itemVtable() {
    static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Category", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Id", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Title", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", itemProperty, 0, 0),
      SD_BUS_PROPERTY("WindowId", "i", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconThemePath", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Menu", "o", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ItemIsMenu", "b", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconName", "s", itemProperty, 0, 0),
      SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemProperty, 0, 0),
      SD_BUS_PROPERTY("OverlayIconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("AttentionIconName", "s", itemProperty, 0, 0),
      SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", itemProperty, 0, 0),
      SD_BUS_PROPERTY("AttentionMovieName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemProperty, 0, 0),
      SD_BUS_METHOD("ProvideXdgActivationToken", "s", "", nothing, 0),
      SD_BUS_METHOD("ContextMenu", "ii", "", nothing, 0),
      SD_BUS_METHOD("Activate", "ii", "", nothing, 0),
      SD_BUS_METHOD("SecondaryActivate", "ii", "", nothing, 0),
      SD_BUS_METHOD("Scroll", "is", "", nothing, 0),
      SD_BUS_SIGNAL("NewTitle", "", 0),
      SD_BUS_SIGNAL("NewIcon", "", 0),
      SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
      SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
      SD_BUS_SIGNAL("NewMenu", "", 0),
      SD_BUS_SIGNAL("NewToolTip", "", 0),
      SD_BUS_SIGNAL("NewStatus", "s", 0),
      SD_BUS_VTABLE_END,
    };
    return vtable;
  }

  static const sd_bus_vtable* menuVtable() {
    static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Version", "u", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("TextDirection", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconThemePath", "as", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, 0),
      SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, 0),
      SD_BUS_METHOD("GetProperty", "is", "v", getProperty, 0),
      SD_BUS_METHOD("Event", "isvu", "", event, 0),
      SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, 0),
      SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, 0),
      SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, 0),
      SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
      SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
      SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
      SD_BUS_VTABLE_END,
    };
    return vtable;
  }
};

StatusNotifier::StatusNotifier(Bus bus, std::string id, std::string title)
    : bus_(std::move(bus)), id_(std::move(id)), title_(std::move(title)) {}

StatusNotifier::~StatusNotifier() = default;

Result<std::unique_ptr<StatusNotifier>> StatusNotifier::open(Bus bus, std::string id, std::string title) {
  std::unique_ptr<StatusNotifier> notifier(new StatusNotifier(std::move(bus), std::move(id), std::move(title)));
  sd_event* events = nullptr;
  int r = sd_event_new(&events);
  notifier->events_.reset(events);
  if (r < 0) return std::unexpected(busFailure("tray: make the event loop", r));
  if (auto attached = notifier->attach(); !attached) return std::unexpected(attached.error());
  return notifier;
}

Result<void> StatusNotifier::attach() {
  int r = sd_bus_attach_event(bus_.get(), events_.get(), SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) return std::unexpected(busFailure("tray: attach the bus to the event loop", r));
  sd_bus_slot* slot = nullptr;
  r = sd_bus_add_filter(bus_.get(), &slot, Callbacks::filtered, this);
  disconnectSlot_.reset(slot);
  if (r < 0) return std::unexpected(busFailure("tray: watch the connection", r));
  return {};
}

Result<void> StatusNotifier::show() { return exportAll(); }

Result<void> StatusNotifier::exportAll() {
  sd_bus* bus = bus_.get();
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_add_object_vtable(bus, &slot, kItemPath, kItemInterface, Callbacks::itemVtable(), this);
  itemSlot_.reset(slot);
  if (r < 0) return std::unexpected(busFailure("tray: export the item", r));
  r = sd_bus_add_object_vtable(bus, &slot, kMenuPath, kMenuInterface, Callbacks::menuVtable(), this);
  menuSlot_.reset(slot);
  if (r < 0) return std::unexpected(busFailure("tray: export the menu", r));

  serviceName_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  if ((r = sd_bus_request_name(bus, serviceName_.c_str(), 0)) < 0) {
    return std::unexpected(busFailure("tray: take the name " + serviceName_, r));
  }

  // Watched before the first attempt, so that a watcher that starts in
  // between is not missed.
  std::string rule = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
      kWatcherName);
  r = sd_bus_add_match(bus, &slot, rule.c_str(), Callbacks::watcherChanged, this);
  watcherSlot_.reset(slot);
  if (r < 0) return std::unexpected(busFailure("tray: watch for the panel", r));
  registerWithWatcher();
  return {};
}

void StatusNotifier::registerWithWatcher() {
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_method_async(bus_.get(), &slot, kWatcherName, kWatcherPath, kWatcherName,
                                   "RegisterStatusNotifierItem", Callbacks::registered, this, "s",
                                   serviceName_.c_str());
  // A call still waiting for its answer is dropped with its slot.
  registerCall_.reset(slot);
  if (r < 0) console::log(busFailure(_("tray: register the icon with the panel"), r).message);
}

bool StatusNotifier::backedUp(sd_bus* bus) {
  uint64_t queued = 0;
  if (sd_bus_get_n_queued_write(bus, &queued) < 0 || queued < kMaxQueuedMessages) {
    backedUp_ = false;
    return false;
  }
  if (!backedUp_) {
    console::log(_f("tray: the session bus is not taking the agent's messages ({} waiting); calls to the "
                    "icon go unanswered until it does",
                    queued));
  }
  backedUp_ = true;
  return true;
}

bool StatusNotifier::connected() const { return bus_ && sd_bus_is_open(bus_.get()) > 0; }

void StatusNotifier::connectionLost() {
  if (reconnectTimer_ || busGone_) return;
  console::log(_("tray: the connection to the session bus was lost; connecting again"));
  reconnectAttempts_ = 0;
  // Not here: this runs inside the lost connection's own dispatch, which
  // must not see it freed.
  scheduleReconnect(0);
}

void StatusNotifier::scheduleReconnect(uint64_t delayUsec) {
  int r;
  if (!reconnectTimer_) {
    sd_event_source* source = nullptr;
    // Accuracy 0 would be sd-event's default of a quarter of a second, as
    // long as the interval itself.
    r = sd_event_add_time_relative(events_.get(), &source, CLOCK_MONOTONIC, delayUsec, kReconnectAccuracyUsec,
                                   Callbacks::reconnectDue, this);
    reconnectTimer_.reset(source);
  } else {
    r = sd_event_source_set_time_relative(reconnectTimer_.get(), delayUsec);
    if (r >= 0) r = sd_event_source_set_enabled(reconnectTimer_.get(), SD_EVENT_ONESHOT);
  }
  // Without a timer there is no way back to the bus: as if it were gone.
  if (r < 0) busWentAway(busFailure("tray: wait to connect to the session bus again", r));
}

void StatusNotifier::dropConnection() {
  registerCall_.reset();
  watcherSlot_.reset();
  menuSlot_.reset();
  itemSlot_.reset();
  disconnectSlot_.reset();
  if (bus_) sd_bus_detach_event(bus_.get());
  bus_.reset();
}

void StatusNotifier::reconnect() {
  dropConnection();
  ++reconnectAttempts_;
  std::optional<Error> failure;
  if (auto bus = openSessionBus(); !bus) {
    failure = bus.error();
  } else {
    bus_ = std::move(*bus);
    // Taking the item's name waits for the bus's answer on the loop's
    // thread: a bus that accepts but does not answer costs one attempt, not
    // sd-bus's 25 seconds.
    (void)sd_bus_set_method_call_timeout(bus_.get(), kReconnectIntervalUsec * 4);
    if (auto attached = attach(); !attached) {
      failure = attached.error();
    } else if (auto shown = exportAll(); !shown) {
      failure = shown.error();
    }
  }
  if (!failure) {
    console::log(_("tray: connected to the session bus again"));
    reconnectTimer_.reset();
    return;
  }
  dropConnection();
  if (reconnectAttempts_ < kReconnectAttempts) {
    scheduleReconnect(kReconnectIntervalUsec);
  } else {
    busWentAway(*failure);
  }
}

void StatusNotifier::busWentAway(const Error& lastFailure) {
  busGone_ = true;
  reconnectTimer_.reset();
  console::log(_f("tray: the session bus went away ({}); the agent quits with the session",
                  lastFailure.message));
  if (gone_) gone_();
}

void StatusNotifier::emit(const char* path, const char* interface, const char* member) {
  if (!connected()) return;
  int r = sd_bus_emit_signal(bus_.get(), path, interface, member, nullptr);
  logSendFailure(_f("tray: announce {}", member), r);
}

void StatusNotifier::logSendFailure(std::string_view step, int result) const {
  // A send that found the connection gone has closed it: its loss is said
  // once, where the connection is made again.
  if (result < 0 && connected()) console::log(busFailure(step, result).message);
}

void StatusNotifier::setIcon(std::string themeName, std::vector<Pixmap> pixmaps) {
  iconName_ = std::move(themeName);
  iconPixmaps_ = std::move(pixmaps);
  emit(kItemPath, kItemInterface, "NewIcon");
}

void StatusNotifier::setAttentionIcon(std::string themeName, std::vector<Pixmap> pixmaps) {
  attentionIconName_ = std::move(themeName);
  attentionIconPixmaps_ = std::move(pixmaps);
  emit(kItemPath, kItemInterface, "NewAttentionIcon");
}

void StatusNotifier::setToolTip(std::string text) {
  toolTip_ = std::move(text);
  emit(kItemPath, kItemInterface, "NewToolTip");
}

const char* StatusNotifier::status() const { return attention_ || asking_ ? "NeedsAttention" : "Active"; }

const std::string& StatusNotifier::toolTipDescription() const {
  static const std::string none;
  // What keeps the agent from serving says more than a question: the page
  // that asked cannot be served either.
  if (attention_) return *attention_;
  return asking_ ? *asking_ : none;
}

void StatusNotifier::announceStatus(std::string_view before) {
  if (before == status() || !connected()) return;
  int r = sd_bus_emit_signal(bus_.get(), kItemPath, kItemInterface, "NewStatus", "s", status());
  logSendFailure(_f("tray: announce {}", "NewStatus"), r);
}

void StatusNotifier::needAttention(std::string reason) {
  std::string before = status();
  attention_ = busText(reason);
  emit(kItemPath, kItemInterface, "NewToolTip");
  announceStatus(before);
}

void StatusNotifier::setAsking(std::optional<std::string> question) {
  std::string before = status();
  std::string described = toolTipDescription();
  asking_ = question ? std::optional<std::string>(busText(*question)) : std::nullopt;
  if (toolTipDescription() != described) emit(kItemPath, kItemInterface, "NewToolTip");
  announceStatus(before);
}

void StatusNotifier::notify(const std::string& appName, const std::string& summary, const std::string& body) {
  if (!connected()) return;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &raw, kNotificationsName, kNotificationsPath,
                                         kNotificationsName, "Notify");
  BusMessage call(raw);
  // Sent without asking for an answer: nothing would be done with it, and a
  // session without a notification server then sends no error back (nobody
  // could read the notification, and there is nothing to tell).
  if (r >= 0) r = sd_bus_message_set_expect_reply(call.get(), 0);
  // No actions, no hints, the server's own time-out; the icon by the name the
  // package installs it under.
  if (r >= 0) {
    r = sd_bus_message_append(call.get(), "susssasa{sv}i", busText(appName).c_str(), 0u, id_.c_str(),
                              busText(summary).c_str(), busText(body).c_str(), 0, 0, -1);
  }
  if (r >= 0) r = sd_bus_send(bus_.get(), call.get(), nullptr);
  logSendFailure(_("tray: send the notification"), r);
}

namespace {

void makeBusTexts(std::vector<MenuEntry>& entries) {
  for (MenuEntry& entry : entries) {
    entry.label = busText(entry.label);
    entry.description = busText(entry.description);
    makeBusTexts(entry.children);
  }
}

}  // namespace

void StatusNotifier::setMenu(std::vector<Entry> entries) {
  // The labels of a submenu may come from the user's files: one that is not
  // UTF-8 would make the bus refuse every layout, and the menu would be gone.
  makeBusTexts(entries);
  std::vector<int32_t> changed = menu_.setEntries(std::move(entries));
  if (!connected()) return;
  // The parents whose children changed, each: a panel reads again only what
  // it is told has changed.
  for (int32_t parent : changed) {
    int r = sd_bus_emit_signal(bus_.get(), kMenuPath, kMenuInterface, "LayoutUpdated", "ui", menu_.revision(), parent);
    logSendFailure(_f("tray: announce {}", "LayoutUpdated"), r);
  }
}

void StatusNotifier::onClicked(std::function<void(const MenuPosition&)> clicked) { clicked_ = std::move(clicked); }

void StatusNotifier::onBusGone(std::function<void()> gone) { gone_ = std::move(gone); }

void StatusNotifier::clickOn(int32_t id) {
  auto position = menu_.position(id);
  if (position && clicked_) clicked_(*position);
}

Result<void> StatusNotifier::run(int readyFd, std::function<bool()> work) {
  work_ = std::move(work);
  sd_event_source* source = nullptr;
  int r = sd_event_add_io(events_.get(), &source, readyFd, EPOLLIN, Callbacks::woken, this);
  EventSource ready(source);
  if (r < 0) return std::unexpected(busFailure("tray: watch the menu's loop", r));
  r = sd_event_loop(events_.get());
  // What is still queued (the answer to the quit click, a notification) goes
  // out before the process ends.
  if (connected()) sd_bus_flush(bus_.get());
  if (r < 0) return std::unexpected(busFailure("tray: the event loop", r));
  return {};
}

}  // namespace zavivede::platform
