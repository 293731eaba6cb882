#include "browser/runner_kit.h"

namespace zavivede::testing::browser {

PageReport visitWebKit(const std::string&, const SiteLog&, const VisitOptions&) {
  return {.problem = "the WebKit runner is not written yet"};
}

}  // namespace zavivede::testing::browser
