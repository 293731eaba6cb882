#pragma once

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

// What every menu bar of ours shares, whatever shows it: the menu kept as
// state that can be read back, changes carried out on the thread that runs the
// loop while their caller waits, quit asked once, and SIGINT and SIGTERM taken
// as a click on the quit item. A backend supplies the loop and shows the
// changes.
class LoopMenuBar : public MenuBar {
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

  ~LoopMenuBar() override;

  // Makes SIGINT and SIGTERM count as a click on the item with this title, as
  // Ctrl-C at a terminal and a service manager's stop are expected to quit.
  // Blocks both signals in the calling thread, so call it on the main thread
  // before any other thread starts: threads inherit the block and one thread
  // of the menu bar waits for the signals. A signal that comes while nobody
  // waits for the item is held until someone does.
  void clickOnTerminationSignals(std::string title);

  void run(std::function<void()> onReady, std::function<void()> onExit) final;
  void ready() final;
  void setIcon(std::span<const uint8_t> image) final;
  void setTooltip(std::string_view tooltip) final;
  std::shared_ptr<MenuItem> addItem(std::string_view title, std::string_view tooltip) final;
  void addSeparator() final;
  void quit() final;

  // A copy of the menu as it is now.
  State state() const;
  // The click handle of the first item with this title, if there is one.
  std::shared_ptr<MenuItem> item(std::string_view title) const;

 protected:
  enum class Change { statusItem, icon, tooltip, entries };

  // The loop, on the thread that called run: waits until it is woken and
  // then calls runQueued, until runQueued returns false. This one waits for
  // nothing but the queued changes.
  virtual void loop();
  // From any thread: a change or the quit request has been queued.
  virtual void wake() {}
  // On the loop's thread, after a change to the state: shows it.
  virtual void changed(Change what) = 0;

  // Carries out the changes queued for the loop; false once quit has been
  // asked and nothing is left, after which the loop takes no more changes.
  bool runQueued();

  // The click handle of the entry at this position (separators count), if it
  // is an item.
  std::shared_ptr<MenuItem> entryItem(size_t position) const;

 private:
  // Runs the change on the loop's thread and waits for it; dropped once the
  // loop has ended.
  void onLoop(std::function<void()> change);
  void waitForSignals();

  mutable std::mutex lock_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> tasks_;
  bool quitAsked_ = false;
  bool loopEnded_ = false;
  std::optional<std::thread::id> loopThread_;
  std::function<void()> onReady_;
  State state_;

  std::optional<std::string> signalItem_;
};

}  // namespace zavivede::menubar
