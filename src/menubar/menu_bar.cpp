#include "menubar/menu_bar.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/console.h"
#include "base/text.h"
#include "base/translation.h"

namespace zavivede::menubar {
namespace {

// The text cut to kMaxTextBytes at a character, with "…" for what is left
// out.
std::string shownText(std::string text) {
  if (text.size() <= Submenu::kMaxTextBytes) return text;
  constexpr std::string_view kEllipsis = "\u2026";
  size_t end = 0;
  while (end < text.size()) {
    size_t length = std::max<size_t>(utf8SequenceLength(text, end), 1);
    if (end + length > Submenu::kMaxTextBytes - kEllipsis.size()) break;
    end += length;
  }
  text.resize(end);
  text += kEllipsis;
  return text;
}

}  // namespace

void Submenu::setItems(std::vector<Item> items) {
  if (items.size() > kMaxItems) {
    console::log(_f("menu: the submenu {} shows the first {} of its {} items", printable(title_), kMaxItems,
                    items.size()));
    items.resize(kMaxItems);
  }
  for (Item& item : items) {
    item.title = shownText(std::move(item.title));
    item.tooltip = shownText(std::move(item.tooltip));
  }
  if (show_) show_(*this, std::move(items));
}

void MenuItem::onClick(Action action) {
  std::lock_guard guard(lock_);
  action_ = std::move(action);
}

bool MenuItem::click() {
  Action action;
  {
    std::lock_guard guard(lock_);
    action = action_;
  }
  if (!action) return false;
  return dispatch_ ? dispatch_(action) : action();
}

}  // namespace zavivede::menubar
