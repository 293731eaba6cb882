// What the tray tells the user when the agent cannot serve or "Sobre" cannot
// open the page, and how the agent follows its session bus: a connection
// lost while the bus stays is made again, a bus that goes away ends the agent.
// The real agent on a dbus-daemon of the test's own, with a panel and a
// notification server of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar/icon.h"
#include "menubar/icon_pixmap.h"
#include "menubar/tray_menu_bar.h"
#include "kit/session_bus_fixture.h"
#include "runtime/build_config.h"
#include "kit/eventually.h"
#include "kit/locales.h"

using namespace zavivede;
namespace zt = zavivede::testing;
using namespace std::chrono_literals;

namespace {

bool sawSignal(const zt::TestPanel& panel, const std::string& member) {
  const auto& seen = panel.signalsSeen();
  return std::find(seen.begin(), seen.end(), member) != seen.end();
}

// The agent on a bus of the test's, with a recording browser opener unless
// the test brings its own PATH.
struct AgentOnBus {
  zt::FakeCommands fakes;
  std::unique_ptr<zt::Agent> agent;

  AgentOnBus(const std::string& busAddress, uint16_t port = 0, std::vector<std::string> env = {}) {
    fakes.recorder("xdg-open");
    zt::AgentOptions options;
    options.port = port;
    options.env = std::move(env);
    options.env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    options.env.push_back(fakes.pathEntry());
    agent = std::make_unique<zt::Agent>(options);
  }
  zt::ChildProcess& process() { return agent->process(); }
  std::string service() { return "org.kde.StatusNotifierItem-" + std::to_string(process().pid()) + "-1"; }
};

// "Sair"'s way out: its lines, "BY" after them and status 0.
void expectEndedAsOnSair(zt::ChildProcess& process) {
  EXPECT_EQ(process.waitExit(), 0) << process.out() << process.err();
  EXPECT_TRUE(process.waitForOut("BY"));
  std::string out = process.out();
  size_t requested = out.find("Requesting quit\nFinished quitting\n");
  ASSERT_NE(requested, std::string::npos) << out;
  EXPECT_NE(out.find("BY", requested), std::string::npos) << out;
}

// The port_holder helper listening on the port, started under `name` (the
// name lsof and the kernel show), or as the user nobody when the name is
// empty.
class PortHolder {
 public:
  PortHolder(const std::string& name, uint16_t port, std::vector<std::string> flags = {}) {
    std::string helper = std::string(ZV_TEST_HELPERS_DIR) + "/port_holder";
    zt::ProcessOptions options;
    options.args = {std::to_string(port)};
    options.args.insert(options.args.end(), flags.begin(), flags.end());
    if (name.empty()) {
      options.program = "/usr/bin/setpriv";
      options.args.insert(options.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", helper});
    } else {
      options.program = dir_.path() + "/" + name;
      std::filesystem::create_symlink(helper, options.program);
      options.argv0 = name;
    }
    options.env = {"PATH=/usr/bin:/bin"};
    process_ = std::make_unique<zt::ChildProcess>(options);
    if (!process_->waitForOut("ready\n")) throw std::runtime_error("port_holder did not start: " + process_->err());
  }
  std::string pid() const { return std::to_string(process_->pid()); }

 private:
  zt::TempDir dir_;
  std::unique_ptr<zt::ChildProcess> process_;
};

TEST(TrayAttention, TheTrayAndOneNotificationSayWhyTheAgentCannotServeAndWhatToDo) {
  struct Case {
    std::string what;
    std::optional<std::string> holderName;  // empty: another user's
    std::vector<std::string> holderFlags;
    bool notificationServer;
    std::string summary;
    std::string detail;  // with {port} and {pid}; {error}: the listener's error, whatever it says
    int status;
    std::vector<std::string> env = {};
    std::string line = "";  // a line of standard output that says it, with {port} and {pid}
  };
  auto decoded = menubar::decodeIco(menubar::icon::attentionData);
  ASSERT_TRUE(decoded) << decoded.error().message;
  const std::vector<menubar::Pixmap> attentionImages = *decoded;
  const std::string portInUse = "ZaVivede: port in use";
  const std::string notACopy = "python3 (PID {pid}) holds port {port}. Close python3, then start ZaVivede again.";
  const Case cases[] = {
      {"a port that cannot be listened on", std::nullopt, {}, true, "ZaVivede is offline",
       "Port {port} could not be opened, and no program holds it. Start ZaVivede again in a moment. ({error})", 0,
       {"KX_VIRODI_API_PORT=99999"}},
      {"a program that is not a copy", "python3", {}, true, portInUse, notACopy, 0, {},
       "port {port} is held by python3 (PID {pid}), which is not a copy of this agent; it was left running"},
      // 14 letters and a "ç": the kernel keeps 15 bytes, half of the "ç".
      {"a name the kernel cuts inside a character", "servidor-local\u00e7", {}, true, portInUse,
       "servidor-local\ufffd (PID {pid}) holds port {port}. Close servidor-local\ufffd, then start ZaVivede again.",
       0},
      {"no notification server", "python3", {}, false, portInUse, notACopy, 0},
      {"a copy that survives", "VirodiIgn", {"--ignore-term"}, true, portInUse,
       "VirodiIgn (PID {pid}), an older ZaVivede, did not end when asked to. End it with kill -KILL {pid}, then "
       "start ZaVivede again.",
       0},
      // Ends listening when asked to, but keeps the port bound.
      {"the second listener failing", "VirodiSly", {"--rebind-on-term"}, true, "ZaVivede has quit",
       "ZaVivede ended its older copy but could not open port {port} itself, and has quit. Start it again. (listen "
       "tcp 127.0.0.1:{port}: bind: Address already in use)",
       1},
      // The user's language: the notification, the tooltip and the line.
      {"a program that is not a copy, in Portuguese", "python3", {}, true, "ZaVivede: porta em uso",
       "python3 (PID {pid}) ocupa a porta {port}. Feche o python3 e inicie o ZaVivede de novo.", 0,
       {"LANG=pt_BR.UTF-8"},
       "a porta {port} está ocupada por python3 (PID {pid}), que não é uma cópia deste agente; ele foi deixado em "
       "execução"},
      // Last: skipped where it cannot run.
      {"a program of another user", "", {}, true, portInUse,
       "A program of another user (uid 65534) holds port {port}. That user must close it first; then start "
       "ZaVivede again.",
       0, {}, "port {port} is held by a program of another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.holderName && c.holderName->empty() && (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))) {
      GTEST_SKIP() << "a listener of another user needs root and setpriv";
    }
    if (c.env == std::vector<std::string>{"LANG=pt_BR.UTF-8"} && !zt::isLocaleInstalled("pt_BR.UTF-8")) {
      GTEST_SKIP() << "pt_BR.UTF-8 is not installed (scripts/deps.sh makes it)";
    }
    zt::PrivateBus bus;
    zt::TestPanel panel(bus);
    panel.becomeWatcher();
    if (c.notificationServer) panel.becomeNotificationServer();
    uint16_t port = zt::reservePort();
    std::unique_ptr<PortHolder> holder;
    if (c.holderName) holder = std::make_unique<PortHolder>(*c.holderName, port, c.holderFlags);
    std::string portShown = std::to_string(port);
    for (const std::string& variable : c.env) {
      if (variable.starts_with("KX_VIRODI_API_PORT=")) portShown = variable.substr(variable.find('=') + 1);
    }
    auto filledIn = [&](std::string text) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{port}", portShown},
                                {"{pid}", holder ? holder->pid() : ""}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
      }
      return text;
    };
    const std::string detail = filledIn(c.detail);
    // The detail as the user reads it: exactly, or around the listener's error.
    auto isTheDetail = [&](const std::string& told) {
      size_t error = detail.find("{error}");
      if (error == std::string::npos) return told == detail;
      std::string after = detail.substr(error + 7);
      return told.size() > detail.size() - 7 && told.starts_with(detail.substr(0, error)) && told.ends_with(after);
    };

    AgentOnBus agent(bus.address(), port, c.env);
    const std::string service = agent.service();
    if (c.status != 0) {
      // Told before the agent ends: the panel reads the notification the
      // agent flushed on its way out.
      EXPECT_EQ(agent.process().waitExit(), c.status) << agent.process().out();
      ASSERT_TRUE(panel.waitFor([&] { return !panel.notifications().empty(); }))
          << agent.process().err() << ::testing::PrintToString(panel.signalsSeen());
    } else {
      ASSERT_TRUE(panel.waitFor([&] { return sawSignal(panel, "NewStatus NeedsAttention"); }))
          << agent.process().out() << agent.process().err();
      EXPECT_EQ(panel.textProperty(service, "Status"), "NeedsAttention");
      EXPECT_TRUE(isTheDetail(panel.toolTip(service).second)) << panel.toolTip(service).second << "\n" << detail;
      // What a panel draws while the item needs attention: the icon with its
      // warning mark.
      std::vector<zt::Pixmap> attentionIcon = panel.iconPixmap(service, "AttentionIconPixmap");
      ASSERT_EQ(attentionIcon.size(), attentionImages.size());
      for (size_t i = 0; i < attentionIcon.size(); ++i) {
        EXPECT_EQ(attentionIcon[i].width, attentionImages[i].width);
        EXPECT_TRUE(attentionIcon[i].argb == attentionImages[i].argb) << attentionIcon[i].width;
      }
      if (c.notificationServer) {
        ASSERT_TRUE(panel.waitFor([&] { return !panel.notifications().empty(); }));
      }
      EXPECT_TRUE(agent.process().running()) << "the menu stays";
      agent.process().signal(SIGTERM);
      expectEndedAsOnSair(agent.process());
      // Whatever the agent sent has arrived once its name is gone.
      ASSERT_TRUE(panel.waitFor([&] { return panel.timesGone(service) == 1; }));
    }
    if (c.notificationServer) {
      ASSERT_EQ(panel.notifications().size(), 1u) << "said once";
      const auto& said = panel.notifications()[0];
      EXPECT_EQ(said.appName, "ZaVivede");
      EXPECT_EQ(said.icon, "zavivede");
      EXPECT_EQ(said.summary, c.summary);
      // Short enough for a notification server not to cut it: xfce4-notifyd
      // shows a summary of about 22 characters and six lines of the body,
      // some 130 characters, before the error's words.
      EXPECT_LE(zt::charactersIn(said.summary), 22u) << said.summary;
      std::string beforeTheError = said.body;
      if (beforeTheError.ends_with(")")) beforeTheError.resize(beforeTheError.rfind(" ("));
      EXPECT_LE(zt::charactersIn(beforeTheError), 130u) << said.body;
      EXPECT_TRUE(isTheDetail(said.body)) << said.body << "\n" << detail;
    }
    if (!c.line.empty()) {
      EXPECT_NE(agent.process().out().find("\n" + filledIn(c.line) + "\n"), std::string::npos)
          << agent.process().out();
    }
    EXPECT_EQ(agent.process().err().find("notification"), std::string::npos) << agent.process().err();
    if (c.status == 0) {
      EXPECT_EQ(agent.process().err(), "") << "no error noise";
    }
  }
}

TEST(TrayAttention, AnAgentThatServesAsksForNoAttention) {
  zt::PrivateBus bus;
  zt::TestPanel panel(bus);
  panel.becomeWatcher();
  panel.becomeNotificationServer();
  AgentOnBus agent(bus.address());
  ASSERT_TRUE(agent.agent->waitListening());
  ASSERT_TRUE(panel.waitFor([&] { return sawSignal(panel, "LayoutUpdated 3 0"); })) << agent.process().err();
  EXPECT_EQ(panel.textProperty(agent.service(), "Status"), "Active");
  EXPECT_EQ(panel.toolTip(agent.service()), (std::pair<std::string, std::string>{"ZAVIVEDE", ""}));
  agent.process().signal(SIGTERM);
  expectEndedAsOnSair(agent.process());
  ASSERT_TRUE(panel.waitFor([&] { return panel.timesGone(agent.service()) == 1; }));
  EXPECT_TRUE(panel.notifications().empty());
  EXPECT_FALSE(sawSignal(panel, "NewStatus NeedsAttention"));
}

TEST(TraySession, TheAgentEndsWithItsSessionBusAsOnSair) {
  zt::PrivateBus bus;
  zt::TestPanel panel(bus);
  panel.becomeWatcher();
  AgentOnBus agent(bus.address());
  ASSERT_TRUE(panel.waitFor([&] { return !panel.registrations().empty(); })) << agent.process().err();
  ASSERT_TRUE(agent.agent->waitListening());

  // Whatever the agent is doing then: still completing its menu, or idle.
  bus.stop();
  expectEndedAsOnSair(agent.process());
  ASSERT_TRUE(agent.process().waitForErr("; the agent quits with the session\n")) << agent.process().err();
  // The loss, then the end; nothing about signals the lost connection could
  // not carry.
  std::string err = agent.process().err();
  EXPECT_NE(err.find("tray: the connection to the session bus was lost; connecting again\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("tray: the session bus went away ("), std::string::npos) << err;
  EXPECT_EQ(err.find("announce"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_FALSE(zt::isListening(agent.agent->port())) << "the API went with it";
}

TEST(TraySession, AConnectionLostWhileTheBusStaysIsMadeAgain) {
  zt::PrivateBus bus;
  zt::BusRelay relay(bus);
  zt::TestPanel panel(bus);
  panel.becomeWatcher();
  panel.becomeNotificationServer();
  uint16_t port = zt::reservePort();
  PortHolder holder("python3", port);
  AgentOnBus agent(relay.address(), port);
  const std::string service = agent.service();
  ASSERT_TRUE(panel.waitFor([&] {
    return sawSignal(panel, "LayoutUpdated 4 0") && !panel.notifications().empty() && !panel.registrations().empty();
  })) << agent.process().err();
  ASSERT_EQ(relay.connections(), 1);

  relay.dropConnections();
  ASSERT_TRUE(panel.waitFor([&] { return panel.registrations().size() == 2; })) << agent.process().err();
  EXPECT_EQ(panel.registrations(), (std::vector<std::string>{service, service}));
  EXPECT_TRUE(agent.process().waitForErr("tray: connected to the session bus again\n")) << agent.process().err();
  EXPECT_NE(agent.process().err().find("tray: the connection to the session bus was lost; connecting again\n"),
            std::string::npos)
      << agent.process().err();
  EXPECT_TRUE(agent.process().running());

  // The item as it was: its menu, and still asking for attention, without a
  // second notification.
  EXPECT_EQ(panel.textProperty(service, "Id"), "zavivede");
  EXPECT_EQ(panel.textProperty(service, "Status"), "NeedsAttention");
  auto [title, description] = panel.toolTip(service);
  EXPECT_EQ(title, "ZAVIVEDE");
  EXPECT_NE(description.find("Close python3, then start ZaVivede again."), std::string::npos) << description;
  auto [revision, root] = panel.layout(service, "/MenuBar");
  EXPECT_EQ(root.children.size(), 4u);
  EXPECT_EQ(root.children.at(0).properties.at("label"), "Sair");

  // "Sair" on the new connection.
  EXPECT_EQ(panel.click(service, "/MenuBar", root.children[0].id), "");
  expectEndedAsOnSair(agent.process());
  ASSERT_TRUE(panel.waitFor([&] { return panel.timesGone(service) == 2; }));
  EXPECT_EQ(panel.notifications().size(), 1u);
}

TEST(TraySobre, AnOpenerThatFailsLeavesOneLineWithItsReason) {
  struct Case {
    std::string what;
    std::string script;  // the stand-in xdg-open; empty: none on PATH
    std::string reason;
  };
  const Case cases[] = {
      {"not installed", "", "cannot start xdg-open: No such file or directory"},
      {"exits with 1", "exit 1", "xdg-open: exit status 1"},
      {"killed", "kill -KILL $$", "xdg-open: signal: Killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::PrivateBus bus;
    zt::TestPanel panel(bus);
    panel.becomeWatcher();
    zt::FakeCommands opener;
    if (!c.script.empty()) opener.script("xdg-open", c.script);
    // The first PATH wins: the opener's folder and nothing else, as on a
    // machine without xdg-utils.
    AgentOnBus agent(bus.address(), 0, {"PATH=" + opener.dir()});
    const std::string service = agent.service();
    ASSERT_TRUE(panel.waitFor([&] { return sawSignal(panel, "LayoutUpdated 3 0"); })) << agent.process().err();
    auto [revision, root] = panel.layout(service, "/MenuBar");
    ASSERT_EQ(root.children.at(1).properties.at("label"), "Sobre");

    EXPECT_EQ(panel.click(service, "/MenuBar", root.children[1].id), "");
    std::string line = "Sobre: opening " + std::string(build::storePageUrl) + " failed: " + c.reason + "\n";
    ASSERT_TRUE(agent.process().waitForErr(line)) << agent.process().err();
    agent.process().signal(SIGTERM);
    expectEndedAsOnSair(agent.process());
    std::string err = agent.process().err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

}  // namespace
