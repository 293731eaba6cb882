#pragma once

#include <memory>
#include <string>

// One issuance step at a time for each request code in this process: two
// steps that both found no key would otherwise each make one, submit the CSR
// of one and keep the file of the other, and the certificate the user paid
// for would have no private key anywhere.
namespace zavivede::issuance {

class StepLock {
 public:
  // Waits until no other step holds the key, then holds it until destroyed.
  explicit StepLock(std::string key);
  ~StepLock();
  StepLock(const StepLock&) = delete;
  StepLock& operator=(const StepLock&) = delete;

  struct Entry;

 private:
  std::string key_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace zavivede::issuance
