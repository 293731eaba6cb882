#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "http/request_scope.h"

// One issuance step at a time for each request code in this process: two
// steps that both found no key would otherwise each make one, submit the CSR
// of one and keep the file of the other, and the certificate the user paid
// for would have no private key anywhere.
namespace zavivede::issuance {

class StepLock {
 public:
  // Waits until no other step holds the key, then holds it until destroyed.
  // A caller still there waits as long as that takes; one that leaves (or
  // whose request is ended) stops waiting within a fraction of a second, and
  // the error says so.
  static Result<StepLock> take(std::string key, const http::RequestScope& scope);

  StepLock(StepLock&& other) noexcept = default;
  StepLock& operator=(StepLock&&) = delete;
  StepLock(const StepLock&) = delete;
  StepLock& operator=(const StepLock&) = delete;
  ~StepLock();

  struct Entry;

 private:
  StepLock(std::string key, std::shared_ptr<Entry> entry) : key_(std::move(key)), entry_(std::move(entry)) {}

  std::string key_;
  std::shared_ptr<Entry> entry_;  // empty once moved from
};

}  // namespace zavivede::issuance
