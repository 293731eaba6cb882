#include "platform/menu_calls.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <tuple>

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

namespace {

// What makes an entry the same entry after a change: an entry whose kind,
// texts or state changed is another one to the panel. A separator shows no
// text.
using EntryKey = std::tuple<bool, std::string_view, std::string_view, bool, bool>;

EntryKey keyOf(const MenuEntry& entry, bool submenu) {
  if (entry.separator) return {true, {}, {}, entry.enabled, submenu};
  return {false, entry.label, entry.description, entry.enabled, submenu};
}

}  // namespace

std::vector<int32_t> MenuCalls::setEntries(std::vector<MenuEntry> entries) {
  std::vector<int32_t> changed;
  std::vector<Shown> children = match(std::move(entries), &root_.children, changed);
  auto ids = [](const std::vector<Shown>& list) {
    std::vector<int32_t> out;
    for (const Shown& shown : list) out.push_back(shown.id);
    return out;
  };
  if (ids(children) != ids(root_.children)) changed.insert(changed.begin(), 0);
  root_.children = std::move(children);
  positions_.clear();
  MenuPosition at;
  index(root_.children, at);
  if (!changed.empty()) ++revision_;
  return changed;
}

std::vector<MenuCalls::Shown> MenuCalls::match(std::vector<MenuEntry> entries, const std::vector<Shown>* old,
                                               std::vector<int32_t>& changed) {
  // The old entries not matched yet, by what they are, in their order: of
  // two alike, the first new one takes the first old one.
  std::map<EntryKey, std::deque<const Shown*>> unmatched;
  if (old) {
    for (const Shown& shown : *old) unmatched[keyOf(shown.entry, !shown.children.empty())].push_back(&shown);
  }
  std::vector<Shown> out;
  out.reserve(entries.size());
  for (MenuEntry& entry : entries) {
    std::vector<MenuEntry> children = std::move(entry.children);
    entry.children.clear();
    const Shown* same = nullptr;
    auto found = unmatched.find(keyOf(entry, !children.empty()));
    if (found != unmatched.end() && !found->second.empty()) {
      same = found->second.front();
      found->second.pop_front();
    }
    Shown shown{same ? same->id : newId(), std::move(entry), {}};
    shown.children = match(std::move(children), same ? &same->children : nullptr, changed);
    if (same) {
      bool alike = shown.children.size() == same->children.size() &&
                   std::equal(shown.children.begin(), shown.children.end(), same->children.begin(),
                              [](const Shown& a, const Shown& b) { return a.id == b.id; });
      if (!alike) changed.push_back(shown.id);
    }
    out.push_back(std::move(shown));
  }
  return out;
}

int32_t MenuCalls::newId() {
  // At one new entry a second the ids last 68 years; should they run out,
  // they start again past those still in the menu.
  do {
    lastId_ = lastId_ == INT32_MAX ? 1 : lastId_ + 1;
  } while (positions_.contains(lastId_));
  return lastId_;
}

void MenuCalls::index(const std::vector<Shown>& children, MenuPosition& at) {
  for (size_t i = 0; i < children.size(); ++i) {
    at.push_back(i);
    positions_[children[i].id] = at;
    index(children[i].children, at);
    at.pop_back();
  }
}

const MenuCalls::Shown* MenuCalls::find(int32_t id) const {
  if (id == 0) return &root_;
  auto found = positions_.find(id);
  if (found == positions_.end()) return nullptr;
  const Shown* shown = &root_;
  for (size_t i : found->second) shown = &shown->children[i];
  return shown;
}

bool MenuCalls::known(int32_t id) const { return id == 0 || positions_.contains(id); }

std::optional<MenuPosition> MenuCalls::position(int32_t id) const {
  auto found = positions_.find(id);
  if (found == positions_.end()) return std::nullopt;
  return found->second;
}

MenuProperties MenuCalls::propertiesOf(const Shown& shown) const {
  if (&shown == &root_) return MenuProperties{{"children-display", std::string("submenu")}};
  const MenuEntry& entry = shown.entry;
  MenuProperties properties;
  if (entry.separator) {
    properties.push_back({"type", std::string("separator")});
  } else {
    if (!shown.children.empty()) properties.push_back({"children-display", std::string("submenu")});
    properties.push_back({"label", menuLabel(entry.label)});
    if (!entry.description.empty()) properties.push_back({"accessible-desc", entry.description});
  }
  properties.push_back({"enabled", entry.enabled});
  properties.push_back({"visible", true});
  return properties;
}

std::optional<MenuProperties> MenuCalls::propertiesOf(int32_t id) const {
  const Shown* shown = find(id);
  if (!shown) return std::nullopt;
  return propertiesOf(*shown);
}

// Depth 0 is the node alone; a negative one, every level below it.
size_t MenuCalls::layoutSize(const Shown& shown, int32_t depth, const PropertyNames& names) const {
  size_t size = nodeSize(propertiesOf(shown), names);
  if (depth == 0) return size;
  for (const Shown& child : shown.children) size += 8 + layoutSize(child, depth < 0 ? depth : depth - 1, names);
  return size;
}

MenuCalls::Node MenuCalls::layoutOf(const Shown& shown, int32_t depth, const PropertyNames& names) const {
  Node node{shown.id, onlyAsked(propertiesOf(shown), names), {}};
  if (depth == 0) return node;
  for (const Shown& child : shown.children) {
    node.children.push_back(layoutOf(child, depth < 0 ? depth : depth - 1, names));
  }
  return node;
}

MenuAnswer<MenuCalls::Layout> MenuCalls::layout(int32_t parent, int32_t depth, const PropertyNames& names) const {
  const Shown* shown = find(parent);
  if (!shown) return std::unexpected(invalidId(parent));
  // Measured before it is built: no caller makes the agent build a reply it
  // will not send.
  if (layoutSize(*shown, depth, names) > kMaxMenuReplyBytes) return std::unexpected(tooLarge());
  return Layout{revision_, layoutOf(*shown, depth, names)};
}

MenuAnswer<std::vector<MenuCalls::Item>> MenuCalls::groupProperties(IdList asked, const PropertyNames& names) const {
  std::vector<const Shown*> shown;
  if (asked.count() == 0) {
    // Every entry, in the menu's order, the children after their parent.
    std::vector<const Shown*> next{&root_};
    while (!next.empty()) {
      const Shown* parent = next.back();
      next.pop_back();
      for (auto child = parent->children.rbegin(); child != parent->children.rend(); ++child) next.push_back(&*child);
      if (parent != &root_) shown.push_back(parent);
    }
  } else {
    std::unordered_set<int32_t> taken;
    for (size_t i = 0; i < asked.count(); ++i) {
      const Shown* entry = find(asked[i]);
      if (entry && taken.insert(entry->id).second) shown.push_back(entry);
    }
  }
  std::vector<Item> items;
  size_t size = 16;
  for (const Shown* entry : shown) {
    MenuProperties properties = propertiesOf(*entry);
    size += 8 + nodeSize(properties, names);
    if (size > kMaxMenuReplyBytes) return std::unexpected(tooLarge());
    items.push_back(Item{entry->id, onlyAsked(properties, names)});
  }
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

bool MenuCalls::clicks(const Shown& shown, std::string_view eventId) const {
  return eventId == "clicked" && &shown != &root_ && !shown.entry.separator && shown.entry.enabled &&
         shown.children.empty();
}

MenuAnswer<bool> MenuCalls::event(int32_t id, std::string_view eventId) const {
  const Shown* shown = find(id);
  if (!shown) return std::unexpected(invalidId(id));
  return clicks(*shown, eventId);
}

MenuAnswer<bool> MenuCalls::aboutToShow(int32_t id) const {
  if (!known(id)) return std::unexpected(invalidId(id));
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
  const Shown* shown = menu_.find(id);
  if (!shown) {
    unknown_.add(id);
    return;
  }
  anyKnown_ = true;
  if (menu_.clicks(*shown, eventId) && taken_.insert(id).second) clicked_.push_back(id);
}

MenuAnswer<MenuCalls::GroupAnswer> MenuCalls::EventGroup::finish() const {
  if (!anyKnown_ && !unknown_.empty()) return std::unexpected(noKnownId(unknown_));
  // Refused whole: nothing of a group that is not answered is done.
  if (unknown_.tooMany()) return std::unexpected(tooLarge());
  return GroupAnswer{unknown_.ids(), clicked_};
}

}  // namespace zavivede::platform
