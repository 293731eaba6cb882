#pragma once

#include <string>

namespace zavivede::issuance {

// The reason of OpenSSL's latest failure (its root cause) on this thread, e.g.
// "bad decrypt", and the thread's error queue emptied so that no stale entry
// is blamed for a later failure. `fallback` when the queue was empty.
std::string takeOpensslError(const char* fallback = "unknown OpenSSL error");

}  // namespace zavivede::issuance
