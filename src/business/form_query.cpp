#include "business/form_query.h"

#include <algorithm>

namespace zavivede::business {

std::string encodeQuery(FormPairs pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += formEncode(name);
    out.push_back('=');
    out += formEncode(value);
  }
  return out;
}

}  // namespace zavivede::business
