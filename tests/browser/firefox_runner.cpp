#include "browser/runner_kit.h"

namespace zavivede::testing::browser {

PageReport visitFirefox(const std::string&, const SiteLog&, const VisitOptions&) {
  return {.problem = "the Firefox runner is not written yet"};
}

}  // namespace zavivede::testing::browser
