#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "menubar/menu_bar.h"

namespace zavivede::menubar {

// The menu bar where there is none to show it (Linux): the loop runs on the
// calling thread and carries out the menu changes there, and the menu is kept
// as state that can be read back.
class HeadlessMenuBar final : public MenuBar {
 public:
  struct Entry {
    bool separator = false;
    std::string title;
    std::string tooltip;
    std::shared_ptr<MenuItem> item;  // unset for a separator
  };

  struct State {
    bool statusItem = false;  // the status item exists (ready has run)
    std::vector<uint8_t> icon;
    bool templateIcon = false;
    std::string tooltip;
    std::vector<Entry> entries;
    bool quitting = false;
  };

  HeadlessMenuBar() = default;
  ~HeadlessMenuBar() override;

  // Makes SIGINT and SIGTERM count as a click on the item with this title, as
  // Ctrl-C at a terminal is expected to quit. Blocks both signals in the
  // calling thread, so call it on the main thread before any other thread
  // starts: threads inherit the block and one thread of the menu bar waits for
  // the signals. A signal that comes while nobody waits for the item is held
  // until someone does.
  void clickOnTerminationSignals(std::string title);

  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void ready() override;
  void setIcon(std::span<const uint8_t> image) override;
  void setTooltip(std::string_view tooltip) override;
  std::shared_ptr<MenuItem> addItem(std::string_view title, std::string_view tooltip) override;
  void addSeparator() override;
  void quit() override;

  // A copy of the menu as it is now.
  State state() const;
  // The click handle of the first item with this title, if there is one.
  std::shared_ptr<MenuItem> item(std::string_view title) const;

 private:
  // Runs the change on the loop's thread and waits for it; dropped once the
  // loop has ended.
  void onLoop(std::function<void()> change);
  void waitForSignals();

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quitAsked_ = false;
  bool loopEnded_ = false;
  std::optional<std::thread::id> loopThread_;
  std::function<void()> onReady_;
  State state_;

  std::optional<std::string> signalItem_;
};

}  // namespace zavivede::menubar
