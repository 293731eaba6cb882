#pragma once

#include <string>

#include "runtime/context.h"

// `zavivede --check`: what a user or a help desk needs to know when a page
// says the agent is not there. It only looks: nothing is terminated, written
// or registered, and no listener is opened.
namespace zavivede {

struct CheckReport {
  std::string text;  // lines for standard output
  bool couldServe;   // the port is free, or a copy of this agent holds it
};

CheckReport checkAgent(const Context& context);

}  // namespace zavivede
