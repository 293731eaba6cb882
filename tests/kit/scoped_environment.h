#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// A variable of this test process's environment set while the owner lives,
// then given back its former value: for what a library reads from the
// environment (SoftHSM2's configuration), and for the helpers a test starts,
// which inherit it.
namespace zavivede::testing {

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (before_) {
      ::setenv(name_, before_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

}  // namespace zavivede::testing
