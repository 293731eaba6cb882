#include "menubar/loop_menu_bar.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "base/console.h"
#include "base/translation.h"

namespace zavivede::menubar {
namespace {

// The same set is blocked and given to signalfd. A signal in only one of the two uses would either
// keep its usual effect or stay pending unread.
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Level-triggered: a descriptor that still has unread data is reported again at the next dispatch.
bool addToSet(int events, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return ::epoll_ctl(events, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

LoopMenuBar::LoopMenuBar()
    : events_(::epoll_create1(EPOLL_CLOEXEC)), wakeUp_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!events_ || !wakeUp_ || !addToSet(events_.get(), wakeUp_.get())) {
    throw std::system_error(errno, std::generic_category(), "menu: make the loop");
  }
}

LoopMenuBar::~LoopMenuBar() = default;

void LoopMenuBar::clickOnTerminationSignals(std::string title) {
  sigset_t set = terminationSignals();
  // Blocked before the signalfd exists, so a signal arriving in between stays pending and is read
  // later instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_ || !addToSet(events_.get(), signals_.get())) {
    throw std::system_error(errno, std::generic_category(), "menu: read the termination signals");
  }
  signalItem_ = std::move(title);
}

void LoopMenuBar::run(std::function<void()> onReady, std::function<void()> onExit) {
  {
    std::lock_guard guard(lock_);
    // Set before ready, so that changes made by the ready callback run directly on this thread.
    loopThread_ = std::this_thread::get_id();
    onReady_ = std::move(onReady);
  }
  ready();
  loop();
  if (onExit) onExit();
}

void LoopMenuBar::loop() {
  while (dispatch()) {
    pollfd ready{events_.get(), POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
      console::log(_f("menu: the loop cannot wait: {}", std::strerror(errno)));
      return;
    }
  }
}

bool LoopMenuBar::dispatch() {
  epoll_event events[16];
  int n = ::epoll_wait(events_.get(), events, 16, 0);
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    if (fd == wakeUp_.get()) {
      uint64_t count = 0;
      // Read only to reset it: a wake-up already taken (EAGAIN) is as good.
      ssize_t taken = ::read(fd, &count, sizeof count);
      (void)taken;
    } else if (signals_ && fd == signals_.get()) {
      readSignals();
    } else if (auto watcher = watched_.find(fd); watcher != watched_.end()) {
      bool goOn = false;
      try {
        goOn = watcher->second();
      } catch (const std::exception& error) {
        console::log(_f("menu: a watcher failed: {}", error.what()));
      }
      // The callback may own the descriptor: it leaves the set first.
      if (!goOn) {
        ::epoll_ctl(events_.get(), EPOLL_CTL_DEL, fd, nullptr);
        watched_.erase(watcher);
      }
    }
  }
  return runQueued();
}

void LoopMenuBar::readSignals() {
  // The descriptor does not block, so the loop below ends when no signal is left.
  signalfd_siginfo info;
  bool received = false;
  while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) received = true;
  // One click for all the signals read at once.
  if (received) quitAsAsked();
}

void LoopMenuBar::quitAsAsked() {
  // A click the item does not take (it quits already), or no item at all,
  // still quits.
  auto target = signalItem_ ? item(*signalItem_) : nullptr;
  // item takes lock_ itself, so this must be called without it. A quit already asked makes the
  // second quit() harmless.
  if (!target || !target->click()) quit();
}

bool LoopMenuBar::runQueued() {
  std::unique_lock guard(lock_);
  while (!tasks_.empty()) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Released while the task runs, because changes take this non-recursive mutex themselves.
    // Tasks queued meanwhile are picked up by the same loop.
    guard.unlock();
    task();
    guard.lock();
  }
  // Reached only with an empty queue, so changes queued before the quit are still carried out.
  if (!quitAsked_) return true;
  // Decided under the same lock that queues changes: none can slip in after.
  loopEnded_ = true;
  return false;
}

void LoopMenuBar::ready() {
  // Clearing the entries makes a repeated ready start with an empty menu.
  onLoop([this] {
    {
      std::lock_guard guard(lock_);
      state_.statusItem = true;
      state_.entries.clear();
    }
    changed(Change::statusItem);
    return true;
  });
  std::function<void()> callback;
  {
    std::lock_guard guard(lock_);
    // Copied so that it can be called without the lock, which the callback needs for adding items.
    callback = onReady_;
  }
  if (callback) callback();
}

bool LoopMenuBar::onLoop(std::function<bool()> change) {
  std::unique_lock guard(lock_);
  // runQueued sets this flag under the same lock and only with an empty queue, so a task accepted
  // here is not behind its final pass.
  if (loopEnded_) return false;
  // Before run there is no loop thread and the caller does the work itself. On the loop's own
  // thread, queueing would wait for itself forever. Any other thread waits, so it must not hold a
  // lock that the change needs.
  if (!loopThread_ || *loopThread_ == std::this_thread::get_id()) {
    guard.unlock();
    return change();
  }
  // Shared because std::function needs a copyable callable and a promise cannot be copied. An
  // exception from the change travels through it to the waiting caller.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = done->get_future();
  tasks_.push_back([change = std::move(change), done] {
    try {
      done->set_value(change());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  guard.unlock();
  wake();
  // A loop that ends without running it drops the task, and with it the
  // promise: the answer is then "not run".
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return false;
  }
}

void LoopMenuBar::wake() {
  uint64_t one = 1;
  if (::write(wakeUp_.get(), &one, sizeof one) < 0 && errno != EAGAIN) {
    console::log(_f("menu: waking the loop: {}", std::strerror(errno)));
  }
}

void LoopMenuBar::setIcon(std::span<const uint8_t> image) {
  // The span is only a view, while state_ keeps the bytes. The lambda is mutable so that it can
  // move this copy on.
  std::vector<uint8_t> bytes(image.begin(), image.end());
  onLoop([this, bytes = std::move(bytes)]() mutable {
    {
      std::lock_guard guard(lock_);
      state_.icon = std::move(bytes);
      state_.templateIcon = true;
    }
    changed(Change::icon);
    return true;
  });
}

void LoopMenuBar::setAttentionIcon(std::span<const uint8_t> image) {
  std::vector<uint8_t> bytes(image.begin(), image.end());
  onLoop([this, bytes = std::move(bytes)]() mutable {
    {
      std::lock_guard guard(lock_);
      state_.attentionIcon = std::move(bytes);
    }
    changed(Change::attentionIcon);
    return true;
  });
}

void LoopMenuBar::setTooltip(std::string_view tooltip) {
  onLoop([this, text = std::string(tooltip)] {
    {
      std::lock_guard guard(lock_);
      state_.tooltip = text;
    }
    changed(Change::tooltip);
    return true;
  });
}

std::shared_ptr<MenuItem> LoopMenuBar::loopItem(const std::string& title, const std::string& tooltip) {
  // A click's action runs on the loop, wherever the click came from.
  return std::make_shared<MenuItem>(title, tooltip, [this](const MenuItem::Action& action) { return onLoop(action); });
}

std::shared_ptr<MenuItem> LoopMenuBar::addItem(std::string_view title, std::string_view tooltip) {
  auto item = loopItem(std::string(title), std::string(tooltip));
  onLoop([this, item] {
    {
      std::lock_guard guard(lock_);
      state_.entries.push_back(Entry{false, item->title(), item->tooltip(), item});
    }
    changed(Change::entries);
    return true;
  });
  return item;
}

void LoopMenuBar::addSeparator() {
  onLoop([this] {
    {
      std::lock_guard guard(lock_);
      state_.entries.push_back(Entry{true, {}, {}, nullptr});
    }
    changed(Change::entries);
    return true;
  });
}

std::shared_ptr<Submenu> LoopMenuBar::addSubmenu(std::string_view title, std::string_view tooltip,
                                                 std::string_view emptyTitle) {
  auto submenu = std::make_shared<Submenu>(
      std::string(title), std::string(tooltip), std::string(emptyTitle),
      [this](const Submenu& which, std::vector<Submenu::Item> items) { showItems(which, std::move(items)); });
  Entry entry{false, submenu->title(), submenu->tooltip(), nullptr, submenu,
              {Child{submenu->emptyTitle(), {}, false, loopItem(submenu->emptyTitle(), {})}}};
  onLoop([this, entry = std::move(entry)] {
    {
      std::lock_guard guard(lock_);
      state_.entries.push_back(entry);
    }
    changed(Change::entries);
    return true;
  });
  return submenu;
}

void LoopMenuBar::showItems(const Submenu& submenu, std::vector<Submenu::Item> items) {
  std::vector<Child> children;
  for (Submenu::Item& item : items) {
    auto handle = loopItem(item.title, item.tooltip);
    if (item.enabled && item.onClick) handle->onClick(std::move(item.onClick));
    children.push_back(Child{std::move(item.title), std::move(item.tooltip), item.enabled, std::move(handle)});
  }
  if (children.empty()) children.push_back(Child{submenu.emptyTitle(), {}, false, loopItem(submenu.emptyTitle(), {})});
  onLoop([this, &submenu, children = std::move(children)]() mutable {
    {
      std::lock_guard guard(lock_);
      auto entry = std::find_if(state_.entries.begin(), state_.entries.end(),
                                [&](const Entry& e) { return e.submenu.get() == &submenu; });
      // A submenu of a menu made again (ready) is no longer shown.
      if (entry == state_.entries.end()) return false;
      entry->children = std::move(children);
    }
    changed(Change::entries);
    return true;
  });
}

bool LoopMenuBar::watch(int fd, std::function<bool()> readable) {
  return onLoop([this, fd, readable = std::move(readable)]() mutable {
    if (!addToSet(events_.get(), fd)) {
      console::log(_f("menu: cannot watch a descriptor: {}", std::strerror(errno)));
      return false;
    }
    watched_[fd] = std::move(readable);
    return true;
  });
}

void LoopMenuBar::needAttention(std::string_view summary, std::string_view detail) {
  {
    std::lock_guard guard(lock_);
    if (loopEnded_) return;
    state_.attention = std::string(detail);
    state_.attentionSummary = std::string(summary);
    // Queued rather than waited for: the API's thread may tell it before the
    // loop runs, and just before it quits the agent, which this change must
    // still reach (the loop carries out what is queued before it ends).
    tasks_.push_back([this] { changed(Change::attention); });
  }
  wake();
}

void LoopMenuBar::setAsking(std::optional<std::string> question) {
  {
    std::lock_guard guard(lock_);
    if (loopEnded_) return;
    state_.asking = std::move(question);
    // One change queued at a time, however often the question changes
    // before the loop gets to it: the loop shows the question of then.
    if (askingQueued_) return;
    askingQueued_ = true;
    tasks_.push_back([this] {
      {
        std::lock_guard guard(lock_);
        askingQueued_ = false;
      }
      changed(Change::asking);
    });
  }
  wake();
}

void LoopMenuBar::quit() {
  {
    std::lock_guard guard(lock_);
    // Later calls return here, so the loop is woken for a quit only once. The call does not wait
    // for the loop to end.
    if (quitAsked_) return;
    quitAsked_ = true;
    state_.quitting = true;
  }
  wake();
}

LoopMenuBar::State LoopMenuBar::state() const {
  // The copied entries share their click handles with the live menu.
  std::lock_guard guard(lock_);
  return state_;
}

std::shared_ptr<MenuItem> LoopMenuBar::item(std::string_view title) const {
  std::lock_guard guard(lock_);
  // Titles need not be unique; the earliest entry wins.
  for (const auto& entry : state_.entries) {
    if (!entry.separator && entry.title == title) return entry.item;
  }
  return nullptr;
}

std::shared_ptr<MenuItem> LoopMenuBar::itemAt(std::span<const size_t> position) const {
  std::lock_guard guard(lock_);
  if (position.empty() || position.size() > 2 || position[0] >= state_.entries.size()) return nullptr;
  const Entry& entry = state_.entries[position[0]];
  if (position.size() == 1) return entry.item;
  if (position[1] >= entry.children.size()) return nullptr;
  return entry.children[position[1]].item;
}

}  // namespace zavivede::menubar
