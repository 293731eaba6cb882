// The tray menu's calls apart from the bus: what each answers, with any ids,
// depths and property names, and what a click reaches. The bus glue over
// them is tested with a real dbus-daemon in tests/menubar/.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/menu_calls.h"

using namespace zavivede::platform;

namespace {

// The agent's own menu: two items and a separator.
MenuCalls agentMenuCalls() {
  MenuCalls menu;
  menu.setEntries({{false, "Sair_x", "Fechar plugin"}, {false, "Sobre", ""}, {true, "", ""}});
  return menu;
}

std::vector<std::string> menuPropertyNamesOf(const MenuProperties& properties) {
  std::vector<std::string> names;
  for (const auto& property : properties) names.emplace_back(property.name);
  return names;
}

IdList menuIdList(const std::vector<int32_t>& ids) { return IdList{ids.data(), ids.size() * sizeof(int32_t)}; }

const std::string kMenuInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

TEST(MenuCalls, LayoutsAnswerTheParentAskedForWithThePropertiesAskedFor) {
  MenuCalls menu = agentMenuCalls();
  PropertyNames all;
  auto whole = menu.layout(0, -1, all);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->revision, 1u);
  EXPECT_EQ(menuPropertyNamesOf(whole->root.properties), std::vector<std::string>{"children-display"});
  ASSERT_EQ(whole->root.children.size(), 3u);
  EXPECT_EQ(whole->root.children[0].id, 1);
  // A mnemonic mark is doubled; an item without a description has none.
  EXPECT_EQ(std::get<std::string>(whole->root.children[0].properties[0].value), "Sair__x");
  EXPECT_EQ(menuPropertyNamesOf(whole->root.children[1].properties),
            (std::vector<std::string>{"label", "enabled", "visible"}));
  EXPECT_EQ(menuPropertyNamesOf(whole->root.children[2].properties),
            (std::vector<std::string>{"type", "enabled", "visible"}));

  // Depth 0 is the node alone; an entry has no children; names no entry has,
  // and names asked twice, change nothing.
  EXPECT_TRUE(menu.layout(0, 0, all)->root.children.empty());
  PropertyNames some;
  for (const char* name : {"label", "nonsense", "label", "", "visible"}) some.ask(name);
  auto entry = menu.layout(2, 5, some);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->root.children.empty());
  EXPECT_EQ(menuPropertyNamesOf(entry->root.properties), (std::vector<std::string>{"label", "visible"}));
  PropertyNames none;
  none.ask("nonsense");
  EXPECT_TRUE(menu.layout(1, 0, none)->root.properties.empty());

  for (int32_t bad : {-1, 4, INT32_MIN, INT32_MAX}) {
    auto refused = menu.layout(bad, 1, all);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().name, kMenuInvalidArgs);
    EXPECT_EQ(refused.error().message, "no menu item with the id " + std::to_string(bad));
  }
  menu.setEntries({});
  EXPECT_EQ(menu.layout(0, -1, all)->revision, 2u);
  EXPECT_FALSE(menu.layout(1, 0, all));
}

TEST(MenuCalls, GroupCallsAnswerEachEntryOnceAndListEachUnknownIdOnce) {
  MenuCalls menu = agentMenuCalls();
  PropertyNames all;
  std::vector<int32_t> repeated = {2, 99, 0, 2, -7, 1, 99, 2};
  auto items = menu.groupProperties(menuIdList(repeated), all);
  ASSERT_TRUE(items);
  std::vector<int32_t> answered;
  for (const auto& item : *items) answered.push_back(item.id);
  EXPECT_EQ(answered, (std::vector<int32_t>{2, 0, 1}));
  auto every = menu.groupProperties(menuIdList({}), all);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), 3u);

  auto shown = menu.aboutToShowGroup(menuIdList(repeated));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->idErrors, (std::vector<int32_t>{99, -7}));
  auto none = menu.aboutToShowGroup(menuIdList({99, 98, 99}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no menu item with any of the ids 99, 98");
  EXPECT_TRUE(menu.aboutToShowGroup(menuIdList({})));

  // More unknown ids than a reply may list: refused whole.
  std::vector<int32_t> many;
  for (int32_t i = 0; i < 70'000; ++i) many.push_back(1000 + i);
  many.push_back(1);
  auto tooMany = menu.aboutToShowGroup(menuIdList(many));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().name, "org.freedesktop.DBus.Error.LimitsExceeded");
}

TEST(MenuCalls, EventsClickAKnownEntryOnceAndNothingElse) {
  MenuCalls menu = agentMenuCalls();
  EXPECT_TRUE(*menu.event(2, "clicked"));
  EXPECT_EQ(menu.position(2), MenuPosition{1});
  EXPECT_FALSE(*menu.event(2, "hovered"));
  EXPECT_FALSE(*menu.event(0, "clicked"));  // the root is no entry
  EXPECT_FALSE(*menu.event(3, "clicked"));  // nor is a separator an item
  EXPECT_FALSE(menu.event(4, "clicked"));
  EXPECT_FALSE(menu.event(-1, "clicked"));

  MenuCalls::EventGroup group(menu);
  for (int32_t id : {2, 2, 7, 0, 1, 7, 2, 3}) group.add(id, "clicked");
  group.add(3, "hovered");
  auto answer = group.finish();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->clicked, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(answer->idErrors, std::vector<int32_t>{7});

  MenuCalls::EventGroup strangers(menu);
  strangers.add(7, "clicked");
  strangers.add(-3, "clicked");
  auto refused = strangers.finish();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no menu item with any of the ids 7, -3");
  EXPECT_TRUE(MenuCalls::EventGroup(menu).finish());  // an empty group
}

TEST(MenuCalls, SinglePropertiesAndAboutToShow) {
  MenuCalls menu = agentMenuCalls();
  EXPECT_EQ(std::get<std::string>(*menu.property(1, "accessible-desc")), "Fechar plugin");
  EXPECT_EQ(std::get<bool>(*menu.property(3, "enabled")), true);
  auto missing = menu.property(2, "accessible-desc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "menu item 2 has no property accessible-desc");
  EXPECT_FALSE(menu.property(9, "label"));
  EXPECT_EQ(*menu.aboutToShow(0), false);
  EXPECT_FALSE(menu.aboutToShow(9));
}

// The agent's menu with a submenu of sites: one enabled with a description,
// one plain, one not enabled.
MenuCalls submenuCalls() {
  MenuCalls menu;
  menu.setEntries({{false, "Sair", "Fechar plugin"},
                   {false, "Sobre", "Sobre"},
                   {true, "", ""},
                   {false, "Sites", "Sites permitidos", true,
                    {{false, "https://a.test", "Esquecer"}, {false, "b_test", ""}, {false, "c.test", "", false}}}});
  return menu;
}

// The ids of a node's children in a layout.
std::vector<int32_t> childIds(const MenuCalls::Node& node) {
  std::vector<int32_t> ids;
  for (const auto& child : node.children) ids.push_back(child.id);
  return ids;
}

std::string menuTextOf(const MenuProperties& properties, std::string_view name) {
  for (const auto& property : properties) {
    if (name == property.name) {
      if (auto* text = std::get_if<std::string>(&property.value)) return *text;
      return std::get<bool>(property.value) ? "true" : "false";
    }
  }
  return "(none)";
}

TEST(MenuCalls, ASubmenuIsLaidOutAsDeepAsAskedAndOnlyItsEnabledLinesTakeClicks) {
  MenuCalls menu = submenuCalls();
  PropertyNames all;
  auto whole = menu.layout(0, -1, all);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->root.children.size(), 4u);
  const MenuCalls::Node& sites = whole->root.children[3];
  EXPECT_EQ(menuPropertyNamesOf(sites.properties),
            (std::vector<std::string>{"children-display", "label", "accessible-desc", "enabled", "visible"}));
  EXPECT_EQ(menuTextOf(sites.properties, "children-display"), "submenu");
  ASSERT_EQ(sites.children.size(), 3u);
  const int32_t a = sites.children[0].id, b = sites.children[1].id, c = sites.children[2].id;
  EXPECT_EQ(menuTextOf(sites.children[0].properties, "accessible-desc"), "Esquecer");
  EXPECT_EQ(menuTextOf(sites.children[1].properties, "label"), "b__test");
  EXPECT_EQ(menuTextOf(sites.children[1].properties, "children-display"), "(none)");
  EXPECT_EQ(menuTextOf(sites.children[2].properties, "enabled"), "false");
  // Every id once, none of a line the same as an entry's.
  std::vector<int32_t> ids = childIds(whole->root);
  ids.insert(ids.end(), {a, b, c});
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

  struct Case {
    int32_t parent, depth;
    std::vector<size_t> children;  // of the parent, then of each child in turn
  };
  const Case cases[] = {
      {0, 0, {0}},
      {0, 1, {4, 0, 0, 0, 0}},
      {0, 2, {4, 0, 0, 0, 3}},
      {0, -7, {4, 0, 0, 0, 3}},
      {sites.id, 1, {3, 0, 0, 0}},
      {sites.id, 0, {0}},
      {sites.id, -1, {3, 0, 0, 0}},
      {b, -1, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "parent " << c.parent << ", depth " << c.depth);
    auto layout = menu.layout(c.parent, c.depth, all);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->root.id, c.parent);
    std::vector<size_t> counts{layout->root.children.size()};
    for (const auto& child : layout->root.children) counts.push_back(child.children.size());
    EXPECT_EQ(counts, c.children);
  }
  EXPECT_EQ(childIds(menu.layout(sites.id, 1, all)->root), (std::vector<int32_t>{a, b, c}));

  EXPECT_EQ(menu.position(b), (MenuPosition{3, 1}));
  EXPECT_EQ(menu.position(sites.id), MenuPosition{3});
  EXPECT_EQ(menu.position(0), std::nullopt);
  EXPECT_TRUE(*menu.event(a, "clicked"));
  EXPECT_FALSE(*menu.event(c, "clicked")) << "not enabled";
  EXPECT_FALSE(*menu.event(sites.id, "clicked")) << "a submenu opens, it is not clicked";
  EXPECT_FALSE(*menu.aboutToShow(sites.id));
  EXPECT_EQ(std::get<bool>(*menu.property(c, "enabled")), false);

  MenuCalls::EventGroup group(menu);
  for (int32_t id : {c, sites.id, b, a, b, 1}) group.add(id, "clicked");
  EXPECT_EQ(group.finish()->clicked, (std::vector<int32_t>{b, a, 1}));

  // Every entry at every depth, in the menu's order; the root only when named.
  auto every = menu.groupProperties(menuIdList({}), all);
  ASSERT_TRUE(every);
  std::vector<int32_t> answered;
  for (const auto& item : *every) answered.push_back(item.id);
  EXPECT_EQ(answered, (std::vector<int32_t>{1, 2, 3, sites.id, a, b, c}));
}

// A panel may click an id it read a moment ago: an entry that stays keeps
// its id, and no id is ever given to another entry.
TEST(MenuCalls, IdsStayWithTheEntriesThatStayAndAreNeverGivenToAnother) {
  using Lines = std::vector<MenuEntry>;
  auto withSites = [](Lines sites) {
    std::vector<MenuEntry> menu = {{false, "Sair", "Fechar plugin"}, {false, "Sobre", "Sobre"}, {true, "", ""}};
    menu.push_back({false, "Sites", "", true, std::move(sites)});
    return menu;
  };
  const MenuEntry a{false, "a.test", "Esquecer"}, b{false, "b.test", "Esquecer"}, c{false, "c.test", "Esquecer"};
  MenuEntry bRenamed = b, bDescribed = b, bDisabled = b;
  bRenamed.label = "B.test";
  bDescribed.description = "Forget";
  bDisabled.enabled = false;

  MenuCalls menu;
  menu.setEntries(withSites({a, b, c}));
  PropertyNames all;
  auto linesNow = [&] { return menu.layout(0, -1, all)->root.children.at(3); };
  const int32_t sitesId = linesNow().id;
  std::vector<int32_t> first = childIds(linesNow());
  std::set<int32_t> given(first.begin(), first.end());
  for (int32_t id = 1; id <= sitesId; ++id) given.insert(id);

  struct Case {
    std::string what;
    Lines lines;
    std::vector<int> kept;  // for each line, the position in the lines before whose id it keeps; -1: a new id
    bool changes = true;
  };
  const Case cases[] = {
      {"one taken away", {b, c}, {1, 2}},
      {"the same again", {b, c}, {0, 1}, false},
      {"in another order", {c, b}, {1, 0}},
      {"one back that was there before", {a, c, b}, {-1, 0, 1}},
      {"a text changed", {a, c, bRenamed}, {0, 1, -1}},
      {"a description changed", {a, c, bDescribed}, {0, 1, -1}},
      {"no longer enabled", {a, c, bDisabled}, {0, 1, -1}},
      {"twice the same", {a, a, c}, {0, -1, 1}},
      {"one of the two alike taken away", {a, c}, {0, 2}},
      {"none", {}, {}},
  };
  std::vector<int32_t> before = childIds(linesNow());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t revision = menu.revision();
    std::vector<int32_t> changed = menu.setEntries(withSites(c.lines));
    EXPECT_EQ(changed, c.changes ? std::vector<int32_t>{c.lines.empty() ? 0 : sitesId} : std::vector<int32_t>{});
    EXPECT_EQ(menu.revision(), revision + (c.changes ? 1 : 0));
    auto root = menu.layout(0, -1, all)->root;
    EXPECT_EQ(childIds(root), (std::vector<int32_t>{1, 2, 3, root.children.at(3).id}));
    if (c.lines.empty()) {
      // A submenu without lines is an item: another entry, with an id of its own.
      EXPECT_NE(root.children[3].id, sitesId);
      EXPECT_TRUE(root.children[3].children.empty());
      EXPECT_FALSE(menu.known(sitesId));
      break;
    }
    EXPECT_EQ(root.children[3].id, sitesId);
    std::vector<int32_t> now = childIds(root.children[3]);
    ASSERT_EQ(now.size(), c.kept.size());
    for (size_t i = 0; i < now.size(); ++i) {
      if (c.kept[i] >= 0) {
        EXPECT_EQ(now[i], before.at(static_cast<size_t>(c.kept[i]))) << "line " << i;
      } else {
        EXPECT_TRUE(given.insert(now[i]).second) << "line " << i << " has an id given before: " << now[i];
      }
    }
    for (int32_t gone : before) {
      if (std::find(now.begin(), now.end(), gone) == now.end()) {
        EXPECT_FALSE(menu.known(gone)) << gone;
        EXPECT_FALSE(menu.event(gone, "clicked")) << gone;
      }
    }
    before = now;
  }

  // The menu and a submenu change at once: both are said, the menu first,
  // and the lines that stay keep their ids.
  menu.setEntries(withSites({a, b}));
  auto sitesNow = linesNow();
  std::vector<MenuEntry> grown = withSites({b});
  grown.insert(grown.begin() + 3, MenuEntry{false, "Mais", ""});
  EXPECT_EQ(menu.setEntries(grown), (std::vector<int32_t>{0, sitesNow.id}));
  auto root = menu.layout(0, -1, all)->root;
  EXPECT_EQ(root.children.at(4).id, sitesNow.id);
  EXPECT_EQ(childIds(root.children[4]), std::vector<int32_t>{sitesNow.children.at(1).id});
  EXPECT_EQ(menu.position(sitesNow.children[1].id), (MenuPosition{4, 0}));
}

TEST(MenuCalls, AnswersPastTheBoundAreRefusedAndSmallerOnesOfTheSameMenuAnswered) {
  // Far more than any menu of the agent: a thousand lines of a kilobyte.
  std::vector<MenuEntry> lines(1000, MenuEntry{false, std::string(1000, 'x'), ""});
  for (size_t i = 0; i < lines.size(); ++i) lines[i].label += std::to_string(i);
  MenuCalls menu;
  menu.setEntries({{false, "Sair", "Fechar plugin"}, {false, "Sites", "", true, lines}});
  PropertyNames all, labels;
  labels.ask("enabled");
  const std::string limits = "org.freedesktop.DBus.Error.LimitsExceeded";
  EXPECT_EQ(menu.layout(0, -1, all).error().name, limits);
  EXPECT_EQ(menu.layout(2, 1, all).error().name, limits);
  EXPECT_EQ(menu.groupProperties(menuIdList({}), all).error().name, limits);
  EXPECT_TRUE(menu.layout(0, 1, all)) << "the menu without the lines";
  EXPECT_TRUE(menu.layout(2, 1, labels)) << "the lines without their labels";
  EXPECT_TRUE(menu.groupProperties(menuIdList({1, 2, 3}), all));
}

}  // namespace
