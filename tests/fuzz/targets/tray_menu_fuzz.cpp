// What any local process can ask of the tray's menu over the session bus
// (com.canonical.dbusmenu): layouts of any parent, depth and property list,
// group reads, single properties, events and event groups with any ids and
// names, the menus about to show. The calls go to the same functions the
// bus glue hands them to, with the agent's own menu; a click goes to the
// target, which only counts it, so nothing is opened and nothing quits. And
// any text the item shows, made fit for the bus.
//
// fuzz-dictionary: tray
#include <algorithm>
#include <cstdint>
#include <cstring>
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

// The agent's menu (src/menubar/menu.cpp).
const std::vector<MenuEntry> kMenu = {{false, "Sair", "Fechar plugin"}, {false, "Sobre", "Sobre"}, {true, "", ""}};
constexpr std::string_view kPropertyNames[] = {"children-display", "type",    "label",
                                               "accessible-desc",  "enabled", "visible"};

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
    if (b < 0xf0) return static_cast<int32_t>(b % 8) - 2;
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

 private:
  std::string_view rest_;
};

bool known(int32_t id) { return id >= 0 && static_cast<size_t>(id) <= kMenu.size(); }

// What a caller was given of an entry is what it asked for, each once.
void checkProperties(const MenuProperties& properties, const PropertyNames& names) {
  std::set<std::string_view> seen;
  for (const auto& property : properties) {
    if (!names.wanted(property.name) || !seen.insert(property.name).second) fault();
  }
}

void checkUnknown(const std::vector<int32_t>& ids) {
  std::set<int32_t> seen;
  for (int32_t id : ids) {
    if (known(id) || !seen.insert(id).second) fault();
  }
}

void checkClicks(const std::vector<size_t>& clicked) {
  std::set<size_t> seen;
  for (size_t position : clicked) {
    if (position >= kMenu.size() || !seen.insert(position).second) fault();
  }
}

IdList listOf(const std::vector<int32_t>& ids) { return IdList{ids.data(), ids.size() * sizeof(int32_t)}; }

}  // namespace tray_fuzz

ZV_FUZZ_TARGET(tray_menu) {
  using namespace tray_fuzz;
  MenuCalls menu;
  menu.setEntries(kMenu);
  Arguments in(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> store;
  size_t clicks = 0;
  // A few dozen calls at most: the menu keeps no state between them but its
  // entries, and a longer input only repeats what the first calls reach.
  for (int calls = 0; calls < 64 && !in.empty(); ++calls) {
    switch (in.byte() % 8) {
      case 0: {  // GetLayout
        int32_t parent = in.id();
        int32_t depth = in.id();
        PropertyNames names = in.names(store);
        auto layout = menu.layout(parent, depth, names);
        if (static_cast<bool>(layout) != known(parent)) fault();
        if (!layout) break;
        if (layout->revision != menu.revision() || layout->root.id != parent) fault();
        size_t children = parent == 0 && depth != 0 ? kMenu.size() : 0;
        if (layout->root.children.size() != children) fault();
        checkProperties(layout->root.properties, names);
        for (const auto& child : layout->root.children) {
          if (!child.children.empty()) fault();
          checkProperties(child.properties, names);
        }
        break;
      }
      case 1: {  // GetGroupProperties
        std::vector<int32_t> ids = in.ids();
        PropertyNames names = in.names(store);
        auto items = menu.groupProperties(listOf(ids), names);
        if (!items) fault();  // the agent's menu is far under the bound
        std::set<int32_t> answered;
        for (const auto& item : *items) {
          if (!known(item.id) || !answered.insert(item.id).second) fault();
          if (!ids.empty() && std::find(ids.begin(), ids.end(), item.id) == ids.end()) fault();
          checkProperties(item.properties, names);
        }
        if (ids.empty() && items->size() != kMenu.size()) fault();
        break;
      }
      case 2: {  // GetProperty
        int32_t id = in.id();
        std::string name = in.propertyName();
        auto value = menu.property(id, name);
        if (value && !known(id)) fault();
        break;
      }
      case 3: {  // Event
        int32_t id = in.id();
        std::string eventId = in.byte() % 2 ? "clicked" : in.text();
        auto clicked = menu.event(id, eventId);
        if (static_cast<bool>(clicked) != known(id)) fault();
        if (clicked && *clicked) {
          if (eventId != "clicked" || **clicked + 1 != static_cast<size_t>(id)) fault();
          ++clicks;
        }
        break;
      }
      case 4: {  // EventGroup
        MenuCalls::EventGroup group(menu);
        bool anyKnown = false;
        size_t events = in.byte() % 32;
        for (size_t i = 0; i < events; ++i) {
          int32_t id = in.id();
          anyKnown = anyKnown || known(id);
          group.add(id, in.byte() % 2 ? "clicked" : in.text());
        }
        auto answer = group.finish();
        if (static_cast<bool>(answer) != (anyKnown || events == 0)) fault();
        if (!answer) break;
        checkUnknown(answer->idErrors);
        checkClicks(answer->clicked);
        clicks += answer->clicked.size();
        break;
      }
      case 5: {  // AboutToShow
        int32_t id = in.id();
        auto needUpdate = menu.aboutToShow(id);
        if (static_cast<bool>(needUpdate) != known(id) || (needUpdate && *needUpdate)) fault();
        break;
      }
      case 6: {  // AboutToShowGroup
        std::vector<int32_t> ids = in.ids();
        auto answer = menu.aboutToShowGroup(listOf(ids));
        bool anyKnown = std::any_of(ids.begin(), ids.end(), known);
        if (static_cast<bool>(answer) != (anyKnown || ids.empty())) fault();
        if (!answer) break;
        checkUnknown(answer->idErrors);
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
    }
  }
  (void)clicks;
}
