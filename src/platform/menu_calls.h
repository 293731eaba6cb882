#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

// The tray's menu as com.canonical.dbusmenu serves it, apart from the bus:
// each method of the interface takes its arguments as plain values and gives
// its answer, or the D-Bus error the caller gets, as plain values too. The
// bus glue (StatusNotifier) only reads the arguments and writes the answer.
//
// Any local process may call these, with any ids, depths and property names,
// as often as it likes: what an answer costs is in proportion to the menu,
// never to the call, and an answer that would pass kMaxReplyBytes is refused.
namespace zavivede::platform {

// One line of the menu.
struct MenuEntry {
  bool separator = false;
  std::string label;
  // What the item does, as a screen reader reads it (dbusmenu has no
  // tooltips).
  std::string description;
  bool enabled = true;
  // An entry with children is a submenu: the panel opens them from it, and
  // it takes no click itself.
  std::vector<MenuEntry> children;
};

// Where an entry stands: its position in the menu, then its position among
// its parent's children, and so on down.
using MenuPosition = std::vector<size_t>;

// A property of a menu entry, as dbusmenu names it.
struct MenuProperty {
  const char* name;
  std::variant<std::string, bool> value;
};
using MenuProperties = std::vector<MenuProperty>;

// A call refused: the D-Bus error's name and its text.
struct MenuCallError {
  std::string name;
  std::string message;
};
template <typename T>
using MenuAnswer = std::expected<T, MenuCallError>;

// The most a menu call's reply may hold. The menu is a few entries of short
// texts and a submenu of at most a hundred lines of at most 512 bytes each
// (about 180 kB at the very worst, a few kilobytes as used); a call that
// would need more is refused, so that no caller can make the agent build a
// message of many megabytes, or send one the bus refuses, and be dropped
// from the bus for it.
inline constexpr size_t kMaxMenuReplyBytes = 256 << 10;

// The properties a call asks for. Only the names of properties an entry can
// have are kept, each once: a list of any length costs no more than the menu.
class PropertyNames {
 public:
  // No name asked for yet: every property.
  void ask(std::string_view name);
  bool wanted(std::string_view name) const;

 private:
  bool all_ = true;
  std::vector<std::string_view> names_;
};

// The ids of an `ai` argument, read in place as the bus hands them out.
struct IdList {
  const void* data = nullptr;
  size_t size = 0;  // in bytes
  size_t count() const { return size / sizeof(int32_t); }
  int32_t operator[](size_t i) const {
    int32_t id = 0;
    std::memcpy(&id, static_cast<const char*>(data) + i * sizeof(int32_t), sizeof id);
    return id;
  }
};

// The distinct unknown ids of a group call, in the order they first came,
// kept only as far as a reply could list them: a call with more has its
// answer refused, and what it costs stays in proportion to that bound.
class UnknownIds {
 public:
  void add(int32_t id);
  bool empty() const { return ids_.empty() && !tooMany_; }
  // More than a reply may list.
  bool tooMany() const { return tooMany_; }
  const std::vector<int32_t>& ids() const { return ids_; }

 private:
  static constexpr size_t kMaxKept = (kMaxMenuReplyBytes - 64) / sizeof(int32_t);
  std::unordered_set<int32_t> seen_;
  std::vector<int32_t> ids_;
  bool tooMany_ = false;
};

class MenuCalls {
 public:
  // One node of a layout, (ia{sv}av).
  struct Node {
    int32_t id = 0;
    MenuProperties properties;  // those asked for
    std::vector<Node> children;
  };
  struct Layout {
    uint32_t revision = 0;
    Node root;
  };
  struct Item {
    int32_t id = 0;
    MenuProperties properties;  // those asked for
  };
  // What a group of events or of menus about to show answers.
  struct GroupAnswer {
    std::vector<int32_t> idErrors;  // the unknown ids, each once
    std::vector<int32_t> clicked;   // the ids of the entries clicked, each once, in the order named
  };

  // The whole menu, in order. A panel may act on an id it read a moment
  // before a change: an entry that stays as it was (the same kind, texts and
  // state, under the same parent) keeps its id, and every other one gets an
  // id no entry had before, so an old id never reaches a different entry.
  // Answers the ids of the parents whose children changed (0: the menu
  // itself), the menu's first; the revision goes up when there is one.
  std::vector<int32_t> setEntries(std::vector<MenuEntry> entries);
  uint32_t revision() const { return revision_; }

  // Whether an entry (or the root, 0) has this id.
  bool known(int32_t id) const;
  // Where the entry with this id stands now; unset for the root and for an
  // id the menu no longer has.
  std::optional<MenuPosition> position(int32_t id) const;
  // The properties of the entry with this id (0 is the root); unset for an
  // unknown id.
  std::optional<MenuProperties> propertiesOf(int32_t id) const;

  // GetLayout(i parentId, i recursionDepth, as propertyNames).
  MenuAnswer<Layout> layout(int32_t parent, int32_t depth, const PropertyNames& names) const;
  // GetGroupProperties(ai ids, as propertyNames); no ids: every entry. Each
  // entry is answered once however often it is asked for, and unknown ids
  // are passed over.
  MenuAnswer<std::vector<Item>> groupProperties(IdList ids, const PropertyNames& names) const;
  // GetProperty(i id, s name).
  MenuAnswer<std::variant<std::string, bool>> property(int32_t id, std::string_view name) const;
  // Event(i id, s eventId, v data, u timestamp): whether the event clicks
  // the entry (an item that is enabled; a separator, a submenu and the root
  // take no click). The caller answers before it acts on it, a click on the
  // quit item may end the process soon, and finds the entry by its id then.
  MenuAnswer<bool> event(int32_t id, std::string_view eventId) const;
  // AboutToShow(i id): whether the menu needs an update; it never does.
  MenuAnswer<bool> aboutToShow(int32_t id) const;
  // AboutToShowGroup(ai ids): no update needed, and the unknown ids.
  MenuAnswer<GroupAnswer> aboutToShowGroup(IdList ids) const;

  // EventGroup(a(isvu) events), given one event after the other: an entry is
  // clicked once however often the group names it, an unknown id is listed
  // once, and a group none of whose ids is known is an error.
  class EventGroup {
   public:
    explicit EventGroup(const MenuCalls& menu) : menu_(menu) {}
    void add(int32_t id, std::string_view eventId);
    MenuAnswer<GroupAnswer> finish() const;

   private:
    const MenuCalls& menu_;
    std::unordered_set<int32_t> taken_;  // known ids only: as many as the menu has
    std::vector<int32_t> clicked_;
    UnknownIds unknown_;
    bool anyKnown_ = false;
  };

 private:
  // An entry as the menu holds it, with its id; its children are here, not
  // in `entry`.
  struct Shown {
    int32_t id = 0;
    MenuEntry entry;
    std::vector<Shown> children;
  };

  // The new children of a parent, matched with its old ones (none for a
  // parent that is new); the matched parents whose children changed go to
  // `changed`.
  std::vector<Shown> match(std::vector<MenuEntry> entries, const std::vector<Shown>* old,
                           std::vector<int32_t>& changed);
  int32_t newId();
  void index(const std::vector<Shown>& children, MenuPosition& at);
  // The entry with this id (0: the root); null for an unknown id.
  const Shown* find(int32_t id) const;
  MenuProperties propertiesOf(const Shown& shown) const;
  size_t layoutSize(const Shown& shown, int32_t depth, const PropertyNames& names) const;
  Node layoutOf(const Shown& shown, int32_t depth, const PropertyNames& names) const;
  bool clicks(const Shown& shown, std::string_view eventId) const;

  Shown root_;
  std::unordered_map<int32_t, MenuPosition> positions_;  // every entry's but the root's
  int32_t lastId_ = 0;
  uint32_t revision_ = 0;
};

}  // namespace zavivede::platform
