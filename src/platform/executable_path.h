#pragma once

#include <string>

#include "base/error.h"

namespace zavivede::platform {

// The absolute path of the running executable. When the file has been
// replaced since the process started (a package upgrade), the path it was
// started from, where the new file now is.
Result<std::string> executablePath();

}  // namespace zavivede::platform
