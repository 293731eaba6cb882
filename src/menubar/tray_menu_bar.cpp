#include "menubar/tray_menu_bar.h"

#include "base/console.h"
#include "base/environment.h"
#include "menubar/headless_menu_bar.h"
#include "menubar/icon_pixmap.h"

namespace zavivede::menubar {

TrayMenuBar::TrayMenuBar(std::unique_ptr<platform::StatusNotifier> notifier) : notifier_(std::move(notifier)) {
  notifier_->onClicked([this](size_t position) {
    // On the loop already: the item's action runs here and now.
    if (auto item = entryItem(position)) item->click();
  });
  // A session that ends takes its bus with it; an agent left behind would
  // serve pages nobody can see it serves.
  notifier_->onBusGone([this] { quitAsAsked(); });
}

void TrayMenuBar::loop() {
  bool ended = false;
  auto served = notifier_->run(readyFd(), [this, &ended] {
    ended = !dispatch();
    return !ended;
  });
  if (ended) return;
  // Without the bus the menu cannot be shown, but its changes and the quit
  // request still have to be carried out.
  console::log(served ? "tray: the bus loop stopped early" : served.error().message);
  LoopMenuBar::loop();
}

void TrayMenuBar::changed(Change what) {
  State now = state();
  switch (what) {
    case Change::statusItem:
      if (auto shown = notifier_->show(); !shown) console::log(shown.error().message);
      break;
    case Change::icon:
      if (auto pixmap = decodeIco(now.icon); pixmap) {
        notifier_->setIcon(pixmap->width, pixmap->height, std::move(pixmap->argb));
      } else {
        console::log("tray: the icon cannot be shown: " + pixmap.error().message);
      }
      break;
    case Change::tooltip:
      notifier_->setToolTip(now.tooltip);
      break;
    case Change::entries: {
      std::vector<platform::StatusNotifier::Entry> entries;
      for (const auto& entry : now.entries) entries.push_back({entry.separator, entry.title, entry.tooltip});
      notifier_->setMenu(std::move(entries));
      break;
    }
    case Change::attention:
      if (!now.attention) break;
      notifier_->needAttention(*now.attention);
      if (!notified_) notifier_->notify(kAppName, kCannotServeSummary, *now.attention);
      notified_ = true;
      break;
  }
}

std::unique_ptr<LoopMenuBar> openMenuBar() {
  if (!platform::sessionBusLocation(Environment::process())) return std::make_unique<HeadlessMenuBar>();
  auto bus = platform::openSessionBus();
  if (!bus) {
    console::log(bus.error().message + "; the menu runs without an icon");
    return std::make_unique<HeadlessMenuBar>();
  }
  auto notifier = platform::StatusNotifier::open(std::move(*bus), "zavivede", "ZaVivede");
  if (!notifier) {
    console::log(notifier.error().message + "; the menu runs without an icon");
    return std::make_unique<HeadlessMenuBar>();
  }
  return std::make_unique<TrayMenuBar>(std::move(*notifier));
}

}  // namespace zavivede::menubar
