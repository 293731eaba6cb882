#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The headers of a request or a reply as the kit keeps them: every one in the
// order it came, repeats included, so that a test sees a header sent twice.
namespace zavivede::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of the header, its name compared without regard to case.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name);
// How many times the header came.
size_t countHeader(const HeaderList& headers, std::string_view name);

}  // namespace zavivede::testing
