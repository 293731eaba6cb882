#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

// What the agent needs of a menu-bar status item and its menu. The platform's
// implementation drives the real menu bar; every change to the menu is carried
// out on the thread that runs the loop, and the caller waits until it is done.
namespace zavivede::menubar {

// The click handle of a menu item. A click reaches a waiter only if one is
// waiting at that moment; a click while nobody waits is dropped, there is no
// queue of clicks.
class MenuItem {
 public:
  MenuItem(std::string title, std::string tooltip) : title_(std::move(title)), tooltip_(std::move(tooltip)) {}

  const std::string& title() const { return title_; }
  const std::string& tooltip() const { return tooltip_; }

  // Blocks until the next click.
  void waitClick();
  // Called by the menu bar when the user picks the item; false when the click
  // was dropped because nobody was waiting.
  bool click();

 private:
  std::string title_;
  std::string tooltip_;
  std::mutex lock_;
  std::condition_variable clicked_;
  int idleWaiters_ = 0;  // waiting and not yet handed a click
  int handed_ = 0;       // clicks handed over, not yet taken
};

class MenuBar {
 public:
  virtual ~MenuBar() = default;

  // On the main thread: starts the menu bar and runs its loop until quit.
  // `onReady` is called once the menu bar is up, on a task of its own;
  // `onExit` is called once, on quit, before run returns.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;

  // Called by the loop once launching has finished: makes the status item
  // with an empty menu, then starts the ready callback on a task of its own.
  virtual void ready() = 0;

  // The icon from the bytes of an image file, drawn as a template (only its
  // shape, in the menu bar's own colour) at 16 by 16 points.
  virtual void setIcon(std::span<const uint8_t> image) = 0;
  virtual void setTooltip(std::string_view tooltip) = 0;
  // Appends an enabled, not checkable item without a key equivalent.
  virtual std::shared_ptr<MenuItem> addItem(std::string_view title, std::string_view tooltip) = 0;
  virtual void addSeparator() = 0;

  // Ends the loop; the exit callback runs once however often quit is asked.
  // Returns without waiting for the loop to end.
  virtual void quit() = 0;
};

}  // namespace zavivede::menubar
