#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavivede {

// The process environment as an ordered list of entries, each split at its
// first "=". When a name occurs more than once only its first entry is kept,
// so a later duplicate can never shadow what the agent reads elsewhere.
class Environment {
 public:
  struct Entry {
    std::string name;
    std::string value;
  };

  Environment() = default;
  // Entries written "NAME=value", in order.
  explicit Environment(const std::vector<std::string>& entries);

  // The environment of this process as it is now.
  static Environment process();

  const std::vector<Entry>& entries() const { return entries_; }
  std::optional<std::string_view> find(std::string_view name) const;

 private:
  void add(std::string_view entry);
  std::vector<Entry> entries_;
};

}  // namespace zavivede
