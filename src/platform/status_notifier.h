#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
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
  struct Entry {
    bool separator = false;
    std::string label;
    // What the item does, as a screen reader reads it (dbusmenu has no
    // tooltips).
    std::string description;
  };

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
  void setToolTip(std::string text);
  // The whole menu, in order; the panel is told the new layout.
  void setMenu(std::vector<Entry> entries);
  // Called with the position of the entry the user picked.
  void onClicked(std::function<void(size_t position)> clicked);

  // Serves the bus on this thread, and calls `work` whenever `readyFd` can
  // be read, until `work` returns false. `work` takes what makes it readable.
  Result<void> run(int readyFd, std::function<bool()> work);

  // The bus name the item is exported under.
  const std::string& serviceName() const { return serviceName_; }

 private:
  StatusNotifier(Bus bus, std::string id, std::string title);

  struct Callbacks;
  friend struct Callbacks;

  void registerWithWatcher();
  // Hands a click on the entry with this dbusmenu id (its position plus one)
  // to the owner.
  void click(int32_t id);
  void emit(const char* path, const char* interface, const char* member);

  Bus bus_;
  EventLoop events_;
  BusSlot itemSlot_, menuSlot_, watcherSlot_, registerCall_;

  std::string id_, title_, serviceName_;
  std::string iconName_;
  std::vector<Pixmap> iconPixmaps_;
  std::string toolTip_;
  std::vector<Entry> entries_;
  uint32_t revision_ = 0;
  bool watcherMissingLogged_ = false;
  std::function<void(size_t)> clicked_;
  std::function<bool()> work_;
};

}  // namespace zavivede::platform
