#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/file_descriptor.h"
#include "menubar/menu_bar.h"

namespace zavivede::menubar {

// What every menu bar of ours shares, whatever shows it: the menu kept as
// state that can be read back, changes and clicks carried out on the thread
// that runs the loop while their caller waits, quit asked once, descriptors
// watched by the loop, and SIGINT, SIGTERM and SIGHUP taken as a click on the
// quit item. A backend supplies the loop and shows the changes.
//
// Everything the loop waits for is one descriptor, `readyFd()`: a backend
// with a loop of its own (the session bus's) watches it, and calls dispatch()
// whenever it is readable.
class LoopMenuBar : public MenuBar {
 public:
  // A line of a submenu.
  struct Child {
    std::string title;
    std::string tooltip;
    bool enabled = true;
    std::shared_ptr<MenuItem> item;  // takes no click when not enabled
  };

  struct Entry {
    bool separator = false;
    std::string title;
    std::string tooltip;
    std::shared_ptr<MenuItem> item;  // unset for a separator and a submenu
    std::shared_ptr<Submenu> submenu;  // set for a submenu
    // A submenu's lines as shown: its items, or the one line of its empty
    // title, not enabled, while it has none.
    std::vector<Child> children;
  };

  struct State {
    bool statusItem = false;  // the status item exists (ready has run)
    std::vector<uint8_t> icon;
    bool templateIcon = false;
    std::vector<uint8_t> attentionIcon;
    std::string tooltip;
    std::vector<Entry> entries;
    // Why the agent cannot serve and what to do, once it is known, and the
    // few words that say it.
    std::optional<std::string> attention;
    std::string attentionSummary;
    // The question open to the user, while there is one.
    std::optional<std::string> asking;
    bool quitting = false;
  };

  LoopMenuBar();
  ~LoopMenuBar() override;

  // Makes SIGINT, SIGTERM and SIGHUP count as a click on the item with this
  // title, as Ctrl-C at a terminal, a service manager's stop and the end of
  // the session are expected to quit (and as quit() when there is no such
  // item). Blocks the signals in the calling thread and reads them on the
  // loop, so call it on the main thread before any other thread starts:
  // threads inherit the block. A signal that comes before the loop runs is
  // read once it does.
  void clickOnTerminationSignals(std::string title);

  void run(std::function<void()> onReady, std::function<void()> onExit) final;
  void ready() final;
  void setIcon(std::span<const uint8_t> image) final;
  void setAttentionIcon(std::span<const uint8_t> image) final;
  void setTooltip(std::string_view tooltip) final;
  std::shared_ptr<MenuItem> addItem(std::string_view title, std::string_view tooltip) final;
  void addSeparator() final;
  std::shared_ptr<Submenu> addSubmenu(std::string_view title, std::string_view tooltip,
                                      std::string_view emptyTitle) final;
  bool watch(int fd, std::function<bool()> readable) final;
  void needAttention(std::string_view summary, std::string_view detail) final;
  void setAsking(std::optional<std::string> question) final;
  void quit() final;

  // A copy of the menu as it is now.
  State state() const;
  // The click handle of the first item with this title, if there is one.
  std::shared_ptr<MenuItem> item(std::string_view title) const;

 protected:
  enum class Change { statusItem, icon, attentionIcon, tooltip, entries, attention, asking };

  // The loop, on the thread that called run: waits until readyFd() is
  // readable and then calls dispatch, until dispatch returns false.
  virtual void loop();
  // On the loop's thread, after a change to the state: shows it.
  virtual void changed(Change what) = 0;

  // Readable whenever the loop has something to do.
  int readyFd() const { return events_.get(); }
  // Calls the watchers whose descriptors are readable and carries out the
  // changes queued for the loop; false once quit has been asked and nothing
  // is left, after which the loop takes no more changes.
  bool dispatch();

  // Quits as a termination signal does: a click on the quit item, or quit()
  // when there is none or it does not take the click. On the loop.
  void quitAsAsked();

  // The click handle of the item at this position (separators count): an
  // entry's, or with a second position a submenu's line; null when there is
  // no such item.
  std::shared_ptr<MenuItem> itemAt(std::span<const size_t> position) const;

 private:
  // Runs the change on the loop's thread and waits for its answer; false,
  // without running it, once the loop has ended.
  bool onLoop(std::function<bool()> change);
  bool runQueued();
  void wake();
  // Makes these the submenu's lines.
  void showItems(const Submenu& submenu, std::vector<Submenu::Item> items);
  // The handle of a line whose click runs where the loop runs it.
  std::shared_ptr<MenuItem> loopItem(const std::string& title, const std::string& tooltip);
  void readSignals();

  FileDescriptor events_;  // an epoll set: the wake-up and what is watched
  FileDescriptor wakeUp_;  // an eventfd
  FileDescriptor signals_;  // a signalfd, once signals count as a click
  std::map<int, std::function<bool()>> watched_;  // the loop's own

  mutable std::mutex lock_;
  std::deque<std::function<void()>> tasks_;
  bool quitAsked_ = false;
  bool askingQueued_ = false;  // the change of the question waits for the loop
  bool loopEnded_ = false;
  std::optional<std::thread::id> loopThread_;
  std::function<void()> onReady_;
  State state_;

  std::optional<std::string> signalItem_;
};

}  // namespace zavivede::menubar
