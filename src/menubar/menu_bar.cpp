#include "menubar/menu_bar.h"

namespace zavivede::menubar {

void MenuItem::waitClick() {
  std::unique_lock guard(lock_);
  ++idleWaiters_;
  clicked_.wait(guard, [this] { return handed_ > 0; });
  --handed_;
}

bool MenuItem::click() {
  std::lock_guard guard(lock_);
  if (idleWaiters_ == 0) return false;
  --idleWaiters_;
  ++handed_;
  clicked_.notify_one();
  return true;
}

}  // namespace zavivede::menubar
