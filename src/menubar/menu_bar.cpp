#include "menubar/menu_bar.h"

namespace zavivede::menubar {

void MenuItem::onClick(Action action) {
  std::lock_guard guard(lock_);
  action_ = std::move(action);
}

bool MenuItem::click() {
  Action action;
  {
    std::lock_guard guard(lock_);
    action = action_;
  }
  if (!action) return false;
  return dispatch_ ? dispatch_(action) : action();
}

}  // namespace zavivede::menubar
