#pragma once

#include <memory>
#include <string>

#include "menubar/loop_menu_bar.h"
#include "platform/status_notifier.h"

namespace zavivede::menubar {

// The menu bar of a Linux desktop: a status icon in the panel with the menu,
// over the session bus. The bus's loop runs on the thread that calls run, and
// the menu changes are carried out there. When the session bus goes away
// (the user logged out), the agent quits as on "Sair".
class TrayMenuBar final : public LoopMenuBar {
 public:
  // The application name of the notification that the agent cannot serve.
  static constexpr const char* kAppName = "ZaVivede";

  // `themeIcon`, `themeAttentionIcon`: the names of the icon theme's
  // pictures of the agent and of its attention variant, given to the panel
  // with the icons' pixels; empty when the theme has none.
  explicit TrayMenuBar(std::unique_ptr<platform::StatusNotifier> notifier, std::string themeIcon = {},
                       std::string themeAttentionIcon = {});

 protected:
  void loop() override;
  void changed(Change what) override;

 private:
  std::unique_ptr<platform::StatusNotifier> notifier_;
  std::string themeIcon_;
  std::string themeAttentionIcon_;
  bool notified_ = false;  // the desktop says it once
};

// The menu bar this session offers: the tray when there is a session bus to
// show it on, the headless one otherwise (and, with a logged line, when the
// bus cannot be reached).
std::unique_ptr<LoopMenuBar> openMenuBar();

}  // namespace zavivede::menubar
