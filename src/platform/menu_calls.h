#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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
};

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
// texts, well under a kilobyte; a call that would need more is refused, so
// that no caller can make the agent build a message of many megabytes, or
// send one the bus refuses, and be dropped from the bus for it.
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
    std::vector<size_t> clicked;    // positions of the entries clicked, each once, in the order named
  };

  // The whole menu, in order; its revision goes up.
  void setEntries(std::vector<MenuEntry> entries);
  uint32_t revision() const { return revision_; }

  // Whether an entry (or the root, 0) has this id.
  bool known(int32_t id) const;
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
  // Event(i id, s eventId, v data, u timestamp): the position of the entry
  // clicked, if the event clicked one. The caller answers before it acts on
  // it: a click on the quit item may end the process soon.
  MenuAnswer<std::optional<size_t>> event(int32_t id, std::string_view eventId) const;
  // AboutToShow(i id): whether the menu needs an update; it never does.
  MenuAnswer<bool> aboutToShow(int32_t id) const;
  // AboutToShowGroup(ai ids): no update needed, and the unknown ids.
  MenuAnswer<GroupAnswer> aboutToShowGroup(IdList ids) const;

  // EventGroup(a(isvu) events), given one event after the other: an entry is
  // clicked once however often the group names it, an unknown id is listed
  // once, and a group none of whose ids is known is an error.
  class EventGroup {
   public:
    explicit EventGroup(const MenuCalls& menu) : menu_(menu), taken_(menu.entries_.size() + 1) {}
    void add(int32_t id, std::string_view eventId);
    MenuAnswer<GroupAnswer> finish() const;

   private:
    const MenuCalls& menu_;
    std::vector<bool> taken_;
    std::vector<size_t> clicked_;
    UnknownIds unknown_;
    bool anyKnown_ = false;
  };

 private:
  std::vector<MenuEntry> entries_;
  uint32_t revision_ = 0;
};

}  // namespace zavivede::platform
