#pragma once

#include <functional>
#include <string>

namespace zavivede {

// Runs the body on a detached thread of its own. No exception leaves it: one
// the body lets out is logged with the thread's name, and the thread ends
// there. False, with a logged line, when no thread could be started.
bool startThread(std::string name, std::function<void()> body);

// Runs the body and logs, with the name, any exception it lets out: the root
// of every thread of ours goes through this.
void runGuarded(const std::string& name, const std::function<void()>& body) noexcept;

}  // namespace zavivede
