#pragma once

#include <functional>
#include <string>

namespace zavivede {

// Runs the body and logs, with the name, any exception it lets out: the root
// of every thread of ours goes through this.
void runGuarded(const std::string& name, const std::function<void()>& body) noexcept;

}  // namespace zavivede
