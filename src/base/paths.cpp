#include "base/paths.h"

#include "base/text.h"

namespace zavivede {

std::vector<std::string> cleanPathElements(const std::vector<std::string>& elements, PathStart start,
                                           TrailingSlash trailing) {
  std::vector<std::string> kept;
  for (const std::string& element : elements) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (start == PathStart::Relative) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  if (trailing == TrailingSlash::Keep && !elements.empty()) {
    const std::string& last = elements.back();
    bool namesFolder = last.empty() || last == "." || last == "..";
    // "a/.." is where it is used: "." already, with nothing to end in "/".
    if (namesFolder && (start == PathStart::Root || !kept.empty())) kept.emplace_back();
  }
  return kept;
}

std::string cleanPath(std::string_view path, TrailingSlash trailing) {
  PathStart start = path.starts_with('/') ? PathStart::Root : PathStart::Relative;
  std::vector<std::string> elements;
  for (std::string_view piece : split(path, '/')) elements.emplace_back(piece);
  std::vector<std::string> cleaned = cleanPathElements(elements, start, trailing);
  std::string out;
  for (const std::string& element : cleaned) {
    if (start == PathStart::Root || !out.empty()) out.push_back('/');
    out += element;
  }
  if (out.empty()) return start == PathStart::Root ? "/" : ".";
  return out;
}

}  // namespace zavivede
