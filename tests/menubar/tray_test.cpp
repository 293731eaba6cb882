// The tray icon on a session bus of the test's own, read by a panel of the
// test's own, as a desktop's panel reads it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "menubar/icon.h"
#include "menubar/icon_pixmap.h"
#include "menubar/menu.h"
#include "menubar/tray_menu_bar.h"
#include "kit/sim/held_server.h"
#include "kit/test_http.h"
#include "kit/eventually.h"
#include "kit/session_bus_fixture.h"

using namespace zavivede;
namespace zt = zavivede::testing;
using namespace std::chrono_literals;

namespace {

// Checks the tray over D-Bus from the panel's side, and the decoding of the icon it shows. The
// Tray tests start the agent as a child process, wait for a signal, a registration or a line of
// its output, and then read properties or click entries over the bus. The TrayMenuBar test runs
// the tray inside the test process, so it can compare the whole list of signals and see the loop
// end. Menu entries arrive one at a time, each raising the layout's revision, so a test waits for
// the revision it needs before it reads the menu. The IconPixmap tests need no bus: they give the
// decoder the built-in icon, whole and then damaged.
constexpr const char* kStorePage = "https://store.test/loja/plugin";

// The pixel (x, y), counted from the top left, of the built-in icon's first
// image, of 64 pixels, as the ICO file holds it (bottom-up rows of blue,
// green, red, alpha), in ARGB.
std::array<uint8_t, 4> icoPixel(int x, int y) {
  const auto& d = menubar::icon::data;
  // An ICO file starts with a 6-byte header and then 16-byte entries, whose last four bytes are
  // the image's offset, little-endian. For the first entry that is 6 + 12 = 18, hence bytes 18 to
  // 21.
  size_t image = d[18] | d[19] << 8 | d[20] << 16 | static_cast<size_t>(d[21]) << 24;  // the first entry's offset
  // The 40 skips the bitmap header in front of the pixels. Rows are stored from the bottom, so the
  // top left pixel (0, 0) is in stored row 63 and begins 63 * 64 * 4 = 16128 bytes after the
  // header.
  const uint8_t* p = &d[image + 40 + ((63 - y) * 64 + x) * 4];
  // Reverses the stored blue, green, red, alpha, so that the result compares directly with
  // pixmapPixel().
  return {p[3], p[2], p[1], p[0]};
}

// Reads a pixmap whose rows run top down, so y needs no flip here, unlike in icoPixel(). There is
// no bounds check: x and y must lie inside the pixmap.
std::array<uint8_t, 4> pixmapPixel(const zt::Pixmap& pixmap, int x, int y) {
  const uint8_t* p = &pixmap.argb[static_cast<size_t>((y * pixmap.width + x) * 4)];
  return {p[0], p[1], p[2], p[3]};
}

// The labels of the root's children; "---" for a separator.
std::vector<std::string> labels(const zt::MenuNode& root) {
  std::vector<std::string> out;
  for (const auto& child : root.children) {
    // A line that is not a separator may carry no "type" at all, so its absence is no error. A
    // missing "label" on such a line is one: at() throws and the test fails.
    auto type = child.properties.find("type");
    out.push_back(type != child.properties.end() && type->second == "separator" ? "---"
                                                                                 : child.properties.at("label"));
  }
  return out;
}

// Compares the whole recorded text, arguments included: "LayoutUpdated 4 0" is revision 4 of the
// root, and neither revision 3 nor a submenu's update matches it.
bool hasSignal(const zt::TestPanel& panel, const std::string& member) {
  const auto& seen = panel.signalsSeen();
  return std::find(seen.begin(), seen.end(), member) != seen.end();
}

// The agent on the test's bus, with a recording browser opener.
struct TrayAgent {
  // Declared before the agent, and so destroyed after it: the folder on the agent's PATH outlives
  // the process that uses it.
  zt::FakeCommands fakes;
  std::unique_ptr<zt::Agent> agent;

  explicit TrayAgent(std::vector<std::string> busEnvironment) {
    // The recorder has to exist before the agent starts, or a click on "Sobre" could reach a real
    // browser opener or none.
    fakes.recorder("xdg-open");
    zt::AgentOptions options;
    options.env = std::move(busEnvironment);
    options.env.push_back(fakes.pathEntry());
    agent = std::make_unique<zt::Agent>(options);
  }
  zt::ChildProcess& process() { return agent->process(); }
  // The name is built from the child's process id and a fixed 1, so a test knows which service to
  // ask before the item has registered.
  std::string serviceName() { return "org.kde.StatusNotifierItem-" + std::to_string(process().pid()) + "-1"; }
};

void expectQuitLines(zt::ChildProcess& process) {
  // The exit is awaited first, so the checks below read the output of a process that has ended. A
  // status other than 0 prints both streams.
  EXPECT_EQ(process.waitExit(), 0) << process.out() << process.err();
  EXPECT_TRUE(process.waitForOut("BY"));
  std::string out = process.out();
  size_t requested = out.find("Requesting quit\n");
  ASSERT_NE(requested, std::string::npos) << out;
  // Searches from the quit request onwards, so a "BY" printed earlier does not count. Unlike a
  // check of the whole text, this leaves room for other lines between the two.
  EXPECT_NE(out.find("BY", requested), std::string::npos) << out;
}

TEST(Tray, ThePanelGetsTheIconTheTooltipAndTheMenuAndItsClicksWork) {
  zt::PrivateBus bus;
  zt::TestPanel panel(bus);
  panel.becomeWatcher();
  TrayAgent tray({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  const std::string service = tray.serviceName();

  // Registration, startup and the menu are awaited separately, since each is seen through a
  // different channel: the watcher, standard output and the layout signals.
  ASSERT_TRUE(panel.waitFor([&] { return !panel.registrations().empty(); })) << tray.process().err();
  EXPECT_EQ(panel.registrations(), std::vector<std::string>{service});
  ASSERT_TRUE(tray.process().waitForOut("Enabling app...Done!")) << tray.process().out();
  // The menu is complete once the layout has been announced four times: the
  // sites the user allowed come last.
  ASSERT_TRUE(panel.waitFor([&] { return hasSignal(panel, "LayoutUpdated 4 0"); })) << tray.process().err();

  EXPECT_EQ(panel.textProperty(service, "Id"), "zavivede");
  EXPECT_EQ(panel.textProperty(service, "Title"), "ZaVivede");
  EXPECT_EQ(panel.textProperty(service, "Status"), "Active");
  EXPECT_EQ(panel.textProperty(service, "Category"), "ApplicationStatus");
  EXPECT_EQ(panel.textProperty(service, "Menu", "o"), "/MenuBar");
  EXPECT_TRUE((panel.basicProperty<int>(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ItemIsMenu",
                                        'b')));
  EXPECT_EQ(panel.toolTipTitle(service), "ZAVIVEDE");
  EXPECT_EQ((panel.basicProperty<uint32_t>(service, "/MenuBar", "com.canonical.dbusmenu", "Version", 'u')), 3u);

  // Every image of the built-in icon, for the panel to pick the size it
  // draws.
  std::vector<zt::Pixmap> icons = panel.iconPixmap(service);
  auto images = menubar::decodeIco(menubar::icon::data);
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(icons.size(), images->size());
  std::vector<int> sides;
  for (size_t i = 0; i < icons.size(); ++i) {
    sides.push_back(icons[i].width);
    EXPECT_EQ(icons[i].height, icons[i].width);
    EXPECT_EQ(icons[i].height, (*images)[i].height);
    EXPECT_TRUE(icons[i].argb == (*images)[i].argb) << icons[i].width;
  }
  // The order matters as well as the sizes: icoPixel() reads the first directory entry only, and
  // the comparison below relies on that entry being the image of 64 pixels.
  EXPECT_EQ(sides, (std::vector<int>{64, 48, 32, 24, 22, 16}));
  ASSERT_EQ(icons[0].argb.size(), 64u * 64u * 4u);
  // Two images that are both blank would compare equal, so the fully opaque pixels are counted
  // too, and more than 100 of them are required.
  int opaque = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      EXPECT_EQ(pixmapPixel(icons[0], x, y), icoPixel(x, y)) << x << "," << y;
      if (icoPixel(x, y)[0] == 0xff) ++opaque;
    }
  }
  EXPECT_GT(opaque, 100) << "the pen is drawn";
  EXPECT_EQ(pixmapPixel(icons[0], 0, 0)[0], 0) << "the corner is transparent";

  auto [revision, root] = panel.layout(service, "/MenuBar");
  EXPECT_EQ(revision, 4u);
  EXPECT_EQ(root.properties.at("children-display"), "submenu");
  ASSERT_EQ(labels(root), (std::vector<std::string>{"Sair", "Sobre", "---", "Allowed sites"}));
  for (const auto& child : root.children) {
    EXPECT_EQ(child.properties.at("enabled"), "true");
    EXPECT_EQ(child.properties.at("visible"), "true");
  }
  EXPECT_EQ(root.children[0].properties.at("accessible-desc"), "Fechar plugin");
  // 99 is an id no entry has; the menu has the root and four lines.
  EXPECT_EQ(panel.click(service, "/MenuBar", 99), "org.freedesktop.DBus.Error.InvalidArgs");

  // A group call fails when none of its ids is known; one known id makes it
  // an answer that lists the unknown ones.
  using Answer = zt::TestPanel::GroupAnswer;
  // This is the id of "Sair" on purpose: a group event wrongly taken as a click would end the
  // agent, which the running() check after the loop would show.
  const int32_t known = root.children[0].id;
  struct GroupCase {
    std::vector<int32_t> ids;
    Answer expected;
  };
  const std::string invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
  // Each expected answer is an error name, empty for success, and the ids not found. {99, known,
  // 1000} succeeds and returns {99, 1000} in the order asked, while {99} alone is an error with no
  // list. An empty request has nothing unknown in it and succeeds.
  const GroupCase groupCases[] = {
      {{99}, {invalidArgs, {}}},
      {{99, -5, 1000}, {invalidArgs, {}}},
      {{known}, {"", {}}},
      {{99, known, 1000}, {"", {99, 1000}}},
      {{0}, {"", {}}},  // the root
      {{}, {"", {}}},
  };
  for (const auto& c : groupCases) {
    std::string shown;
    for (int32_t id : c.ids) shown += std::to_string(id) + " ";
    EXPECT_EQ(panel.hoverGroup(service, "/MenuBar", c.ids), c.expected) << "EventGroup " << shown;
    EXPECT_EQ(panel.aboutToShowGroup(service, "/MenuBar", c.ids), c.expected) << "AboutToShowGroup " << shown;
  }
  EXPECT_TRUE(tray.process().running()) << "no event of a group clicked Sair";

  EXPECT_EQ(panel.click(service, "/MenuBar", root.children[1].id), "");
  // The answer to the click does not mean that the opener has run yet, so its record is awaited
  // before it is compared.
  ASSERT_TRUE(zt::eventually([&] { return tray.fakes.calls("xdg-open").size() == 1; }));
  EXPECT_EQ(tray.fakes.calls("xdg-open"), std::vector<std::string>{build::storePageUrl});

  // "Sair" comes last because it ends the process that every check above talks to.
  EXPECT_EQ(panel.click(service, "/MenuBar", root.children[0].id), "");
  expectQuitLines(tray.process());
}

// The panel is given the theme icons' names when the theme has the icons,
// each on its own (a theme may hold the icon of an older package, without
// the attention variant), and the pixels in any case.
TEST(Tray, NamesTheThemeIconsOnlyWhenTheThemeHasThem) {
  struct Case {
    std::string what;
    std::vector<std::string> installed;
  };
  const Case cases[] = {
      {"both installed", {"zavivede", "zavivede-attention"}},
      {"only the icon", {"zavivede"}},
      {"none", {}},
  };
  auto decoded = menubar::decodeIco(menubar::icon::attentionData);
  ASSERT_TRUE(decoded) << decoded.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zt::PrivateBus bus;
    zt::TestPanel panel(bus);
    panel.becomeWatcher();
    zt::TempDir data;
    // The folder is created in every case, even when no icon goes into it, so "none" tests a theme
    // folder that lacks the icons, not a missing one.
    std::filesystem::create_directories(data.path() + "/icons/hicolor/24x24/apps");
    for (const std::string& name : c.installed) {
      zt::writeFile(data.path() + "/icons/hicolor/24x24/apps/" + name + ".png",
                    zt::readFile(std::string(ZV_ICON_DIR) + "/" + name + "-24.png"));
    }
    auto has = [&](const std::string& name) {
      return std::find(c.installed.begin(), c.installed.end(), name) != c.installed.end();
    };
    // Pointing XDG_DATA_DIRS at the temporary folder makes the files written above the ones that
    // decide, rather than icons installed on the machine in its usual data folders.
    TrayAgent tray({"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "XDG_DATA_DIRS=" + data.path()});
    const std::string service = tray.serviceName();
    // The icon properties are read only after both icon signals. Read earlier, an empty name could
    // mean "not set yet" instead of "not in the theme".
    ASSERT_TRUE(panel.waitFor([&] {
      return hasSignal(panel, "NewIcon") && hasSignal(panel, "NewAttentionIcon") && !panel.registrations().empty();
    })) << tray.process().err();
    EXPECT_EQ(panel.textProperty(service, "IconName"), has("zavivede") ? "zavivede" : "");
    EXPECT_EQ(panel.textProperty(service, "AttentionIconName"),
              has("zavivede-attention") ? "zavivede-attention" : "");
    EXPECT_EQ(panel.iconPixmap(service).size(), 6u);
    std::vector<zt::Pixmap> attention = panel.iconPixmap(service, "AttentionIconPixmap");
    ASSERT_EQ(attention.size(), decoded->size());
    // The sizes are asserted equal just above, so the same index is valid in both lists.
    for (size_t i = 0; i < attention.size(); ++i) {
      EXPECT_TRUE(attention[i].argb == (*decoded)[i].argb) << attention[i].width;
    }
    tray.process().signal(SIGTERM);
    expectQuitLines(tray.process());
  }
}

TEST(Tray, SairLetsARequestInFlightAnswerThenQuits) {
  zt::PrivateBus bus;
  zt::TestPanel panel(bus);
  panel.becomeWatcher();
  // Stands in for the remote service and keeps its reply back until release(), which lets the test
  // decide how long the agent's request stays open.
  sim::HeldServer business(sim::SimReply::json("[]"));
  TrayAgent tray({"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "KX_SH_APP_FULL=" + business.baseUrl(),
                  "KX_SH_APP=acme", "KX_SH_ID=loja-7", "KX_SH_KEY=k3y", "KX_API_BEARER=tok"});
  const std::string service = tray.serviceName();
  // Revision 3 is enough here: "Sair" is the first entry, so the test need not wait for the sites
  // that arrive with revision 4.
  ASSERT_TRUE(panel.waitFor([&] { return hasSignal(panel, "LayoutUpdated 3 0"); })) << tray.process().err();
  ASSERT_TRUE(tray.agent->waitListening());
  zt::TestConnection page(tray.agent->port());
  page.sendRaw("GET /list-tabela-de-preco/12345678909 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Without this wait the click could reach the agent before the request had gone out, and the
  // test would pass without anything in flight.
  ASSERT_TRUE(business.waitForHeld(1));

  auto [revision, root] = panel.layout(service, "/MenuBar");
  ASSERT_EQ(labels(root).at(0), "Sair");
  EXPECT_EQ(panel.click(service, "/MenuBar", root.children[0].id), "");
  // These lines show that the menu has finished quitting while the process still lives, so the
  // running() check that follows looks at the moment between the two.
  ASSERT_TRUE(tray.process().waitForOut("Requesting quit\nFinished quitting\n")) << tray.process().out();
  EXPECT_TRUE(tray.process().running()) << "the request in flight is waited for";
  // From here the order is fixed: the page gets its full answer, then the process ends, with "BY"
  // as the last thing it prints.
  business.release();
  std::string answer = page.readRaw();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n[]")) << answer;
  expectQuitLines(tray.process());
  EXPECT_TRUE(tray.process().out().ends_with("BY")) << tray.process().out();
}

TEST(Tray, RegistersWithAPanelThatStartsLaterAndAgainWhenItStartsAgain) {
  zt::PrivateBus bus;
  TrayAgent tray({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  // Waiting for this line proves that the agent looked for a panel and found none, so the first
  // pass below is a late registration and not an ordinary start.
  ASSERT_TRUE(tray.process().waitForErr("no panel shows status icons")) << tray.process().err();

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first panel" : "the panel again");
    // Each pass ends by destroying its panel, which leaves the bus without a watcher. The second
    // panel starts with an empty list, so one entry in it means that the agent registered anew.
    zt::TestPanel panel(bus);
    panel.becomeWatcher();
    ASSERT_TRUE(panel.waitFor([&] { return !panel.registrations().empty(); })) << tray.process().err();
    EXPECT_EQ(panel.registrations(), std::vector<std::string>{tray.serviceName()});
    EXPECT_EQ(panel.textProperty(tray.serviceName(), "Id"), "zavivede");
  }
  // SIGTERM, as the takeover sends it, still means "Sair".
  tray.process().signal(SIGTERM);
  expectQuitLines(tray.process());
}

TEST(Tray, TheSessionDecidesBetweenTrayAndHeadless) {
  struct Case {
    std::string what;
    // Says how the agent is told about the bus, if at all. The private bus and its panel run in
    // every case, so an empty registration list means that the agent did not use them, not that
    // there was no panel.
    enum { address, runtimeDir, emptyRuntimeDir, deadAddress, none } bus;
    bool tray;
  };
  const Case cases[] = {
      {"DBUS_SESSION_BUS_ADDRESS", Case::address, true},
      {"the socket bus in XDG_RUNTIME_DIR", Case::runtimeDir, true},
      {"XDG_RUNTIME_DIR without a bus", Case::emptyRuntimeDir, false},
      {"an address nobody listens on", Case::deadAddress, false},
      {"no session at all", Case::none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::PrivateBus bus;
    zt::TempDir empty;
    zt::TestPanel panel(bus);
    panel.becomeWatcher();
    std::vector<std::string> env;
    if (c.bus == Case::address) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    if (c.bus == Case::runtimeDir) env.push_back("XDG_RUNTIME_DIR=" + bus.runtimeDir());
    if (c.bus == Case::emptyRuntimeDir) env.push_back("XDG_RUNTIME_DIR=" + empty.path());
    // The path is inside an empty folder, so no socket exists there and connecting fails.
    if (c.bus == Case::deadAddress) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + empty.path() + "/bus");
    TrayAgent agent(env);
    ASSERT_TRUE(agent.agent->waitListening()) << agent.process().out();
    // The headless cases check that something is absent, so they first wait until startup is done;
    // otherwise an empty list might only mean that the agent was not ready.
    ASSERT_TRUE(agent.process().waitForOut("Enabling app...Done!")) << agent.process().out();
    if (c.tray) {
      EXPECT_TRUE(panel.waitFor([&] { return !panel.registrations().empty(); })) << agent.process().err();
    } else {
      EXPECT_TRUE(panel.registrations().empty());
      // Only an address that was given and failed earns a message. Without a bus to try, running
      // without an icon is a normal start and standard error stays empty.
      if (c.bus == Case::deadAddress) {
        EXPECT_TRUE(agent.process().waitForErr("the menu runs without an icon")) << agent.process().err();
      } else {
        EXPECT_EQ(agent.process().err(), "");
      }
    }
    // SIGINT here, where the other tests send SIGTERM: both must lead to the same quit lines, with
    // or without a tray.
    agent.process().signal(SIGINT);
    expectQuitLines(agent.process());
  }
}

// The tray in this process, on a loop thread of the test's own, to watch each
// change arrive at the panel.
TEST(TrayMenuBar, AnnouncesEachChangeAndDropsClicksNobodyWaitsFor) {
  zt::PrivateBus bus;
  zt::TestPanel panel(bus);
  panel.becomeWatcher();
  zt::TempDir home;
  zt::FakeCommands fakes;
  menubar::MenuConfig config;
  config.launchDir = home.path() + "/autostart";
  config.storePageUrl = kStorePage;
  // Records the address, then holds until the test lets it go.
  config.browserOpener = fakes.script(
      "opener", "printf '%s\\n' \"$*\" >> '" + fakes.logPath("opener") + "'\nwhile [ ! -e '" + fakes.dir() +
                    "/release' ]; do sleep 0.01; done\nrm -f '" + fakes.dir() + "/release'");

  auto notifier = platform::StatusNotifier::open(bus.connect(), "zavivede", "ZaVivede");
  ASSERT_TRUE(notifier) << notifier.error().message;
  // Taken before the move: moving the unique pointer passes on ownership but leaves the object
  // where it is, so this pointer can still be used below while the bar exists.
  const platform::StatusNotifier* item = notifier->get();
  menubar::TrayMenuBar bar(std::move(*notifier));
  // Atomic because the loop thread raises it while the test's thread owns it.
  std::atomic<int> exits = 0;
  std::thread loop([&] { bar.run([&] { menubar::onReady(bar, config); }, [&] { ++exits; }); });
  // Ends the loop however the test ends.
  std::shared_ptr<void> stop(nullptr, [&](void*) {
    if (!loop.joinable()) return;
    bar.quit();
    loop.join();
  });

  ASSERT_TRUE(panel.waitFor([&] { return hasSignal(panel, "LayoutUpdated 3 0") && !panel.registrations().empty(); }))
      << ::testing::PrintToString(panel.signalsSeen());
  const std::string itemService = panel.registrations().at(0);
  std::vector<std::string> seen = panel.signalsSeen();
  // The icons and the placeholder first, "Sair", then the login item step's
  // tooltip, "Sobre" and the separator, each announced once.
  EXPECT_EQ(seen, (std::vector<std::string>{"NewIcon", "NewAttentionIcon", "NewToolTip", "LayoutUpdated 1 0",
                                            "NewToolTip", "LayoutUpdated 2 0", "LayoutUpdated 3 0"}));
  EXPECT_EQ(panel.toolTipTitle(itemService), "ZAVIVEDE");
  auto [revision, root] = panel.layout(itemService, "/MenuBar");
  ASSERT_EQ(labels(root), (std::vector<std::string>{"Sair", "Sobre", "---"}));

  // "Sobre" while the opener still runs: nobody waits, the click is dropped.
  EXPECT_EQ(panel.click(itemService, "/MenuBar", root.children[1].id), "");
  // Makes sure that the first opener is running before the second click; without it the two clicks
  // could race and nothing would be known about a busy opener.
  ASSERT_TRUE(zt::eventually([&] { return fakes.calls("opener").size() == 1; }));
  EXPECT_EQ(panel.click(itemService, "/MenuBar", root.children[1].id), "");
  EXPECT_EQ(panel.click(itemService, "/MenuBar", root.children[2].id), "") << "a separator takes no click";
  zt::writeFile(fakes.dir() + "/release", "");
  ASSERT_TRUE(zt::eventually([&] { return !std::filesystem::exists(fakes.dir() + "/release"); }));
  // Still one call after two clicks: the second was answered without an error but started nothing.
  EXPECT_EQ(fakes.calls("opener"), std::vector<std::string>{kStorePage});

  EXPECT_EQ(panel.click(itemService, "/MenuBar", root.children[0].id), "");
  // Nobody calls quit() here, so the join returns only if "Sair" itself ended the loop. The guard
  // above then finds the thread no longer joinable and does nothing.
  loop.join();
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(bar.state().quitting);
  EXPECT_EQ(item->serviceName(), itemService);
}

TEST(IconPixmap, TheBuiltInIconBecomesArgbRowsTopDown) {
  auto images = menubar::decodeIco(menubar::icon::data);
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 6u);
  const menubar::Pixmap& pixmap = images->front();
  EXPECT_EQ(pixmap.width, 64);
  EXPECT_EQ(pixmap.height, 64);
  zt::Pixmap view{pixmap.width, pixmap.height, pixmap.argb};
  // The corners and the centre are joined by (20, 40) and (40, 20), which mirror each other, so
  // that mixing up rows and columns has a chance to show.
  for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {20, 40}, {40, 20}, {32, 32}}) {
    EXPECT_EQ(pixmapPixel(view, x, y), icoPixel(x, y)) << x << "," << y;
  }
}

TEST(IconPixmap, WhatItCannotReadIsAnError) {
  std::vector<uint8_t> good(menubar::icon::data.begin(), menubar::icon::data.end());
  // 6 + 16 * 6 = 102. The offsets added to it below are fields of the bitmap header: width at 4,
  // height at 8, bits per pixel at 14, compression at 16.
  const size_t first = 6 + 16 * 6;  // the first image's bitmap, after the directory
  const size_t lastEntry = 6 + 16 * 5;
  struct Case {
    std::string what;
    std::function<void(std::vector<uint8_t>&)> change;
    std::string error;
  };
  // The odd sizes follow from single bytes. 0x10 in the width's second byte adds 4096 to 64,
  // giving 4160. 0xff in the height's top byte turns the stored 128 into -16777088, and the
  // message shows half of it, -8388544, because an ICO bitmap's height counts the colour rows and
  // the mask rows together.
  const Case cases[] = {
      {"empty", [](auto& d) { d.clear(); }, "not an ICO file"},
      {"a cursor file", [](auto& d) { d[2] = 2; }, "not an ICO file"},
      {"no image", [](auto& d) { d[4] = 0; }, "not an ICO file"},
      {"the directory cut short", [](auto& d) { d.resize(50); }, "ICO file: the directory is cut short"},
      {"more images than entries", [](auto& d) { d[4] = 0xff; d[5] = 0xff; }, "ICO file: the directory is cut short"},
      {"cut short", [](auto& d) { d.resize(4000); }, "ICO file: the image lies outside the file"},
      {"offset past the end", [](auto& d) { d[18] = 0xff; d[19] = 0xff; }, "ICO file: the image lies outside the file"},
      {"8 bits per pixel", [&](auto& d) { d[first + 14] = 8; }, "ICO file: 8 bits per pixel, compression 0: only uncompressed 32-bit images are read"},
      {"compressed", [&](auto& d) { d[first + 16] = 3; }, "ICO file: 32 bits per pixel, compression 3: only uncompressed 32-bit images are read"},
      {"too wide", [&](auto& d) { d[first + 5] = 0x10; }, "ICO file: an image of 4160 by 64 pixels"},
      {"negative height", [&](auto& d) { d[first + 11] = 0xff; }, "ICO file: an image of 64 by -8388544 pixels"},
      // One bad image spoils the file: the panel gets all sizes or none.
      {"the last image compressed", [&](auto& d) {
         // Finds the last image through its own directory entry, as the decoder must. Three of the
         // offset's four bytes are enough for a file under 16 MiB.
         size_t at = d[lastEntry + 12] | d[lastEntry + 13] << 8 | d[lastEntry + 14] << 16;
         d[at + 16] = 3;
       }, "ICO file: 32 bits per pixel, compression 3: only uncompressed 32-bit images are read"},
      {"the last image past the end", [&](auto& d) { d[lastEntry + 15] = 0x7f; },
       "ICO file: the image lies outside the file"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so the damage done by one does not carry over to the next.
    std::vector<uint8_t> data = good;
    c.change(data);
    auto pixmap = menubar::decodeIco(data);
    ASSERT_FALSE(pixmap) << c.what;
    // The exact text is compared, since several cases differ only in which check refuses them; any
    // error at all would not show that the right one did.
    EXPECT_EQ(pixmap.error().message, c.error) << c.what;
  }
}

}  // namespace
