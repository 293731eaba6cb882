#include "platform/menu_calls.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zavivede::platform {
namespace {

constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
// Group calls name at most this many ids in an error's text.
constexpr size_t kNamedIdsInErrors = 16;

constexpr std::string_view kPropertyNames[] = {"children-display", "type",    "label",
                                               "accessible-desc",  "enabled", "visible"};

// dbusmenu reads "_" as the mark of a keyboard mnemonic; a plain one is "__".
std::string menuLabel(std::string_view label) {
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

MenuCallError invalidId(int32_t id) { return {kInvalidArgs, fmt::format("no menu item with the id {}", id)}; }

MenuCallError tooLarge() {
  return {kLimitsExceeded, fmt::format("the reply would pass {} bytes, the most a menu call is answered with",
                                       kMaxMenuReplyBytes)};
}

// The error of a group call none of whose ids is known, naming the first few.
MenuCallError noKnownId(const UnknownIds& unknown) {
  const auto& ids = unknown.ids();
  size_t named = std::min(ids.size(), kNamedIdsInErrors);
  std::string message =
      fmt::format("no menu item with any of the ids {}", fmt::join(ids.begin(), ids.begin() + named, ", "));
  if (unknown.tooMany()) {
    message += " and many more";
  } else if (ids.size() > named) {
    message += fmt::format(" and {} more", ids.size() - named);
  }
  return {kInvalidArgs, std::move(message)};
}

// An upper bound of the bytes a property takes in a reply: the dict entry's
// alignment, the name, the variant's signature and the value.
size_t wireSize(const MenuProperty& property) {
  size_t value = 8;
  if (auto* text = std::get_if<std::string>(&property.value)) value += text->size();
  return 24 + std::strlen(property.name) + value;
}

// An upper bound of the bytes a node takes in a reply, without children.
size_t nodeSize(const MenuProperties& properties, const PropertyNames& names) {
  size_t size = 32;
  for (const auto& property : properties) {
    if (names.wanted(property.name)) size += wireSize(property);
  }
  return size;
}

MenuProperties onlyAsked(const MenuProperties& properties, const PropertyNames& names) {
  MenuProperties out;
  for (const auto& property : properties) {
    if (names.wanted(property.name)) out.push_back(property);
  }
  return out;
}

}  // namespace

void PropertyNames::ask(std::string_view name) {
  all_ = false;
  auto known = std::find(std::begin(kPropertyNames), std::end(kPropertyNames), name);
  if (known != std::end(kPropertyNames) && !wanted(*known)) names_.push_back(*known);
}

bool PropertyNames::wanted(std::string_view name) const {
  return all_ || std::find(names_.begin(), names_.end(), name) != names_.end();
}

void UnknownIds::add(int32_t id) {
  if (tooMany_ || !seen_.insert(id).second) return;
  if (seen_.size() > kMaxKept) {
    tooMany_ = true;
    seen_.clear();
    return;
  }
  ids_.push_back(id);
}

void MenuCalls::setEntries(std::vector<MenuEntry> entries) {
  entries_ = std::move(entries);
  ++revision_;
}

bool MenuCalls::known(int32_t id) const { return id >= 0 && static_cast<size_t>(id) <= entries_.size(); }

std::optional<MenuProperties> MenuCalls::propertiesOf(int32_t id) const {
  if (id == 0) return MenuProperties{{"children-display", std::string("submenu")}};
  if (!known(id)) return std::nullopt;
  const MenuEntry& entry = entries_[static_cast<size_t>(id) - 1];
  MenuProperties properties;
  if (entry.separator) {
    properties.push_back({"type", std::string("separator")});
  } else {
    properties.push_back({"label", menuLabel(entry.label)});
    if (!entry.description.empty()) properties.push_back({"accessible-desc", entry.description});
  }
  properties.push_back({"enabled", true});
  properties.push_back({"visible", true});
  return properties;
}

MenuAnswer<MenuCalls::Layout> MenuCalls::layout(int32_t parent, int32_t depth, const PropertyNames& names) const {
  auto root = propertiesOf(parent);
  if (!root) return std::unexpected(invalidId(parent));
  // The root's children are the entries, which have none of their own.
  const bool withChildren = parent == 0 && depth != 0;
  size_t size = nodeSize(*root, names);
  for (size_t i = 1; withChildren && i <= entries_.size(); ++i) {
    size += 8 + nodeSize(*propertiesOf(static_cast<int32_t>(i)), names);
  }
  if (size > kMaxMenuReplyBytes) return std::unexpected(tooLarge());

  Layout answer{revision_, Node{parent, onlyAsked(*root, names), {}}};
  for (size_t i = 1; withChildren && i <= entries_.size(); ++i) {
    auto id = static_cast<int32_t>(i);
    answer.root.children.push_back(Node{id, onlyAsked(*propertiesOf(id), names), {}});
  }
  return answer;
}

MenuAnswer<std::vector<MenuCalls::Item>> MenuCalls::groupProperties(IdList asked, const PropertyNames& names) const {
  std::vector<int32_t> ids;
  if (asked.count() == 0) {
    for (size_t i = 1; i <= entries_.size(); ++i) ids.push_back(static_cast<int32_t>(i));
  } else {
    std::vector<bool> taken(entries_.size() + 1);
    for (size_t i = 0; i < asked.count(); ++i) {
      int32_t id = asked[i];
      if (id < 0 || static_cast<size_t>(id) >= taken.size() || taken[static_cast<size_t>(id)]) continue;
      taken[static_cast<size_t>(id)] = true;
      ids.push_back(id);
    }
  }
  std::vector<Item> items;
  size_t size = 16;
  for (int32_t id : ids) {
    MenuProperties properties = *propertiesOf(id);
    size += 8 + nodeSize(properties, names);
    items.push_back(Item{id, onlyAsked(properties, names)});
  }
  if (size > kMaxMenuReplyBytes) return std::unexpected(tooLarge());
  return items;
}

MenuAnswer<std::variant<std::string, bool>> MenuCalls::property(int32_t id, std::string_view name) const {
  auto properties = propertiesOf(id);
  if (!properties) return std::unexpected(invalidId(id));
  for (const auto& property : *properties) {
    if (std::string_view(property.name) == name) return property.value;
  }
  return std::unexpected(MenuCallError{kInvalidArgs, fmt::format("menu item {} has no property {}", id, name)});
}

MenuAnswer<std::optional<size_t>> MenuCalls::event(int32_t id, std::string_view eventId) const {
  if (!propertiesOf(id)) return std::unexpected(invalidId(id));
  if (eventId == "clicked" && id > 0) return std::optional<size_t>(static_cast<size_t>(id) - 1);
  return std::optional<size_t>();
}

MenuAnswer<bool> MenuCalls::aboutToShow(int32_t id) const {
  if (!propertiesOf(id)) return std::unexpected(invalidId(id));
  return false;
}

MenuAnswer<MenuCalls::GroupAnswer> MenuCalls::aboutToShowGroup(IdList ids) const {
  UnknownIds unknown;
  bool anyKnown = false;
  for (size_t i = 0; i < ids.count(); ++i) {
    if (known(ids[i])) {
      anyKnown = true;
    } else {
      unknown.add(ids[i]);
    }
  }
  // A group of ids none of which is ours is an error of the caller's, as
  // the menu interface says; one known id makes it a group to answer.
  if (!anyKnown && !unknown.empty()) return std::unexpected(noKnownId(unknown));
  if (unknown.tooMany()) return std::unexpected(tooLarge());
  return GroupAnswer{unknown.ids(), {}};
}

void MenuCalls::EventGroup::add(int32_t id, std::string_view eventId) {
  if (!menu_.known(id)) {
    unknown_.add(id);
    return;
  }
  anyKnown_ = true;
  if (eventId == "clicked" && !taken_[static_cast<size_t>(id)]) {
    taken_[static_cast<size_t>(id)] = true;
    if (id > 0) clicked_.push_back(static_cast<size_t>(id) - 1);
  }
}

MenuAnswer<MenuCalls::GroupAnswer> MenuCalls::EventGroup::finish() const {
  if (!anyKnown_ && !unknown_.empty()) return std::unexpected(noKnownId(unknown_));
  // Refused whole: nothing of a group that is not answered is done.
  if (unknown_.tooMany()) return std::unexpected(tooLarge());
  return GroupAnswer{unknown_.ids(), clicked_};
}

}  // namespace zavivede::platform
