#include "menubar/loop_menu_bar.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>

#include "base/threads.h"

namespace zavivede::menubar {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

LoopMenuBar::~LoopMenuBar() = default;

void LoopMenuBar::clickOnTerminationSignals(std::string title) {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalItem_ = std::move(title);
}

void LoopMenuBar::run(std::function<void()> onReady, std::function<void()> onExit) {
  {
    std::lock_guard guard(lock_);
    loopThread_ = std::this_thread::get_id();
    onReady_ = std::move(onReady);
  }
  // The waiter lives as long as the process; it only ever touches this object
  // while the loop runs.
  if (signalItem_) startThread("menu: signals", [this] { waitForSignals(); });

  ready();
  loop();
  if (onExit) onExit();
}

void LoopMenuBar::loop() {
  for (;;) {
    {
      std::unique_lock guard(lock_);
      queued_.wait(guard, [this] { return quitAsked_ || !tasks_.empty(); });
    }
    if (!runQueued()) return;
  }
}

bool LoopMenuBar::runQueued() {
  std::unique_lock guard(lock_);
  while (!tasks_.empty()) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    guard.unlock();
    task();
    guard.lock();
  }
  if (!quitAsked_) return true;
  // Decided under the same lock that queues changes: none can slip in after.
  loopEnded_ = true;
  return false;
}

void LoopMenuBar::ready() {
  onLoop([this] {
    {
      std::lock_guard guard(lock_);
      state_.statusItem = true;
      state_.entries.clear();
    }
    changed(Change::statusItem);
  });
  std::function<void()> callback;
  {
    std::lock_guard guard(lock_);
    callback = onReady_;
  }
  if (callback) startThread("menu: ready", std::move(callback));
}

void LoopMenuBar::onLoop(std::function<void()> change) {
  std::unique_lock guard(lock_);
  if (loopEnded_) return;
  if (!loopThread_ || *loopThread_ == std::this_thread::get_id()) {
    guard.unlock();
    change();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  tasks_.push_back([change = std::move(change), done] {
    change();
    done->set_value();
  });
  queued_.notify_all();
  guard.unlock();
  wake();
  finished.wait();
}

void LoopMenuBar::setIcon(std::span<const uint8_t> image) {
  std::vector<uint8_t> bytes(image.begin(), image.end());
  onLoop([this, bytes = std::move(bytes)]() mutable {
    {
      std::lock_guard guard(lock_);
      state_.icon = std::move(bytes);
      state_.templateIcon = true;
    }
    changed(Change::icon);
  });
}

void LoopMenuBar::setTooltip(std::string_view tooltip) {
  onLoop([this, text = std::string(tooltip)] {
    {
      std::lock_guard guard(lock_);
      state_.tooltip = text;
    }
    changed(Change::tooltip);
  });
}

std::shared_ptr<MenuItem> LoopMenuBar::addItem(std::string_view title, std::string_view tooltip) {
  auto item = std::make_shared<MenuItem>(std::string(title), std::string(tooltip));
  onLoop([this, item] {
    {
      std::lock_guard guard(lock_);
      state_.entries.push_back(Entry{false, item->title(), item->tooltip(), item});
    }
    changed(Change::entries);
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
  });
}

void LoopMenuBar::quit() {
  {
    std::lock_guard guard(lock_);
    if (quitAsked_) return;
    quitAsked_ = true;
    state_.quitting = true;
    queued_.notify_all();
  }
  wake();
}

LoopMenuBar::State LoopMenuBar::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::shared_ptr<MenuItem> LoopMenuBar::item(std::string_view title) const {
  std::lock_guard guard(lock_);
  for (const auto& entry : state_.entries) {
    if (!entry.separator && entry.title == title) return entry.item;
  }
  return nullptr;
}

std::shared_ptr<MenuItem> LoopMenuBar::entryItem(size_t position) const {
  std::lock_guard guard(lock_);
  if (position >= state_.entries.size()) return nullptr;
  return state_.entries[position].item;
}

void LoopMenuBar::waitForSignals() {
  using namespace std::chrono_literals;
  sigset_t set = terminationSignals();
  for (;;) {
    int received = 0;
    if (sigwait(&set, &received) != 0) continue;
    // Held until the item's waiter takes it, so an early Ctrl-C is not lost.
    for (;;) {
      {
        std::lock_guard guard(lock_);
        if (loopEnded_ || quitAsked_) break;
      }
      auto target = item(*signalItem_);
      if (target && target->click()) break;
      std::this_thread::sleep_for(10ms);
    }
  }
}

}  // namespace zavivede::menubar
