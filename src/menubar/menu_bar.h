#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the agent needs of a menu-bar status item and its menu. The platform's
// implementation drives the real menu bar; every change to the menu is carried
// out on the thread that runs the loop, and the caller waits until it is done.
namespace zavivede::menubar {

// A menu item and what a click on it does. The action runs where the menu
// bar runs its changes (its loop) and says whether it took the click: one
// that comes while the action cannot take it (its previous click is still
// being carried out) is dropped, there is no queue of clicks.
class MenuItem {
 public:
  using Action = std::function<bool()>;
  // Runs an action where the menu bar wants it and gives its answer; false
  // when it can no longer run anything.
  using Dispatch = std::function<bool(const Action&)>;

  MenuItem(std::string title, std::string tooltip, Dispatch dispatch = {})
      : title_(std::move(title)), tooltip_(std::move(tooltip)), dispatch_(std::move(dispatch)) {}

  const std::string& title() const { return title_; }
  const std::string& tooltip() const { return tooltip_; }

  // What a click does from now on; the action's copies share its state.
  void onClick(Action action);
  // The user picked the item: runs the action and waits for its answer;
  // false when the click was dropped (no action, or the action did not take
  // it).
  bool click();

 private:
  std::string title_;
  std::string tooltip_;
  Dispatch dispatch_;
  std::mutex lock_;
  Action action_;
};

// A line of the menu that opens a list of items, which its owner replaces
// whole whenever the list changes.
class Submenu {
 public:
  struct Item {
    std::string title;
    std::string tooltip;
    bool enabled = true;
    // What a click does, run as a menu item's action is (on the menu bar's
    // loop, a click it does not take dropped). None, or an item that is not
    // enabled: a click does nothing.
    MenuItem::Action onClick;
  };

  // What a submenu shows at most: the items past the first kMaxItems are
  // left out, and a title or tooltip is cut to kMaxTextBytes (at a
  // character, ending in "…"). A menu of hundreds of lines is no use to
  // anybody, and a panel reads the whole menu in one answer of bounded size:
  // a submenu past it would take "Sair" away with it.
  static constexpr size_t kMaxItems = 100;
  static constexpr size_t kMaxTextBytes = 512;

  // Shows the submenu's items; `emptyTitle` is the one line, not enabled,
  // shown while it has none.
  using Show = std::function<void(const Submenu&, std::vector<Item>)>;

  Submenu(std::string title, std::string tooltip, std::string emptyTitle, Show show = {})
      : title_(std::move(title)), tooltip_(std::move(tooltip)), emptyTitle_(std::move(emptyTitle)),
        show_(std::move(show)) {}

  const std::string& title() const { return title_; }
  const std::string& tooltip() const { return tooltip_; }
  const std::string& emptyTitle() const { return emptyTitle_; }

  // From any thread: the items from now on, in order, in place of those
  // shown; returns once the menu shows them, as every change does. Items
  // that are as they were (the same title, tooltip and state) stay the same
  // lines to the desktop, which may be showing them.
  void setItems(std::vector<Item> items);

 private:
  std::string title_;
  std::string tooltip_;
  std::string emptyTitle_;
  Show show_;
};

class MenuBar {
 public:
  virtual ~MenuBar() = default;

  // On the main thread: starts the menu bar and runs its loop until quit.
  // `onReady` is called once the menu bar is up, on the loop; `onExit` is
  // called once, on quit, before run returns.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;

  // Called by the loop once launching has finished: makes the status item
  // with an empty menu, then calls the ready callback.
  virtual void ready() = 0;

  // The icon from the bytes of an image file, drawn as a template (only its
  // shape, in the menu bar's own colour) at 16 by 16 points.
  virtual void setIcon(std::span<const uint8_t> image) = 0;
  // The icon shown instead while the agent cannot serve, from the same kind
  // of file; a desktop that shows no such icon keeps the other.
  virtual void setAttentionIcon(std::span<const uint8_t> image) = 0;
  virtual void setTooltip(std::string_view tooltip) = 0;
  // Appends an enabled, not checkable item without a key equivalent.
  virtual std::shared_ptr<MenuItem> addItem(std::string_view title, std::string_view tooltip) = 0;
  virtual void addSeparator() = 0;
  // Appends a submenu, a line of this title that opens the items its handle
  // is given; until it is given any, the one line `emptyTitle`, not enabled.
  virtual std::shared_ptr<Submenu> addSubmenu(std::string_view title, std::string_view tooltip,
                                              std::string_view emptyTitle) = 0;

  // On the loop: calls `readable` whenever the descriptor can be read, until
  // it answers false or the loop ends. The descriptor stays the caller's and
  // must stay open as long as it is watched (the callback may own it). False,
  // with a logged line, when it cannot be watched (the callback is dropped).
  virtual bool watch(int fd, std::function<bool()> readable) = 0;

  // From any thread, without waiting: the agent cannot serve pages. `summary`
  // says so in a few words, short enough for a notification's title; `detail`
  // says what happened and what the user can do, in plain sentences. The
  // status item asks for the user's attention with the detail, and the
  // desktop says both once.
  virtual void needAttention(std::string_view summary, std::string_view detail) = 0;
  // From any thread, without waiting: while a question to the user is open
  // (a plain sentence), the status item asks for attention with it; unset
  // once it is answered. A reason the agent cannot serve stays shown and
  // keeps asking for attention, with or without a question.
  virtual void setAsking(std::optional<std::string> question) = 0;

  // Ends the loop; the exit callback runs once however often quit is asked.
  // Returns without waiting for the loop to end.
  virtual void quit() = 0;
};

}  // namespace zavivede::menubar
