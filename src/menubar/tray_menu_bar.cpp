#include "menubar/tray_menu_bar.h"

#include "base/console.h"
#include "base/environment.h"
#include "base/translation.h"
#include "menubar/headless_menu_bar.h"
#include "menubar/icon_pixmap.h"
#include "menubar/theme_icon.h"

namespace zavivede::menubar {

namespace {

// The images of an ICO file as the panel takes them.
Result<std::vector<platform::StatusNotifier::Pixmap>> pixmapsOf(std::span<const uint8_t> ico) {
  auto images = decodeIco(ico);
  if (!images) return std::unexpected(images.error());
  std::vector<platform::StatusNotifier::Pixmap> pixmaps;
  for (Pixmap& image : *images) pixmaps.push_back({image.width, image.height, std::move(image.argb)});
  return pixmaps;
}

}  // namespace

TrayMenuBar::TrayMenuBar(std::unique_ptr<platform::StatusNotifier> notifier, std::string themeIcon,
                         std::string themeAttentionIcon)
    : notifier_(std::move(notifier)), themeIcon_(std::move(themeIcon)),
      themeAttentionIcon_(std::move(themeAttentionIcon)) {
  notifier_->onClicked([this](const platform::MenuPosition& position) {
    // On the loop already: the item's action runs here and now.
    if (auto item = itemAt(position)) item->click();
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
  console::log(served ? std::string(_("tray: the bus loop stopped early")) : served.error().message);
  LoopMenuBar::loop();
}

void TrayMenuBar::changed(Change what) {
  State now = state();
  switch (what) {
    case Change::statusItem:
      if (auto shown = notifier_->show(); !shown) console::log(shown.error().message);
      break;
    case Change::icon:
      if (auto pixmaps = pixmapsOf(now.icon); pixmaps) {
        notifier_->setIcon(themeIcon_, std::move(*pixmaps));
      } else {
        console::log(_f("tray: the icon cannot be shown: {}", pixmaps.error().message));
      }
      break;
    case Change::attentionIcon:
      if (auto pixmaps = pixmapsOf(now.attentionIcon); pixmaps) {
        notifier_->setAttentionIcon(themeAttentionIcon_, std::move(*pixmaps));
      } else {
        console::log(_f("tray: the attention icon cannot be shown: {}", pixmaps.error().message));
      }
      break;
    case Change::tooltip:
      notifier_->setToolTip(now.tooltip);
      break;
    case Change::entries: {
      std::vector<platform::StatusNotifier::Entry> entries;
      for (const auto& entry : now.entries) {
        platform::MenuEntry shown{entry.separator, entry.title, entry.tooltip};
        for (const auto& child : entry.children) {
          shown.children.push_back({false, child.title, child.tooltip, child.enabled});
        }
        entries.push_back(std::move(shown));
      }
      notifier_->setMenu(std::move(entries));
      break;
    }
    case Change::attention:
      if (!now.attention) break;
      notifier_->needAttention(*now.attention);
      if (!notified_) notifier_->notify(kAppName, now.attentionSummary, *now.attention);
      notified_ = true;
      break;
    case Change::asking:
      notifier_->setAsking(now.asking);
      break;
  }
}

std::unique_ptr<LoopMenuBar> openMenuBar() {
  Environment environment = Environment::process();
  if (!platform::sessionBusLocation(environment)) return std::make_unique<HeadlessMenuBar>();
  auto bus = platform::openSessionBus();
  if (!bus) {
    console::log(_f("{}; the menu runs without an icon", bus.error().message));
    return std::make_unique<HeadlessMenuBar>();
  }
  auto notifier = platform::StatusNotifier::open(std::move(*bus), "zavivede", "ZaVivede");
  if (!notifier) {
    console::log(_f("{}; the menu runs without an icon", notifier.error().message));
    return std::make_unique<HeadlessMenuBar>();
  }
  // Panels draw a theme icon sharper than pixels they scale, but a name
  // that leads nowhere shows as a blank or a "missing" picture in some of
  // them: it is given only when the theme has the icon (the package
  // installed it).
  std::string themeIcon = themeHasIcon(environment, kThemeIconName) ? kThemeIconName : "";
  std::string themeAttentionIcon =
      themeHasIcon(environment, kThemeAttentionIconName) ? kThemeAttentionIconName : "";
  return std::make_unique<TrayMenuBar>(std::move(*notifier), std::move(themeIcon), std::move(themeAttentionIcon));
}

}  // namespace zavivede::menubar
