#pragma once

#include "menubar/loop_menu_bar.h"

namespace zavivede::menubar {

// The menu bar where nothing shows one (no desktop session): the loop runs on
// the calling thread and carries out the menu changes there, and the menu is
// kept only as state that can be read back. Ctrl-C stands for "Sair".
class HeadlessMenuBar final : public LoopMenuBar {
 protected:
  void changed(Change) override {}
};

}  // namespace zavivede::menubar
