#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/menu_calls.h"
#include "platform/session_bus.h"

// A status icon with a menu in the desktop's panel, as the freedesktop.org
// StatusNotifierItem protocol has it (org.kde.StatusNotifierItem, registered
// with org.kde.StatusNotifierWatcher) and its menu exported as
// com.canonical.dbusmenu: what KDE Plasma, XFCE, LXQt, Budgie, Cinnamon and
// GNOME's AppIndicator extension show.
//
// Everything runs on the thread that calls run(), as sd-bus wants.
namespace zavivede::platform {

class StatusNotifier {
 public:
  // One line of the menu.
  using Entry = MenuEntry;

  // Takes the bus and prepares the loop; nothing is shown yet. `id` is the
  // item's lasting name for the panel, `title` its name for people.
  static Result<std::unique_ptr<StatusNotifier>> open(Bus bus, std::string id, std::string title);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Exports the item at "/StatusNotifierItem" and its menu at "/MenuBar" under
  // a name of its own, and registers the item with the panel's watcher: now,
  // if there is one, and every time one appears (a panel that starts later or
  // starts again).
  Result<void> show();

  // One picture of the icon: rows top down, ARGB32 in network byte order.
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> argb;
  };

  // The icon: the name of the desktop's theme icon to show (empty: none),
  // and the same picture at several sizes, for a panel that does not find
  // the name or that takes pixels only. The panel picks the size it draws.
  void setIcon(std::string themeName, std::vector<Pixmap> pixmaps);
  // The same for the icon a panel shows instead while the item asks for
  // attention (AttentionIconName, AttentionIconPixmap).
  void setAttentionIcon(std::string themeName, std::vector<Pixmap> pixmaps);
  // The tooltip's title.
  void setToolTip(std::string text);
  // Asks for the user's attention: Status becomes "NeedsAttention" and the
  // reason, a plain sentence, is the tooltip's description. For good: the
  // agent cannot serve.
  void needAttention(std::string reason);
  // While a question to the user is open: Status is "NeedsAttention" and the
  // question is the tooltip's description, unless a reason of needAttention
  // is there, which stays. Unset: back to "Active", but for that reason.
  void setAsking(std::optional<std::string> question);
  // A desktop notification (org.freedesktop.Notifications) on the same bus,
  // flushed with the rest when the loop ends. Without a notification server
  // it is dropped without a word: nobody could read it.
  void notify(const std::string& appName, const std::string& summary, const std::string& body);
  // The whole menu, in order; the panel is told which parts of its layout
  // changed. Entries that stay as they were keep their ids (MenuCalls).
  void setMenu(std::vector<Entry> entries);
  // Called with the position of the entry the user picked, as it stands
  // when the click is carried out.
  void onClicked(std::function<void(const MenuPosition& position)> clicked);
  // Called on the loop when the session bus went away for good: the
  // connection was lost and the bus could not be reached again within
  // kReconnectAttempts tries, kReconnectInterval apart. A connection lost
  // while the bus still accepts one is made again, with the item, its menu
  // and the registration with the panel.
  void onBusGone(std::function<void()> gone);
  static constexpr int kReconnectAttempts = 12;
  static constexpr uint64_t kReconnectIntervalUsec = 250'000;
  // Messages the agent holds for a bus that does not take them (it has
  // stopped reading the agent, as it does while a caller leaves the replies
  // sent to it unread) before calls to the item and the menu are left
  // unanswered instead: the icon's pixels are tens of kilobytes, so this
  // bounds what is held to a few megabytes.
  static constexpr uint64_t kMaxQueuedMessages = 64;

  // Serves the bus on this thread, and calls `work` whenever `readyFd` can
  // be read, until `work` returns false. `work` takes what makes it readable.
  Result<void> run(int readyFd, std::function<bool()> work);

  // The bus name the item is exported under.
  const std::string& serviceName() const { return serviceName_; }

 private:
  StatusNotifier(Bus bus, std::string id, std::string title);

  struct Callbacks;
  friend struct Callbacks;

  // Exports the item and the menu on the current connection and registers
  // with the watcher.
  Result<void> exportAll();
  void registerWithWatcher();
  // The connection is gone: drops what hangs on it and tries to make a new
  // one from the loop's timer.
  void connectionLost();
  void scheduleReconnect(uint64_t delayUsec);
  void reconnect();
  // Gives up on the bus and tells the owner.
  void busWentAway(const Error& lastFailure);
  // What hangs on the connection, dropped before the connection itself.
  void dropConnection();
  // Hands a click on the entry with this id to the owner, if the menu still
  // has it.
  void clickOn(int32_t id);
  const char* status() const;
  const std::string& toolTipDescription() const;
  // Tells the panel the status, if it is no longer `before`.
  void announceStatus(std::string_view before);
  void emit(const char* path, const char* interface, const char* member);
  void logSendFailure(std::string_view step, int result) const;
  // Whether there is a connection to send on; while it is being made again
  // changes are only kept, and the panel reads them once registered again.
  bool connected() const;
  // Attaches the connection to the loop and watches for its loss.
  Result<void> attach();
  // Whether kMaxQueuedMessages or more wait to be sent on the connection;
  // said in the log once each time it comes to that.
  bool backedUp(sd_bus* bus);

  Bus bus_;
  EventLoop events_;
  BusSlot itemSlot_, menuSlot_, watcherSlot_, registerCall_, disconnectSlot_;
  EventSource reconnectTimer_;
  int reconnectAttempts_ = 0;
  bool busGone_ = false;
  bool backedUp_ = false;

  std::string id_, title_, serviceName_;
  std::string iconName_;
  std::vector<Pixmap> iconPixmaps_;
  std::string attentionIconName_;
  std::vector<Pixmap> attentionIconPixmaps_;
  std::string toolTip_;
  std::optional<std::string> attention_;  // why the agent cannot serve
  std::optional<std::string> asking_;     // the question open; with neither, Status is "Active"
  MenuCalls menu_;
  bool watcherMissingLogged_ = false;
  std::function<void(const MenuPosition&)> clicked_;
  std::function<void()> gone_;
  std::function<bool()> work_;
};

}  // namespace zavivede::platform
