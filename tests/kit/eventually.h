#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace zavivede::testing {

// Waits until the condition holds, looking again every few milliseconds;
// false on time-out. For what only shows in files or other processes.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

// Threads of this process now.
inline size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace zavivede::testing
