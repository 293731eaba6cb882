// The tray menu's calls apart from the bus: what each answers, with any ids,
// depths and property names, and what a click reaches. The bus glue over
// them is tested with a real dbus-daemon in tests/menubar/.
#include <gtest/gtest.h>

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
  EXPECT_EQ(*menu.event(2, "clicked"), std::optional<size_t>(1));
  EXPECT_EQ(*menu.event(2, "hovered"), std::optional<size_t>());
  EXPECT_EQ(*menu.event(0, "clicked"), std::optional<size_t>());  // the root is no entry
  EXPECT_FALSE(menu.event(4, "clicked"));
  EXPECT_FALSE(menu.event(-1, "clicked"));

  MenuCalls::EventGroup group(menu);
  for (int32_t id : {2, 2, 7, 0, 1, 7, 2}) group.add(id, "clicked");
  group.add(3, "hovered");
  auto answer = group.finish();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->clicked, (std::vector<size_t>{1, 0}));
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

}  // namespace
