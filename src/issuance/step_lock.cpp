#include "issuance/step_lock.h"

#include <mutex>
#include <unordered_map>

namespace zavivede::issuance {

struct StepLock::Entry {
  std::mutex step;
  size_t users = 0;  // holding or waiting; guarded by the registry's lock
};

namespace {

// The request codes with a step under way, so that the table only ever holds
// what is in use.
struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<StepLock::Entry>> entries;
};

Registry& registry() {
  static Registry shared;
  return shared;
}

}  // namespace

StepLock::StepLock(std::string key) : key_(std::move(key)) {
  Registry& r = registry();
  {
    std::lock_guard guard(r.lock);
    auto& slot = r.entries[key_];
    if (!slot) slot = std::make_shared<Entry>();
    entry_ = slot;
    ++entry_->users;
  }
  entry_->step.lock();
}

StepLock::~StepLock() {
  entry_->step.unlock();
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (--entry_->users == 0) r.entries.erase(key_);
}

}  // namespace zavivede::issuance
