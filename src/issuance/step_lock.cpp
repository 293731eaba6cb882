#include "issuance/step_lock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace zavivede::issuance {

// Guarded by the registry's lock.
struct StepLock::Entry {
  bool held = false;
  size_t users = 0;  // holding or waiting
  std::condition_variable freed;
};

namespace {

// How often a waiting step looks whether its caller is still there.
constexpr std::chrono::milliseconds kLookAgain{200};

// The request codes with a step under way, so that the table only ever holds
// what is in use.
struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<StepLock::Entry>> entries;

  // One user fewer of the key's entry; the last one takes it out of the table.
  void leave(const std::string& key, StepLock::Entry& entry) {
    if (--entry.users == 0) entries.erase(key);
  }
};

Registry& registry() {
  static Registry shared;
  return shared;
}

}  // namespace

Result<StepLock> StepLock::take(std::string key, const http::RequestScope& scope) {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  auto& slot = r.entries[key];
  if (!slot) slot = std::make_shared<Entry>();
  std::shared_ptr<Entry> entry = slot;
  ++entry->users;
  while (entry->held) {
    if (entry->freed.wait_for(guard, kLookAgain, [&] { return !entry->held; })) break;
    // Asked without the table's lock: other codes' steps need not wait on it.
    guard.unlock();
    bool gone = scope.cancelled();
    guard.lock();
    if (gone && entry->held) {
      r.leave(key, *entry);
      return fail(ErrorKind::cancelled, "the caller left while another step of the same request ran");
    }
  }
  entry->held = true;
  return StepLock(std::move(key), std::move(entry));
}

StepLock::~StepLock() {
  if (!entry_) return;
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  entry_->held = false;
  entry_->freed.notify_one();
  r.leave(key_, *entry_);
}

}  // namespace zavivede::issuance
