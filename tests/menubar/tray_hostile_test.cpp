// What any local process can send the tray through the session bus: calls of
// hundreds of thousands of ids. The real agent on a dbus-daemon of the test's
// own, with a panel of the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kit/session_bus_fixture.h"
#include "kit/eventually.h"

using namespace zavivede;
namespace zt = zavivede::testing;
using namespace std::chrono_literals;

namespace {

const std::string kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
const std::string kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
const std::string kLost = "tray: the connection to the session bus was lost";

// The agent on a bus of the test's, with a recording browser opener, its item
// registered and its menu complete.
struct HostileTrayAgent {
  zt::FakeCommands fakes;
  std::unique_ptr<zt::Agent> agent;
  std::string service;

  HostileTrayAgent(zt::TestPanel& panel, const std::string& busAddress) {
    fakes.recorder("xdg-open");
    zt::AgentOptions options;
    options.env = {"DBUS_SESSION_BUS_ADDRESS=" + busAddress, fakes.pathEntry()};
    agent = std::make_unique<zt::Agent>(options);
    service = "org.kde.StatusNotifierItem-" + std::to_string(process().pid()) + "-1";
    if (!panel.waitFor([&] {
          const auto& seen = panel.signalsSeen();
          return !panel.registrations().empty() &&
                 std::find(seen.begin(), seen.end(), "LayoutUpdated 4 0") != seen.end();
        })) {
      throw std::runtime_error("the tray did not come up: " + process().err());
    }
  }
  zt::ChildProcess& process() { return agent->process(); }
};

// The entries' ids as the menu's layout has them.
std::vector<int32_t> entryIds(zt::TestPanel& panel, const std::string& service) {
  std::vector<int32_t> ids;
  for (const auto& child : panel.layout(service, "/MenuBar").second.children) ids.push_back(child.id);
  return ids;
}

TEST(HostileTray, CallsOfHalfAMillionIdsAreAnsweredInProportionToTheMenu) {
  // dbus-daemon's own limits: a reply past 32 MB would make the bus drop the
  // agent.
  zt::PrivateBus bus;
  zt::TestPanel panel(bus);
  panel.becomeWatcher();
  HostileTrayAgent tray(panel, bus.address());
  const std::string& service = tray.service;
  const std::vector<int32_t> entries = entryIds(panel, service);
  // "Sair", "Sobre", the separator and the allowed sites.
  ASSERT_EQ(entries.size(), 4u);
  const int32_t sobre = entries[1];

  constexpr size_t kMany = 550'000;
  // Every known id over and over, the root among them, with unknown ones.
  std::vector<int32_t> repeated;
  const int32_t cycle[] = {entries[2], 99, 0, entries[0], -7, entries[1], entries[0]};
  for (size_t i = 0; i < kMany; ++i) repeated.push_back(cycle[i % std::size(cycle)]);
  std::vector<int32_t> distinctUnknown;
  for (size_t i = 0; i < kMany; ++i) distinctUnknown.push_back(1000 + static_cast<int32_t>(i));
  std::vector<int32_t> distinctUnknownAndOne = distinctUnknown;
  distinctUnknownAndOne[kMany / 2] = sobre;
  std::vector<int32_t> sameUnknownAndOne(kMany, 99);
  sameUnknownAndOne.back() = sobre;

  using Answer = zt::TestPanel::GroupAnswer;
  struct Case {
    std::string what;
    const std::vector<int32_t>* ids;
    Answer properties;   // GetGroupProperties: the entries answered
    Answer aboutToShow;  // AboutToShowGroup: the unknown ids
  } cases[] = {
      {"each known id many times", &repeated, {"", {entries[2], 0, entries[0], entries[1]}}, {"", {99, -7}}},
      {"distinct unknown ids only", &distinctUnknown, {"", {}}, {kInvalidArgs, {}}},
      {"distinct unknown ids and one known", &distinctUnknownAndOne, {"", {sobre}}, {kLimitsExceeded, {}}},
      {"one unknown id many times and one known", &sameUnknownAndOne, {"", {sobre}}, {"", {99}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(panel.groupProperties(service, "/MenuBar", *c.ids), c.properties);
    EXPECT_EQ(panel.aboutToShowGroup(service, "/MenuBar", *c.ids), c.aboutToShow);
  }

  // A group that clicks "Sobre" a hundred thousand times opens the page once;
  // one that would need a reply of a hundred thousand unknown ids is refused
  // whole, its click with it.
  constexpr size_t kClicks = 100'000;
  std::vector<int32_t> clicks(kClicks, sobre);
  clicks[10] = 99;
  EXPECT_EQ(panel.eventGroup(service, "/MenuBar", clicks, "clicked"), (Answer{"", {99}}));
  ASSERT_TRUE(zt::eventually([&] { return tray.fakes.calls("xdg-open").size() == 1; }));
  std::vector<int32_t> refused(distinctUnknown.begin(), distinctUnknown.begin() + kClicks);
  refused.back() = sobre;
  EXPECT_EQ(panel.eventGroup(service, "/MenuBar", refused, "clicked"), (Answer{kLimitsExceeded, {}}));
  // Answered after the groups, so also after any click they made.
  EXPECT_EQ(entryIds(panel, service), entries);
  EXPECT_EQ(tray.fakes.calls("xdg-open").size(), 1u);

  // The item never left the bus.
  EXPECT_EQ(panel.timesGone(service), 0u);
  EXPECT_EQ(tray.process().err().find(kLost), std::string::npos) << tray.process().err();
  EXPECT_TRUE(tray.process().running());
}

TEST(HostileTray, ABusThatStopsTakingTheAgentsMessagesGetsNoMoreAnswersUntilItTakesThemAgain) {
  // As a desktop's session bus, which lets a caller wait on many answers.
  zt::PrivateBus bus("  <limit name=\"max_replies_per_connection\">50000</limit>\n");
  zt::BusRelay relay(bus);
  zt::TestPanel panel(bus);
  panel.becomeWatcher();
  HostileTrayAgent tray(panel, relay.address());
  const std::vector<int32_t> entries = entryIds(panel, tray.service);

  // The agent's answers fill its socket, then its own queue up to the cap.
  relay.holdClients(true);
  const std::string backedUp = "tray: the session bus is not taking the agent's messages";
  size_t sent = 0;
  while (!tray.process().waitForErr(backedUp, 200ms) && sent < 60'000) {
    panel.sendLayoutCalls(tray.service, "/MenuBar", 500);
    sent += 500;
  }
  ASSERT_NE(tray.process().err().find(backedUp), std::string::npos)
      << sent << " calls sent; the agent wrote:\n" << tray.process().err();
  // Past the cap, calls are left unanswered: none of these waits in the
  // agent's memory. The last one is marked so the test knows when the
  // agent has taken them all.
  const std::string marker = "marked-call-of-the-test";
  relay.watchFor(marker);
  const uint64_t late = panel.sendLayoutCalls(tray.service, "/MenuBar", 5'000, marker);
  ASSERT_TRUE(zt::eventually([&] { return relay.markerTakenByClients(); }));

  // Once the bus reads again, what waited goes out and the agent answers.
  relay.holdClients(false);
  EXPECT_EQ(entryIds(panel, tray.service), entries);
  // The answer to that call came after every one that waited before it.
  panel.waitFor([] { return true; }, 0ms);
  EXPECT_GT(panel.layoutCallsAnswered(), 0u);
  // Only the marked call may still have been on its way through the agent.
  EXPECT_LE(panel.layoutCallsAnswered(late), 1u);
  EXPECT_EQ(panel.timesGone(tray.service), 0u);
  EXPECT_TRUE(tray.process().running());
  // One line, however many calls went unanswered.
  const std::string err = tray.process().err();
  EXPECT_EQ(err.find(backedUp, err.find(backedUp) + 1), std::string::npos) << err;
}

}  // namespace
