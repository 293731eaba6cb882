// A submenu in the tray and the attention an open question asks for, on a
// session bus of the test's own, read and clicked by a panel of the test's
// own as a desktop's panel does. The tray runs in this process, on a loop
// thread of the test's, so the test can change the submenu and the question
// as their owners do.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "menubar/menu.h"
#include "menubar/tray_menu_bar.h"
#include "kit/session_bus_fixture.h"
#include "kit/eventually.h"

using namespace zavivede;
namespace zt = zavivede::testing;
using namespace std::chrono_literals;
using menubar::Submenu;

namespace {

const std::string kSubmenuInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

std::string labelOf(const zt::MenuNode& node) {
  auto type = node.properties.find("type");
  if (type != node.properties.end() && type->second == "separator") return "---";
  auto label = node.properties.find("label");
  return label == node.properties.end() ? "(none)" : label->second;
}

// The labels of a node's children; "(off)" after one that is not enabled.
std::vector<std::string> childLabels(const zt::MenuNode& node) {
  std::vector<std::string> out;
  for (const auto& child : node.children) {
    out.push_back(labelOf(child) + (child.properties.at("enabled") == "true" ? "" : " (off)"));
  }
  return out;
}

std::vector<int32_t> childIds(const zt::MenuNode& node) {
  std::vector<int32_t> out;
  for (const auto& child : node.children) out.push_back(child.id);
  return out;
}

// The agent's menu on a tray of this process, on a loop thread of the test's,
// registered with the test's panel, with a submenu after it.
class TraySubmenu : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    panel_.becomeWatcher();
    panel_.becomeNotificationServer();
    config_.launchDir = home_.path() + "/autostart";
    config_.storePageUrl = "https://store.test/loja/plugin";
    config_.browserOpener = standIns_.recorder("opener");
    auto notifier = platform::StatusNotifier::open(bus_.connect(), "zavivede", "ZaVivede");
    ASSERT_TRUE(notifier) << notifier.error().message;
    bar_ = std::make_unique<menubar::TrayMenuBar>(std::move(*notifier));
    loop_ = std::thread([this] { bar_->run([this] { menubar::onReady(*bar_, config_); }, nullptr); });
    ASSERT_TRUE(waitForSignal("LayoutUpdated 3 0") && panel_.waitFor([&] { return !panel_.registrations().empty(); }))
        << ::testing::PrintToString(panel_.signalsSeen());
    service_ = panel_.registrations().at(0);
    sites_ = bar_->addSubmenu("Sites", "Sites permitidos", "Nenhum site");
    ASSERT_TRUE(waitForSignal("LayoutUpdated 4 0")) << ::testing::PrintToString(panel_.signalsSeen());
    sitesId_ = panel_.layout(service_, "/MenuBar").second.children.at(3).id;
  }

  void TearDown() override {
    if (loop_.joinable()) {
      bar_->quit();
      loop_.join();
    }
    ::testing::internal::GetCapturedStdout();
  }

  bool waitForSignal(const std::string& member) {
    return panel_.waitFor([&] {
      const auto& seen = panel_.signalsSeen();
      return std::find(seen.begin(), seen.end(), member) != seen.end();
    });
  }
  size_t timesSeen(const std::string& member) {
    const auto& seen = panel_.signalsSeen();
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), member));
  }

  // An action that notes its name and the thread it ran on, and takes the
  // click or not.
  menubar::MenuItem::Action noting(const std::string& name, bool takes = true) {
    return [this, name, takes] {
      std::lock_guard guard(ranLock_);
      ran_.push_back(name);
      ranOn_.insert(std::this_thread::get_id());
      return takes;
    };
  }
  std::vector<std::string> ran() {
    std::lock_guard guard(ranLock_);
    return ran_;
  }

  zt::MenuNode sitesNode() { return panel_.layoutOf(service_, "/MenuBar", sitesId_, 1).second; }

  zt::PrivateBus bus_;
  zt::TestPanel panel_{bus_};
  zt::TempDir home_;
  zt::FakeCommands standIns_;
  menubar::MenuConfig config_;
  std::unique_ptr<menubar::TrayMenuBar> bar_;
  std::thread loop_;
  std::string service_;
  std::shared_ptr<Submenu> sites_;
  int32_t sitesId_ = 0;
  std::mutex ranLock_;
  std::vector<std::string> ran_;
  std::set<std::thread::id> ranOn_;
};

TEST_F(TraySubmenu, ThePanelReadsTheSubmenuClicksItsLinesAndFollowsTheirChanges) {
  // After the agent's own entries, as they were.
  auto [revision, root] = panel_.layout(service_, "/MenuBar");
  EXPECT_EQ(revision, 4u);
  ASSERT_EQ(childLabels(root), (std::vector<std::string>{"Sair", "Sobre", "---", "Sites"}));
  EXPECT_EQ(root.children[0].properties.at("accessible-desc"), "Fechar plugin");
  const zt::MenuNode& sites = root.children[3];
  EXPECT_EQ(sites.properties.at("children-display"), "submenu");
  EXPECT_EQ(sites.properties.at("accessible-desc"), "Sites permitidos");
  EXPECT_EQ(childLabels(sites), std::vector<std::string>{"Nenhum site (off)"});
  const int32_t placeholder = sites.children[0].id;
  EXPECT_EQ(panel_.click(service_, "/MenuBar", placeholder), "") << "taken, and nothing is done";
  EXPECT_EQ(panel_.click(service_, "/MenuBar", sitesId_), "");

  std::thread owner([&] {
    sites_->setItems({{"https://a.test", "Esquecer https://a.test", true, noting("a")},
                      {"b_test", "", true, noting("b", false)},
                      {"https://c.test", "", false, noting("c")}});
  });
  owner.join();
  // Only the submenu is read again.
  ASSERT_TRUE(waitForSignal("LayoutUpdated 5 " + std::to_string(sitesId_)))
      << ::testing::PrintToString(panel_.signalsSeen());
  EXPECT_EQ(timesSeen("LayoutUpdated 5 0"), 0u);
  zt::MenuNode lines = sitesNode();
  EXPECT_EQ(childLabels(lines), (std::vector<std::string>{"https://a.test", "b__test", "https://c.test (off)"}));
  EXPECT_EQ(lines.children[0].properties.at("accessible-desc"), "Esquecer https://a.test");
  const std::vector<int32_t> first = childIds(lines);
  const int32_t a = first[0], b = first[1], c = first[2];
  EXPECT_EQ(std::count(first.begin(), first.end(), placeholder), 0);

  // As deep as asked, from the menu or from the submenu.
  EXPECT_TRUE(panel_.layoutOf(service_, "/MenuBar", sitesId_, 0).second.children.empty());
  EXPECT_TRUE(panel_.layoutOf(service_, "/MenuBar", 0, 1).second.children.at(3).children.empty());
  EXPECT_EQ(childIds(panel_.layout(service_, "/MenuBar").second.children.at(3)), first);
  EXPECT_EQ(panel_.groupProperties(service_, "/MenuBar", {c, 99, a}), (zt::TestPanel::GroupAnswer{"", {c, a}}));
  EXPECT_EQ(panel_.aboutToShow(service_, "/MenuBar", sitesId_), "false");
  EXPECT_EQ(panel_.aboutToShow(service_, "/MenuBar", placeholder), kSubmenuInvalidArgs) << "gone with the empty list";

  for (int32_t id : {a, b, c}) EXPECT_EQ(panel_.click(service_, "/MenuBar", id), "");
  panel_.layout(service_, "/MenuBar");  // answered after the clicks' actions ran
  EXPECT_EQ(ran(), (std::vector<std::string>{"a", "b"})) << "c is not enabled";
  {
    std::lock_guard guard(ranLock_);
    EXPECT_EQ(ranOn_, std::set<std::thread::id>{loop_.get_id()});
  }

  // "a" forgotten, "d" new: "b" keeps its id, and "a"'s id is nobody's.
  sites_->setItems({{"b_test", "", true, noting("b2")}, {"https://d.test", "", true, noting("d")}});
  ASSERT_TRUE(waitForSignal("LayoutUpdated 6 " + std::to_string(sitesId_)));
  lines = sitesNode();
  EXPECT_EQ(childLabels(lines), (std::vector<std::string>{"b__test", "https://d.test"}));
  const int32_t d = lines.children[1].id;
  EXPECT_EQ(lines.children[0].id, b);
  for (int32_t earlier : {a, b, c, placeholder, sitesId_, 1, 2, 3}) EXPECT_NE(d, earlier);
  EXPECT_EQ(panel_.click(service_, "/MenuBar", a), kSubmenuInvalidArgs);
  EXPECT_EQ(panel_.aboutToShow(service_, "/MenuBar", a), kSubmenuInvalidArgs);
  EXPECT_EQ(panel_.eventGroup(service_, "/MenuBar", {a, b, d, b}, "clicked"), (zt::TestPanel::GroupAnswer{"", {a}}));
  panel_.layout(service_, "/MenuBar");
  EXPECT_EQ(ran(), (std::vector<std::string>{"a", "b", "b2", "d"}));

  // The agent's own entries did not move.
  auto again = panel_.layout(service_, "/MenuBar").second;
  EXPECT_EQ(childLabels(again), (std::vector<std::string>{"Sair", "Sobre", "---", "Sites"}));
  EXPECT_EQ(childIds(again), childIds(root));
  EXPECT_EQ(panel_.click(service_, "/MenuBar", again.children[1].id), "");
  ASSERT_TRUE(zt::eventually([&] { return standIns_.calls("opener").size() == 1; }));
  EXPECT_EQ(standIns_.calls("opener"), std::vector<std::string>{config_.storePageUrl});
  EXPECT_EQ(panel_.click(service_, "/MenuBar", again.children[0].id), "");
  loop_.join();
  EXPECT_TRUE(bar_->state().quitting);
}

// A group of clicks is carried out one click after the other, each on the
// menu as the clicks before it left it: a line that one of them took away
// takes no click, and nothing else takes it in its place.
TEST_F(TraySubmenu, AClickThatChangesTheSubmenuLeavesTheGroupsNextClicksToTheLinesTheyNamed) {
  sites_->setItems({{"forget all", "", true,
                     [this] {
                       noting("forget all")();
                       sites_->setItems({{"z", "", true, noting("z")}, {"w", "", true, noting("w")}});
                       return true;
                     }},
                    {"y", "", true, noting("y")}});
  ASSERT_TRUE(waitForSignal("LayoutUpdated 5 " + std::to_string(sitesId_)));
  std::vector<int32_t> ids = childIds(sitesNode());
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(panel_.eventGroup(service_, "/MenuBar", {ids[0], ids[1]}, "clicked"), (zt::TestPanel::GroupAnswer{"", {}}));
  ASSERT_TRUE(waitForSignal("LayoutUpdated 6 " + std::to_string(sitesId_)));
  EXPECT_EQ(childLabels(sitesNode()), (std::vector<std::string>{"z", "w"}));
  EXPECT_EQ(ran(), std::vector<std::string>{"forget all"});
}

// However long the list and its texts, and whatever bytes they hold, the
// panel can read the menu and "Sair" stays in it.
TEST_F(TraySubmenu, ALongSubmenuOfAnyTextsLeavesTheMenuReadable) {
  std::vector<Submenu::Item> items;
  for (size_t i = 0; i < Submenu::kMaxItems * 3; ++i) {
    // Each "_" is written twice for the panel.
    items.push_back({std::to_string(i) + std::string(Submenu::kMaxTextBytes * 2, '_'),
                     std::string(Submenu::kMaxTextBytes * 2, 'd'), true, nullptr});
  }
  items[0].title = "caf\xe9 \xff";  // Latin-1 and a byte no text has, from a file edited by hand
  ::testing::internal::CaptureStderr();
  sites_->setItems(std::move(items));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(waitForSignal("LayoutUpdated 5 " + std::to_string(sitesId_)));

  auto [revision, root] = panel_.layout(service_, "/MenuBar");  // throws if refused
  ASSERT_EQ(root.children.size(), 4u);
  EXPECT_EQ(labelOf(root.children[0]), "Sair");
  const zt::MenuNode& sites = root.children[3];
  ASSERT_EQ(sites.children.size(), Submenu::kMaxItems);
  EXPECT_EQ(labelOf(sites.children[0]), "caf\ufffd \ufffd");
  EXPECT_TRUE(labelOf(sites.children[1]).ends_with("__\u2026")) << labelOf(sites.children[1]);
  EXPECT_EQ(panel_.groupProperties(service_, "/MenuBar", {}).error, "");
  EXPECT_EQ(panel_.click(service_, "/MenuBar", root.children[0].id), "");
  loop_.join();
}

// While a question is open the item asks for attention and its tooltip says
// the question; once it is answered the item is as it was. The reason the
// agent cannot serve stays, question or not.
TEST_F(TraySubmenu, AnOpenQuestionAsksForAttentionUntilAnsweredAndTheReasonItCannotServeStays) {
  EXPECT_EQ(panel_.textProperty(service_, "Status"), "Active");
  const std::string question = "Permitir que https://a.test use seus certificados?";
  bar_->setAsking(question);
  ASSERT_TRUE(waitForSignal("NewStatus NeedsAttention")) << ::testing::PrintToString(panel_.signalsSeen());
  EXPECT_EQ(panel_.textProperty(service_, "Status"), "NeedsAttention");
  EXPECT_EQ(panel_.toolTip(service_), std::make_pair(std::string("ZAVIVEDE"), question));

  bar_->setAsking(std::nullopt);
  ASSERT_TRUE(waitForSignal("NewStatus Active"));
  EXPECT_EQ(panel_.textProperty(service_, "Status"), "Active");
  EXPECT_EQ(panel_.toolTip(service_), std::make_pair(std::string("ZAVIVEDE"), std::string()));

  bar_->setAsking("Permitir que https://b.test use seus certificados?");
  ASSERT_TRUE(panel_.waitFor([&] { return timesSeen("NewStatus NeedsAttention") == 2; }));
  bar_->needAttention("ZaVivede: port in use", "port 1 is held");
  bar_->setAsking(std::nullopt);
  // Changes are carried out in order: once this tooltip is seen, so is
  // whatever the question's end changed.
  bar_->setTooltip("ZAVIVEDE.");
  ASSERT_TRUE(panel_.waitFor([&] { return panel_.toolTipTitle(service_) == "ZAVIVEDE."; }));
  panel_.waitFor([] { return true; }, 0ms);
  EXPECT_EQ(panel_.textProperty(service_, "Status"), "NeedsAttention");
  EXPECT_EQ(panel_.toolTip(service_).second, "port 1 is held");
  EXPECT_EQ(timesSeen("NewStatus Active"), 1u);
  EXPECT_EQ(timesSeen("NewStatus NeedsAttention"), 2u);
  // A question is no notification of the tray's: who asks sends its own.
  ASSERT_TRUE(panel_.waitFor([&] { return panel_.notifications().size() == 1; }));
  EXPECT_EQ(panel_.notifications()[0].summary, "ZaVivede: port in use");
  EXPECT_EQ(panel_.notifications()[0].body, "port 1 is held");

  bar_->setAsking("Permitir que https://c.test use seus certificados?");
  bar_->setTooltip("ZAVIVEDE");
  ASSERT_TRUE(panel_.waitFor([&] { return panel_.toolTipTitle(service_) == "ZAVIVEDE"; }));
  EXPECT_EQ(panel_.toolTip(service_).second, "port 1 is held");
  EXPECT_EQ(timesSeen("NewStatus NeedsAttention"), 2u);
}

}  // namespace
