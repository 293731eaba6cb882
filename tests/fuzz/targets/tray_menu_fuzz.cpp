// What any local process can ask of the tray's menu over the session bus
// (com.canonical.dbusmenu): layouts of any parent, depth and property list,
// group reads, single properties, events and event groups with any ids and
// names, the menus about to show. The calls go to the same functions the
// bus glue hands them to, with the agent's own menu and a submenu whose
// lines the input replaces now and then, as its owner does: entries that
// stay keep their ids, no id is given to another entry, and every call
// answers the menu of the moment. A click goes to the target, which only
// counts it, so nothing is opened and nothing quits. And any text the item
// shows, made fit for the bus.
//
// fuzz-dictionary: tray
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz_target.h"
#include "platform/menu_calls.h"
#include "platform/session_bus.h"

namespace tray_fuzz {

using namespace zavivede;
using namespace zavivede::platform;

[[noreturn]] void fault() { __builtin_trap(); }

// The agent's menu (src/menubar/menu.cpp), then a submenu of sites.
const std::vector<MenuEntry> kMenu = {{false, "Sair", "Fechar plugin"}, {false, "Sobre", "Sobre"}, {true, "", ""}};
const std::vector<MenuEntry> kFirstSites = {{false, "https://a.test", "Esquecer"}, {false, "b_test", ""}};
constexpr std::string_view kPropertyNames[] = {"children-display", "type",    "label",
                                               "accessible-desc",  "enabled", "visible"};
// The lines the input picks from, so that a replacement often keeps some.
constexpr std::string_view kLabels[] = {"https://a.test", "b_test", "https://c.test:8443", "Nenhum site"};

std::vector<MenuEntry> menuWith(std::vector<MenuEntry> sites) {
  std::vector<MenuEntry> menu = kMenu;
  menu.push_back({false, "Sites", "Sites permitidos", true, std::move(sites)});
  return menu;
}

// The input read as the arguments of one call after the other.
class Arguments {
 public:
  explicit Arguments(std::string_view input) : rest_(input) {}
  bool empty() const { return rest_.empty(); }

  uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Mostly the ids near the menu's, now and then any at all.
  int32_t id() {
    uint8_t b = byte();
    if (b < 0xf0) return static_cast<int32_t>(b % 24) - 2;
    uint32_t raw = 0;
    for (int i = 0; i < 4; ++i) raw = raw << 8 | byte();
    return static_cast<int32_t>(raw);
  }
  std::string text() {
    // The length byte is taken first: as two arguments of one call, the
    // order would be the compiler's, and g++ reads the size before the byte.
    size_t wanted = byte();
    size_t length = std::min(wanted, rest_.size());
    std::string out(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return out;
  }
  // The names of the properties an entry has, and others.
  std::string propertyName() {
    uint8_t b = byte();
    if (b % 8 < 6) return std::string(kPropertyNames[b % 8]);
    return b % 8 == 6 ? std::string() : text();
  }
  std::vector<int32_t> ids() {
    std::vector<int32_t> out(byte() % 64);
    for (int32_t& id : out) id = this->id();
    return out;
  }
  // The list as the bus hands it over, names kept alive by `store`.
  PropertyNames names(std::vector<std::string>& store) {
    PropertyNames names;
    store.clear();
    for (size_t n = byte() % 8; n > 0; --n) store.push_back(propertyName());
    for (const std::string& name : store) names.ask(name);
    return names;
  }
  // New lines for the submenu: mostly known ones, some changed, some new.
  std::vector<MenuEntry> sites() {
    std::vector<MenuEntry> out(byte() % 6);
    for (MenuEntry& entry : out) {
      uint8_t b = byte();
      entry.label = b % 8 < 4 ? std::string(kLabels[b % 8]) : text();
      entry.description = b & 0x10 ? "Esquecer" : "";
      entry.enabled = !(b & 0x20);
      entry.separator = (b & 0xc0) == 0xc0;
    }
    return out;
  }

 private:
  std::string_view rest_;
};

std::string textOf(const std::variant<std::string, bool>& value) {
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  return std::get<bool>(value) ? "true" : "false";
}

// The menu as the whole layout tells it, the model the other calls are
// checked against.
struct Seen {
  int32_t parent = 0;
  std::map<std::string, std::string> properties;
  std::vector<int32_t> children;
  MenuPosition position;
  bool clickable() const {
    auto said = [&](const char* name) {
      auto found = properties.find(name);
      return found == properties.end() ? std::string() : found->second;
    };
    return said("type") != "separator" && said("enabled") == "true" && said("children-display").empty();
  }
};
using Model = std::map<int32_t, Seen>;

void learn(const MenuCalls::Node& node, int32_t parent, MenuPosition& at, Model& model) {
  if (model.contains(node.id)) fault();  // an id twice
  Seen& seen = model[node.id];
  seen.parent = parent;
  seen.position = at;
  for (const auto& property : node.properties) {
    if (!seen.properties.emplace(property.name, textOf(property.value)).second) fault();
  }
  for (size_t i = 0; i < node.children.size(); ++i) {
    seen.children.push_back(node.children[i].id);
    at.push_back(i);
    learn(node.children[i], node.id, at, model);
    at.pop_back();
  }
}

Model modelOf(const MenuCalls& menu) {
  auto whole = menu.layout(0, -1, PropertyNames());
  if (!whole || whole->root.id != 0) fault();  // the menu is far under the bound
  Model model;
  MenuPosition at;
  learn(whole->root, -1, at, model);
  for (const auto& [id, seen] : model) {
    if (id != 0 && menu.position(id) != seen.position) fault();
  }
  return model;
}

// What a caller was given of an entry is what it asked for, each once.
void checkProperties(const MenuProperties& properties, const PropertyNames& names) {
  std::set<std::string_view> seen;
  for (const auto& property : properties) {
    if (!names.wanted(property.name) || !seen.insert(property.name).second) fault();
  }
}

// A layout of a node is the model's below it, as deep as asked.
void checkLayout(const MenuCalls::Node& node, int32_t depth, const PropertyNames& names, const Model& model) {
  auto found = model.find(node.id);
  if (found == model.end()) fault();
  const Seen& seen = found->second;
  checkProperties(node.properties, names);
  size_t children = depth == 0 ? 0 : seen.children.size();
  if (node.children.size() != children) fault();
  for (size_t i = 0; i < node.children.size(); ++i) {
    if (node.children[i].id != seen.children[i]) fault();
    checkLayout(node.children[i], depth < 0 ? depth : depth - 1, names, model);
  }
}

// An entry kept its id only if it is the same entry under the same parent;
// a new one has an id never seen; of the entries alike under a parent that
// stays, as many as both menus have keep theirs; and the parents whose
// lines changed are said, each once.
void checkReplaced(const Model& before, const Model& after, const std::vector<int32_t>& changed,
                   std::set<int32_t>& everSeen) {
  for (const auto& [id, seen] : after) {
    auto old = before.find(id);
    if (old == before.end()) {
      if (everSeen.contains(id)) fault();
      continue;
    }
    if (old->second.parent != seen.parent || old->second.properties != seen.properties) fault();
  }
  std::set<int32_t> said(changed.begin(), changed.end());
  if (said.size() != changed.size()) fault();
  for (const auto& [id, seen] : after) {
    auto old = before.find(id);
    bool differs = old != before.end() && old->second.children != seen.children;
    if (differs != said.contains(id)) fault();
    if (old == before.end()) continue;
    std::map<std::map<std::string, std::string>, int> wasThere, isThere, kept;
    for (int32_t child : old->second.children) ++wasThere[before.at(child).properties];
    for (int32_t child : seen.children) {
      ++isThere[after.at(child).properties];
      if (before.contains(child)) ++kept[after.at(child).properties];
    }
    for (const auto& [properties, count] : isThere) {
      if (kept[properties] != std::min(count, wasThere[properties])) fault();
    }
  }
  for (int32_t id : changed) {
    if (!after.contains(id)) fault();
  }
  for (const auto& [id, seen] : after) everSeen.insert(id);
}

bool known(const Model& model, int32_t id) { return model.contains(id); }

void checkUnknown(const std::vector<int32_t>& ids, const Model& model) {
  std::set<int32_t> seen;
  for (int32_t id : ids) {
    if (known(model, id) || !seen.insert(id).second) fault();
  }
}

void checkClicks(const std::vector<int32_t>& clicked, const Model& model) {
  std::set<int32_t> seen;
  for (int32_t id : clicked) {
    if (!known(model, id) || id == 0 || !model.at(id).clickable() || !seen.insert(id).second) fault();
  }
}

IdList listOf(const std::vector<int32_t>& ids) { return IdList{ids.data(), ids.size() * sizeof(int32_t)}; }

}  // namespace tray_fuzz

ZV_FUZZ_TARGET(tray_menu) {
  using namespace tray_fuzz;
  MenuCalls menu;
  menu.setEntries(menuWith(kFirstSites));
  Model model = modelOf(menu);
  std::set<int32_t> everSeen;
  for (const auto& [id, seen] : model) everSeen.insert(id);
  Arguments in(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> store;
  size_t clicks = 0;
  // A few dozen calls at most: the menu keeps no state between them but its
  // entries, and a longer input only repeats what the first calls reach.
  for (int calls = 0; calls < 64 && !in.empty(); ++calls) {
    switch (in.byte() % 9) {
      case 0: {  // GetLayout
        int32_t parent = in.id();
        int32_t depth = in.id();
        PropertyNames names = in.names(store);
        auto layout = menu.layout(parent, depth, names);
        if (static_cast<bool>(layout) != known(model, parent)) fault();
        if (!layout) break;
        if (layout->revision != menu.revision() || layout->root.id != parent) fault();
        checkLayout(layout->root, depth, names, model);
        break;
      }
      case 1: {  // GetGroupProperties
        std::vector<int32_t> ids = in.ids();
        PropertyNames names = in.names(store);
        auto items = menu.groupProperties(listOf(ids), names);
        if (!items) fault();  // the agent's menu is far under the bound
        std::set<int32_t> answered;
        for (const auto& item : *items) {
          if (!known(model, item.id) || !answered.insert(item.id).second) fault();
          if (!ids.empty() && std::find(ids.begin(), ids.end(), item.id) == ids.end()) fault();
          checkProperties(item.properties, names);
        }
        // No ids: every entry but the root.
        if (ids.empty() && items->size() + 1 != model.size()) fault();
        break;
      }
      case 2: {  // GetProperty
        int32_t id = in.id();
        std::string name = in.propertyName();
        auto value = menu.property(id, name);
        if (value && (!known(model, id) || model.at(id).properties.at(name) != textOf(*value))) fault();
        break;
      }
      case 3: {  // Event
        int32_t id = in.id();
        std::string eventId = in.byte() % 2 ? "clicked" : in.text();
        auto clicked = menu.event(id, eventId);
        if (static_cast<bool>(clicked) != known(model, id)) fault();
        if (clicked && *clicked != (eventId == "clicked" && id != 0 && model.at(id).clickable())) fault();
        if (clicked && *clicked) ++clicks;
        break;
      }
      case 4: {  // EventGroup
        MenuCalls::EventGroup group(menu);
        bool anyKnown = false;
        size_t events = in.byte() % 32;
        for (size_t i = 0; i < events; ++i) {
          int32_t id = in.id();
          anyKnown = anyKnown || known(model, id);
          group.add(id, in.byte() % 2 ? "clicked" : in.text());
        }
        auto answer = group.finish();
        if (static_cast<bool>(answer) != (anyKnown || events == 0)) fault();
        if (!answer) break;
        checkUnknown(answer->idErrors, model);
        checkClicks(answer->clicked, model);
        clicks += answer->clicked.size();
        break;
      }
      case 5: {  // AboutToShow
        int32_t id = in.id();
        auto needUpdate = menu.aboutToShow(id);
        if (static_cast<bool>(needUpdate) != known(model, id) || (needUpdate && *needUpdate)) fault();
        break;
      }
      case 6: {  // AboutToShowGroup
        std::vector<int32_t> ids = in.ids();
        auto answer = menu.aboutToShowGroup(listOf(ids));
        bool anyKnown = std::any_of(ids.begin(), ids.end(), [&](int32_t id) { return known(model, id); });
        if (static_cast<bool>(answer) != (anyKnown || ids.empty())) fault();
        if (!answer) break;
        checkUnknown(answer->idErrors, model);
        if (!answer->clicked.empty()) fault();
        break;
      }
      case 7: {  // a text the item shows (the reason it asks for attention)
        std::string text = in.text();
        std::string shown = busText(text);
        if (!isValidUtf8(shown)) fault();
        if (isValidUtf8(text) && shown != text) fault();
        break;
      }
      case 8: {  // the submenu's owner replaces its lines
        uint32_t revision = menu.revision();
        std::vector<int32_t> changed = menu.setEntries(menuWith(in.sites()));
        Model now = modelOf(menu);
        checkReplaced(model, now, changed, everSeen);
        if ((menu.revision() != revision) != !changed.empty()) fault();
        model = std::move(now);
        break;
      }
    }
  }
  (void)clicks;
}
