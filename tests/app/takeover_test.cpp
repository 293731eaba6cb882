#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "app/takeover.h"
#include "menubar/desktop_entry.h"
#include "menubar/launch_agent.h"
#include "kit/agent_process.h"
#include "kit/fake_commands.h"
#include "kit/test_http.h"

using namespace zavivede;
namespace zt = zavivede::testing;
using namespace std::chrono_literals;

namespace {

// ---- The pieces, on lsof output written by hand ----

// What lsof prints for a port with an older copy listening on it (on two
// sockets), a browser connected to it, the copy's side of that connection,
// and a UDP socket on the same number.
constexpr const char* kLsofOutput =
    "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
    "ZaVivede   4242  ana    7u  IPv4  81234      0t0  TCP localhost:ndmp (LISTEN)\n"
    "Google     1111  ana   30u  IPv4  99999      0t0  TCP localhost:55012->localhost:ndmp (ESTABLISHED)\n"
    "ZaVivede   4242  ana    9u  IPv4  81235      0t0  TCP localhost:ndmp->localhost:55012 (ESTABLISHED)\n"
    "xPIDx        77  ana    3u  IPv4     11      0t0  TCP *:ndmp (LISTEN)\n"
    "\n"
    "   \n"
    "ab            5  ana    3u  IPv6     12      0t0  TCP [::1]:ndmp (LISTEN)  \n"
    "Chrome        1  ana    3u  IPv4     13      0t0  UDP localhost:ndmp\n"
    "old        4243  ana    4u  IPv4  81236      0t0  TCP localhost:ndmp->localhost:55013 (CLOSE_WAIT)";

TEST(Takeover, KeepsOnlyTheLinesOfListeningProcesses) {
  EXPECT_EQ(listeningLines(kLsofOutput),
            (std::vector<std::string>{
                "ZaVivede   4242  ana    7u  IPv4  81234      0t0  TCP localhost:ndmp (LISTEN)",
                "ab            5  ana    3u  IPv6     12      0t0  TCP [::1]:ndmp (LISTEN)  ",
            }));
  EXPECT_TRUE(listeningLines("").empty());
  EXPECT_TRUE(listeningLines("COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n").empty());
}

TEST(Takeover, FieldsAreSplitAtRunsOfBlanks) {
  EXPECT_EQ(splitFields("ab            5  ana    3u"), (std::vector<std::string>{"ab", "5", "ana", "3u"}));
  EXPECT_EQ(splitFields("  x\t 12 "), (std::vector<std::string>{"x", "12"}));
  EXPECT_TRUE(splitFields("   ").empty());
}

TEST(Takeover, OlderInstallationsAreKnownByName) {
  struct Case {
    std::string name;
    std::string launchAgent;
    std::optional<std::string> application;
  };
  const std::string torvaApp = "/Applications/TorvaOnlineAssinaturasPlugin.app";
  const Case cases[] = {
      {"TorvaOld", "TorvaOnlinePlugin", torvaApp},
      {"TorvaVirodi", "TorvaOnlinePlugin", torvaApp},  // "Torva" is tried first
      {"VirodiOld", "ZaVivede", std::nullopt},
      {"virodi", "virodi", std::nullopt},  // case-sensitive
      {"torva", "torva", std::nullopt},
      {"node", "node", std::nullopt},
  };
  for (const auto& c : cases) {
    OlderInstallation older = olderInstallation(c.name);
    EXPECT_EQ(older.launchAgent, c.launchAgent) << c.name;
    EXPECT_EQ(older.application, c.application) << c.name;
  }
}

TEST(Takeover, FindProcessesAsksLsofForThePortAndIgnoresItsStatus) {
  zt::FakeCommands fakes;
  zt::writeFile(fakes.dir() + "/sample", kLsofOutput);
  fakes.script("lsof", "printf '%s\\n' \"$*\" >> '" + fakes.logPath("lsof") + "'\ncat '" + fakes.dir() +
                              "/sample'\nexit 1");
  zt::ScopedPathPrefix path(fakes.dir());
  EXPECT_EQ(findProcessesByPort("10000").size(), 2u);
  EXPECT_EQ(fakes.calls("lsof"), std::vector<std::string>{"-i :10000"});
}

TEST(Takeover, TerminateProcessPrintsAroundKillWhateverItsOutcome) {
  struct Case {
    std::string pid;
    int killStatus;
    std::string expected;
    bool killRuns;
  };
  const Case cases[] = {
      {"4242", 0, "Terminating process with PID 4242...\nProcess with PID 4242 terminated.\n", true},
      {"4242", 1, "Terminating process with PID 4242...\nexit status 1\nProcess with PID 4242 terminated.\n", true},
      // A number-like field that kill would read as "every process".
      {"-1", 0, "Terminating process with PID -1...\ninvalid process id \"-1\"\nProcess with PID -1 terminated.\n",
       false},
      {"", 0, "Terminating process with PID ...\ninvalid process id \"\"\nProcess with PID  terminated.\n", false},
  };
  for (const auto& c : cases) {
    zt::FakeCommands fakes;
    fakes.recorder("kill", c.killStatus);
    zt::ScopedPathPrefix path(fakes.dir());
    ::testing::internal::CaptureStdout();
    terminateProcess(c.pid);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected) << c.pid;
    EXPECT_EQ(fakes.calls("kill"), c.killRuns ? std::vector<std::string>{c.pid} : std::vector<std::string>{});
  }
}

TEST(Takeover, OnExitSaysGoodbyeWithoutALineFeed) {
  ::testing::internal::CaptureStdout();
  onExit();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "BY");
}

// ---- The real agent against real processes ----

std::string helper(const std::string& name) { return std::string(ZV_TEST_HELPERS_DIR) + "/" + name; }

// A helper program started under a name of the test's choosing, which is the
// command name lsof shows. With `executableName`, the helper is first copied to
// a file of that name, which is then the executable the kernel names.
class NamedProcess {
 public:
  NamedProcess(const std::string& program, const std::string& name, std::vector<std::string> args,
               const std::string& executableName = "") {
    std::string link = dir_.path() + "/" + name;
    std::string target = helper(program);
    if (!executableName.empty()) {
      target = dir_.path() + "/" + executableName;
      std::filesystem::copy_file(helper(program), target);
    }
    if (target != link) std::filesystem::create_symlink(target, link);
    zt::ProcessOptions options;
    options.program = link;
    options.argv0 = name;
    options.args = std::move(args);
    options.env = {"PATH=/usr/bin:/bin"};
    process_ = std::make_unique<zt::ChildProcess>(options);
  }
  zt::ChildProcess& process() { return *process_; }
  std::string pid() const { return std::to_string(process_->pid()); }
  std::string dir() const { return dir_.path(); }

 private:
  zt::TempDir dir_;
  std::unique_ptr<zt::ChildProcess> process_;
};

std::unique_ptr<NamedProcess> holdPort(const std::string& name, uint16_t port, std::vector<std::string> flags = {},
                                       const std::string& executableName = "") {
  flags.insert(flags.begin(), std::to_string(port));
  auto holder = std::make_unique<NamedProcess>("port_holder", name, flags, executableName);
  EXPECT_TRUE(holder->process().waitForOut("ready\n")) << holder->process().err();
  return holder;
}

bool pingAnswers(uint16_t port, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (zt::httpGet(port, "/ping").status == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Stand-ins for the commands that would touch the machine outside the test;
// lsof and kill stay real.
struct AgentSetup {
  zt::FakeCommands fakes;
  AgentSetup() {
    fakes.recorder("launchctl");
    fakes.recorder("rm");
  }
  zt::AgentOptions options(uint16_t port, std::vector<std::string> env = {}) {
    zt::AgentOptions o;
    o.port = port;
    o.env = std::move(env);
    o.env.push_back(fakes.pathEntry());
    return o;
  }
};

// The takeover's lines as they come, without the menu's "Enabling app..." and
// "Done!", which have no line feed and land between them wherever they happen.
std::string takeoverText(const zt::ChildProcess& process) {
  std::string out = process.out();
  for (std::string_view part : {"Enabling app...", "Done!"}) {
    if (size_t at = out.find(part); at != std::string::npos) out.erase(at, part.size());
  }
  return out;
}

bool waitForTakeoverText(const zt::ChildProcess& process, const std::string& text,
                         std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (takeoverText(process).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string autostartFolder(const std::string& home) { return home + "/.config/autostart"; }

std::string loginItemOf(const zt::Agent& agent) {
  return zt::readFile(autostartFolder(agent.home()) + "/ZaVivede.desktop");
}

// The autostart entry the agent writes for itself.
std::string ownLoginItem() {
  return *menubar::autostartEntry("ZaVivede", std::filesystem::canonical(ZV_AGENT_BINARY).string());
}

// Ends the agent as Ctrl-C or a service manager would, which counts as "Sair".
void expectCleanQuit(zt::Agent& agent, int sig = SIGTERM) {
  agent.process().signal(sig);
  EXPECT_EQ(agent.process().waitExit(), 0);
  // The streams are read on threads of their own: let them catch up.
  EXPECT_TRUE(agent.process().waitForOut("BY"));
  std::string out = agent.process().out();
  size_t requested = out.find("Requesting quit\n");
  ASSERT_NE(requested, std::string::npos) << out;
  EXPECT_NE(out.find("BY", requested), std::string::npos) << out;
}

TEST(AgentStart, FreePortServesWritesTheLoginItemAndQuitsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    AgentSetup setup;
    setup.fakes.recorder("lsof");
    zt::Agent agent(setup.options(zt::reservePort()));
    ASSERT_TRUE(pingAnswers(agent.port())) << agent.process().out();
    ASSERT_TRUE(agent.process().waitForOut("Enabling app...Done!")) << agent.process().out();
    EXPECT_EQ(loginItemOf(agent), ownLoginItem());

    expectCleanQuit(agent, sig);
    std::string out = agent.process().out();
    EXPECT_EQ(out.rfind("Enabling app...Done!", 0), 0u) << out;
    EXPECT_EQ(out.find("Terminating"), std::string::npos) << out;
    EXPECT_EQ(out.find("No processes found"), std::string::npos) << out;
    EXPECT_TRUE(setup.fakes.calls("lsof").empty()) << "no takeover when the port is free";
    EXPECT_EQ(agent.process().err(), "");
  }
}

// The user's choice in place of the login item survives a start, also one
// that takes the port over from a copy sharing that login item.
TEST(AgentStart, TheUsersChoiceInPlaceOfTheLoginItemSurvives) {
  struct Case {
    std::string what;
    std::string extra;  // appended to the entry
    bool symlink = false;
    bool readOnly = false;
    std::string said;   // after "Enabling app...", with the entry's path for {}
    bool heldByCopy = false;
  };
  const std::string entry = "[Desktop Entry]\nType=Application\nName=ZaVivede\nExec=/opt/zavivede\n";
  const Case cases[] = {
      {"Hidden=true", "Hidden=true\n", false, false, "left off by the user"},
      {"GNOME's switch", "X-GNOME-Autostart-enabled=false\n", false, false, "left off by the user"},
      {"a symbolic link", "", true, false, "left as it is: {} is a symbolic link"},
      {"read-only", "", false, true, "left as it is: {} is read-only"},
      {"switched off, port held by a copy", "Hidden=true\n", false, false, "left off by the user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t port = zt::reservePort();
    std::unique_ptr<NamedProcess> copy;
    if (c.heldByCopy) copy = holdPort("VirodiOld", port);
    zt::TempDir home;
    std::filesystem::create_directories(autostartFolder(home.path()));
    std::string file = autostartFolder(home.path()) + "/ZaVivede.desktop";
    std::string content = entry + c.extra;
    std::string written = c.symlink ? home.path() + "/mine.desktop" : file;
    zt::writeFile(written, content);
    if (c.symlink) std::filesystem::create_symlink(written, file);
    if (c.readOnly) std::filesystem::permissions(file, std::filesystem::perms::owner_read);

    AgentSetup setup;
    zt::AgentOptions options = setup.options(port);
    options.home = home.path();
    zt::Agent agent(options);
    std::string said = std::regex_replace(c.said, std::regex("\\{\\}"), file);
    // The takeover's lines may land between the two parts.
    ASSERT_TRUE(agent.process().waitForOut(said)) << agent.process().out();
    ASSERT_TRUE(pingAnswers(port)) << agent.process().out();
    if (!copy) {
      EXPECT_EQ(agent.process().out().rfind("Enabling app..." + said, 0), 0u) << agent.process().out();
    }
    EXPECT_EQ(agent.process().out().find("Done!"), std::string::npos) << agent.process().out();
    if (copy) {
      EXPECT_TRUE(copy->process().waitExit().has_value());
    }
    EXPECT_EQ(zt::readFile(file), content);
    EXPECT_EQ(std::filesystem::is_symlink(file), c.symlink);
    if (c.readOnly) {
      EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms::owner_read);
    }
    expectCleanQuit(agent);
    EXPECT_EQ(zt::readFile(file), content) << "nor at the end";
  }
}

struct TakeoverCase {
  std::string holderName;
  std::string launchAgent;  // the job disabled
  bool removesApplication;
  std::vector<std::string> holderFlags = {};
  std::string executableName = "";  // the file the holder runs, when not the helper's own
  bool upgraded = false;            // that file replaced since the holder started, as a package upgrade does
};

void PrintTo(const TakeoverCase& c, std::ostream* os) { *os << c.holderName; }

class TakeoverOfAnOlderCopy : public ::testing::TestWithParam<TakeoverCase> {};

TEST_P(TakeoverOfAnOlderCopy, TerminatesItRemovesItsLoginItemAndServes) {
  const TakeoverCase& c = GetParam();
  uint16_t port = zt::reservePort();
  auto holder = holdPort(c.holderName, port, c.holderFlags, c.executableName);
  if (c.upgraded) {
    std::string file = holder->dir() + "/" + c.executableName;
    std::filesystem::copy_file(file, file + ".new");
    std::filesystem::rename(file + ".new", file);
  }
  NamedProcess browser("port_client", "browser", {std::to_string(port)});
  ASSERT_TRUE(browser.process().waitForOut("connected\n"));

  // The older installation's login item, where the agent's session reads it.
  zt::TempDir home;
  std::filesystem::create_directories(autostartFolder(home.path()));
  std::string olderItem = autostartFolder(home.path()) + "/" + c.launchAgent + ".desktop";
  zt::writeFile(olderItem, "[Desktop Entry]\nType=Application\nName=older\nExec=older\n");

  AgentSetup setup;
  zt::AgentOptions options = setup.options(port);
  options.home = home.path();
  zt::Agent agent(options);
  ASSERT_TRUE(agent.process().waitForOut("Starting a new process\n")) << agent.process().out();
  ASSERT_TRUE(pingAnswers(port)) << agent.process().out();
  ASSERT_TRUE(agent.process().waitForOut("Done!"));

  std::string out = takeoverText(agent.process());
  std::regex expected("listen tcp 127\\.0\\.0\\.1:" + std::to_string(port) +
                      ": bind: Address already in use\n" + c.holderName + " +" + holder->pid() +
                      " .*\\(LISTEN\\)\nTerminating process with PID " + holder->pid() +
                      "\\.\\.\\.\nProcess with PID " + holder->pid() +
                      " terminated\\.\nStarting a new process\n");
  EXPECT_TRUE(std::regex_search(out, expected)) << out;
  EXPECT_EQ(out.find("browser"), std::string::npos) << "the client's lines are not the takeover's business";
  EXPECT_EQ(out.find("could not be killed"), std::string::npos) << out;

  EXPECT_TRUE(holder->process().waitExit().has_value()) << "the older copy is gone";
  EXPECT_TRUE(browser.process().running()) << "a client of the port is left alone";
  // Removed; launchctl is macOS's and is not asked.
  if (c.launchAgent != menubar::kOwnJobName) {
    EXPECT_FALSE(std::filesystem::exists(olderItem));
  }
  EXPECT_TRUE(setup.fakes.calls("launchctl").empty());
  EXPECT_EQ(setup.fakes.calls("rm"),
            c.removesApplication ? std::vector<std::string>{"/Applications/TorvaOnlineAssinaturasPlugin.app"}
                                 : std::vector<std::string>{});
  // Whichever of the takeover and the menu acted last, the agent keeps its
  // own login item.
  EXPECT_EQ(loginItemOf(agent), ownLoginItem());

  expectCleanQuit(agent);
}

INSTANTIATE_TEST_SUITE_P(Names, TakeoverOfAnOlderCopy,
                         ::testing::Values(TakeoverCase{"TorvaOld", "TorvaOnlinePlugin", true},
                                           TakeoverCase{"VirodiOld", "ZaVivede", false},
                                           // a copy by the file it runs, whatever it is called;
                                           // short: lsof pads it with several blanks
                                           TakeoverCase{"old", "old", false, {}, "zavivede"},
                                           TakeoverCase{"zavivede", "zavivede", false, {}, "zavivede"},
                                           TakeoverCase{"upgraded", "upgraded", false, {}, "zavivede", true},
                                           // still listening for 300 ms after SIGTERM: waited for
                                           TakeoverCase{"TorvaSlow", "TorvaOnlinePlugin", true, {"--slow-exit"}}),
                         [](const auto& info) { return info.param.holderName; });

// Any listener that is not a copy of this agent is left running with its
// login item, and named; the agent then goes on without its API, as when a
// copy survives.
TEST(AgentTakeover, HoldersThatAreNotCopiesAreLeftRunningWithTheirLoginItems) {
  struct Case {
    std::string what;
    std::string name;         // started under this name; empty: as another user
    std::string said;         // the sentence, with {port} and {pid}
    bool withoutLsof = false;
  };
  const Case cases[] = {
      {"another program", "python3",
       "port {port} is held by python3 (PID {pid}), which is not a copy of this agent; it was left running"},
      // lsof shows "httpserve"; the kernel keeps 15 characters.
      {"a long name", "httpserver-long",
       "port {port} is held by httpserver-long (PID {pid}), which is not a copy of this agent; it was left running"},
      // The name alone does not make a copy: the file it runs is not the agent.
      {"named as the agent", "zavivede",
       "port {port} is held by zavivede (PID {pid}), which is not a copy of this agent; it was left running"},
      {"another user", "", "port {port} is held by a program of another user (uid 65534)"},
      // lsof running as that user would not see the process; the kernel's table does.
      {"another user, unseen by lsof", "", "port {port} is held by a program of another user (uid 65534)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.name.empty() && (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))) {
      GTEST_SKIP() << "a listener of another user needs root and setpriv";
    }
    uint16_t port = zt::reservePort();
    std::unique_ptr<NamedProcess> named;
    std::unique_ptr<zt::ChildProcess> stranger;
    std::string pid;
    if (!c.name.empty()) {
      named = holdPort(c.name, port);
      pid = named->pid();
    } else {
      zt::ProcessOptions options;
      options.program = "/usr/bin/setpriv";
      options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", helper("port_holder"),
                      std::to_string(port)};
      options.env = {"PATH=/usr/bin:/bin"};
      stranger = std::make_unique<zt::ChildProcess>(options);
      ASSERT_TRUE(stranger->waitForOut("ready\n")) << stranger->err();
      pid = std::to_string(stranger->pid());
    }
    zt::ChildProcess& holder = named ? named->process() : *stranger;

    // A login item of the holder's name, which belongs to someone else.
    zt::TempDir home;
    std::filesystem::create_directories(autostartFolder(home.path()));
    // Named as lsof shows the holder, which is what a takeover would have removed.
    std::string decoyName = (c.name.empty() ? std::string("port_holder") : c.name).substr(0, 9);
    std::string decoy = autostartFolder(home.path()) + "/" + decoyName + ".desktop";
    const std::string decoyText = "[Desktop Entry]\nType=Application\nName=theirs\nExec=theirs\n";
    zt::writeFile(decoy, decoyText);

    AgentSetup setup;
    setup.fakes.recorder("kill");
    std::vector<std::string> env;
    if (c.withoutLsof) env.push_back("PATH=" + setup.fakes.dir());
    zt::AgentOptions options = setup.options(port, env);
    options.home = home.path();
    zt::Agent agent(options);
    ASSERT_TRUE(waitForTakeoverText(agent.process(), "This Procces could not be killed\n")) << agent.process().out();
    ASSERT_TRUE(agent.process().waitForOut("Done!"));

    std::string said = std::regex_replace(c.said, std::regex("\\{port\\}"), std::to_string(port));
    said = std::regex_replace(said, std::regex("\\{pid\\}"), pid);
    std::string out = takeoverText(agent.process());
    EXPECT_NE(out.find(said + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Terminating"), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting a new process"), std::string::npos) << out;
    if (c.withoutLsof) {
      EXPECT_NE(out.find(said + "\nThis Procces could not be killed\n"), std::string::npos) << out;
    } else {
      // The holder's line, the sentence, and the line again as the one that remains.
      std::string escaped = std::regex_replace(said, std::regex("[().]"), "\\$&");
      EXPECT_TRUE(std::regex_search(
          out, std::regex("[^\n]* +" + pid + " [^\n]*\\(LISTEN\\)\n" + escaped +
                          "\nThis Procces could not be killed\n[^\n]* +" + pid + " [^\n]*\\(LISTEN\\)\n")))
          << out;
    }

    EXPECT_TRUE(holder.running()) << "never signalled";
    EXPECT_TRUE(setup.fakes.calls("kill").empty());
    EXPECT_TRUE(setup.fakes.calls("rm").empty());
    EXPECT_EQ(zt::readFile(decoy), decoyText) << "their login item stays";
    EXPECT_EQ(loginItemOf(agent), ownLoginItem());
    EXPECT_TRUE(agent.process().running()) << "the menu bar stays";
    expectCleanQuit(agent);
  }
}

TEST(AgentTakeover, AProcessOnTwoLinesIsTerminatedTwice) {
  uint16_t port = zt::reservePort();
  auto holder = holdPort("VirodiDup", port, {"--dup"});
  AgentSetup setup;
  zt::Agent agent(setup.options(port));
  ASSERT_TRUE(agent.process().waitForOut("Starting a new process\n")) << agent.process().out();
  ASSERT_TRUE(pingAnswers(port));
  ASSERT_TRUE(agent.process().waitForOut("Done!"));

  std::string out = takeoverText(agent.process());
  std::string terminating = "Terminating process with PID " + holder->pid() + "...\n";
  size_t first = out.find(terminating);
  ASSERT_NE(first, std::string::npos) << out;
  size_t second = out.find(terminating, first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  // The second kill may find the process gone; its error then sits between
  // the two lines of that termination.
  std::string tail = out.substr(second + terminating.size());
  EXPECT_TRUE(tail.rfind("Process with PID " + holder->pid() + " terminated.\n", 0) == 0 ||
              tail.rfind("exit status 1\nProcess with PID " + holder->pid() + " terminated.\n", 0) == 0)
      << out;
  EXPECT_TRUE(setup.fakes.calls("launchctl").empty());
  expectCleanQuit(agent);
}

TEST(AgentTakeover, AProcessThatSurvivesLeavesTheAgentWithoutItsApi) {
  uint16_t port = zt::reservePort();
  auto holder = holdPort("VirodiIgn", port, {"--ignore-term"});
  AgentSetup setup;
  zt::Agent agent(setup.options(port));
  ASSERT_TRUE(waitForTakeoverText(agent.process(), "This Procces could not be killed\nVirodiIgn "))
      << agent.process().out();
  ASSERT_TRUE(agent.process().waitForOut("Done!"));

  std::string out = takeoverText(agent.process());
  std::regex expected("Process with PID " + holder->pid() +
                      " terminated\\.\nThis Procces could not be killed\nVirodiIgn +" + holder->pid() +
                      " .*\\(LISTEN\\)\n");
  EXPECT_TRUE(std::regex_search(out, expected)) << out;
  EXPECT_EQ(out.find("Starting a new process"), std::string::npos);
  EXPECT_TRUE(holder->process().running());
  EXPECT_TRUE(agent.process().running()) << "the menu bar stays";
  EXPECT_EQ(loginItemOf(agent), ownLoginItem());
  expectCleanQuit(agent, SIGINT);
}

TEST(AgentTakeover, NothingListeningOnTheBusyPortMeansNoApi) {
  struct Case {
    std::string what;
    std::string holderName;
    std::vector<std::string> holderFlags;
    std::string portVariable;
    bool withoutLsof = false;
  };
  const Case cases[] = {
      {"bound but not listening", "bound", {"--bind-only"}, ""},
      {"PID in the command name", "xPIDx", {}, ""},
      {"a port that cannot be listened on", "", {}, "99999"},
      {"lsof missing", "held", {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t port = zt::reservePort();
    std::unique_ptr<NamedProcess> holder;
    if (!c.holderName.empty()) holder = holdPort(c.holderName, port, c.holderFlags);
    AgentSetup setup;
    std::vector<std::string> env;
    std::string shownPort = std::to_string(port);
    if (!c.portVariable.empty()) {
      env.push_back("KX_VIRODI_API_PORT=" + c.portVariable);
      shownPort = c.portVariable;
    }
    // The first PATH wins: only the stand-ins, none of which is lsof.
    if (c.withoutLsof) env.push_back("PATH=" + setup.fakes.dir());
    zt::Agent agent(setup.options(port, env));
    ASSERT_TRUE(agent.process().waitForOut("No processes found listening on the port " + shownPort + ".\n"))
        << agent.process().out();
    ASSERT_TRUE(agent.process().waitForOut("Done!"));
    EXPECT_EQ(agent.process().out().find("Terminating"), std::string::npos);
    if (holder) {
      EXPECT_TRUE(holder->process().running());
    }
    EXPECT_TRUE(setup.fakes.calls("launchctl").empty());
    expectCleanQuit(agent);
  }
}

TEST(AgentTakeover, SecondListenerFailingEndsTheAgentWithStatusOne) {
  uint16_t port = zt::reservePort();
  // Stops listening on SIGTERM but keeps the port bound.
  auto holder = holdPort("VirodiSly", port, {"--rebind-on-term"});
  AgentSetup setup;
  zt::Agent agent(setup.options(port));
  EXPECT_EQ(agent.process().waitExit(), 1) << agent.process().out();
  EXPECT_TRUE(agent.process().waitForErr("\n"));

  std::string failure = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use";
  EXPECT_TRUE(waitForTakeoverText(agent.process(), "Starting a new process\n" + failure + "\n")) << agent.process().out();
  std::regex logged("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + std::regex_replace(failure, std::regex("\\."), "\\.") +
                    "\n$");
  EXPECT_TRUE(std::regex_match(agent.process().err(), logged)) << agent.process().err();
  EXPECT_TRUE(holder->process().running());
}

}  // namespace
