#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "base/translation.h"
#include "runtime/version.h"
#include "kit/agent_process.h"
#include "kit/locales.h"
#include "kit/nss_store.h"
#include "kit/po_file.h"
#include "kit/private_bus.h"
#include "kit/registered_token.h"
#include "kit/sim/notification_server.h"
#include "kit/fake_commands.h"

namespace zt = zavivede::testing;
using namespace std::chrono_literals;

namespace {

using zavivede::Command;

TEST(CommandLine, OnlyTheKnownOptionsAloneAreTaken) {
  struct Case {
    std::vector<const char*> arguments;
    Command expected;
  };
  const Case cases[] = {
      {{}, Command::run},
      {{"--help"}, Command::help},
      {{"--version"}, Command::version},
      {{"-h"}, Command::refused},
      {{"--HELP"}, Command::refused},
      {{"--help="}, Command::refused},
      {{"help"}, Command::refused},
      {{""}, Command::refused},
      {{"--"}, Command::refused},
      {{"--help", "--version"}, Command::refused},
      {{"--version", "extra"}, Command::refused},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const char* a : c.arguments) shown += std::string("[") + a + "]";
    EXPECT_EQ(zavivede::parseCommandLine(c.arguments), c.expected) << shown;
  }
}

// Every file below a folder, relative to it.
std::vector<std::string> filesBelow(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    found.push_back(std::filesystem::relative(entry.path(), folder).string());
  return found;
}

// The real binary, in a home and a configuration folder of its own and on a
// port of its own: an option that answers must exit with its status, print
// only its text, and leave the folders empty (no login item) and the port
// free (no listener).
TEST(CommandLine, TheBinaryAnswersWithoutStartingTheAgent) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::optional<std::string> out;  // exact; unset: checked by `outHas`
    std::string errHas;              // empty: stderr stays empty
  };
  const std::string usage = zavivede::usageText("zavivede");
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, std::string("zavivede ") + zavivede::build::version + "\n", ""},
      {{"--frobnicate"}, 2, "", "unknown argument '--frobnicate'"},
      {{"-h"}, 2, "", "unknown argument '-h'"},
      {{"--help", "--version"}, 2, "", "one option at a time"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    zt::TempDir home;
    std::string config = home.path() + "/config";
    std::filesystem::create_directories(config);
    uint16_t port = zt::reservePort();
    zt::ProcessOptions options;
    options.program = ZV_AGENT_BINARY;
    options.args = c.arguments;
    options.env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "XDG_CONFIG_HOME=" + config,
                   "KX_VIRODI_API_PORT=" + std::to_string(port)};
    zt::ChildProcess process(options);
    EXPECT_EQ(process.waitExit(), c.status) << shown << process.out() << process.err();
    // The streams are read on threads of their own: wait for the last words.
    if (c.status == 0) {
      EXPECT_TRUE(process.waitForOut(*c.out)) << shown;
      EXPECT_EQ(process.out(), *c.out) << shown;
      EXPECT_EQ(process.err(), "") << shown;
    } else {
      EXPECT_TRUE(process.waitForErr(usage)) << shown << process.err();
      EXPECT_NE(process.err().find(c.errHas), std::string::npos) << shown << process.err();
      EXPECT_EQ(process.err().substr(process.err().size() - usage.size()), usage) << shown;
      EXPECT_EQ(process.out(), "") << shown;
    }
    EXPECT_EQ(filesBelow(config), std::vector<std::string>{}) << shown;
    EXPECT_EQ(filesBelow(home.path()), std::vector<std::string>{"config"}) << shown;
    EXPECT_FALSE(zt::isListening(port)) << shown;
  }
}

// What one option of the binary printed, with its environment.
struct OptionRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

OptionRun runOption(const std::string& program, std::vector<std::string> arguments, std::vector<std::string> env,
                    const std::string& lastWords) {
  zt::ProcessOptions options;
  options.program = program;
  options.args = std::move(arguments);
  options.env = std::move(env);
  options.env.push_back("PATH=/usr/bin:/bin");
  zt::ChildProcess process(options);
  OptionRun run;
  run.status = process.waitExit();
  // The streams are read on threads of their own: wait for the last words.
  if (run.status == 0) {
    process.waitForOut(lastWords);
  } else {
    process.waitForErr(lastWords);
  }
  run.out = process.out();
  run.err = process.err();
  return run;
}

// The usage in Brazilian Portuguese, from the build's own catalogue.
std::string brazilianUsage() {
  zavivede::useLanguage(ZV_CATALOGUE_DIR, "pt_BR.UTF-8");
  std::string usage = zavivede::usageText("zavivede");
  zavivede::useLanguage("", "C");
  return usage;
}

// The binary speaks as a GNU program would in the environment: Brazilian
// Portuguese where the user's locale asks for it and is installed, English
// otherwise, never a text left out.
TEST(CommandLineLanguage, TheBinaryAnswersInTheUsersLanguage) {
  if (!zt::isLocaleInstalled("pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 is not installed (scripts/deps.sh makes it)";
  const std::string english = zavivede::usageText("zavivede");
  const std::string portuguese = brazilianUsage();
  ASSERT_TRUE(portuguese.starts_with("Uso: zavivede [OPÇÃO]\n")) << portuguese;
  EXPECT_NE(portuguese.find("\n  --help         mostra este texto e sai\n"), std::string::npos) << portuguese;
  EXPECT_NE(portuguese.find("mostra um ícone de status"), std::string::npos) << "UTF-8 whatever the locale's: " << portuguese;
  struct Case {
    std::vector<std::string> env;
    bool brazilian;
  };
  const Case cases[] = {
      {{"LANG=pt_BR.UTF-8"}, true},
      {{"LANG=C", "LC_ALL=pt_BR.UTF-8"}, true},
      {{"LANG=C", "LC_MESSAGES=pt_BR.UTF-8"}, true},
      {{"LANG=pt_BR.UTF-8", "LANGUAGE=en"}, false},
      {{"LANG=en_US.UTF-8"}, false},
      {{"LANG=C.UTF-8"}, false},
      {{}, false},
      // Asked for, but not installed: LOCPATH hides the machine's locales
      // (and glibc leaks a little when it does, see lsan.supp).
      {{"LANG=pt_BR.UTF-8", "LOCPATH=/nonexistent",
        "LSAN_OPTIONS=print_suppressions=0:suppressions=" + std::string(ZV_TESTS_DIR) + "/sanitize/lsan.supp"},
       false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& e : c.env) shown += "[" + e + "]";
    const std::string& usage = c.brazilian ? portuguese : english;
    OptionRun help = runOption(ZV_AGENT_BINARY, {"--help"}, c.env, usage);
    EXPECT_EQ(help.status, 0) << shown << help.err;
    EXPECT_EQ(help.out, usage) << shown;
    EXPECT_EQ(help.err, "") << shown;

    OptionRun unknown = runOption(ZV_AGENT_BINARY, {"--frobnicate"}, c.env, usage);
    EXPECT_EQ(unknown.status, 2) << shown;
    EXPECT_EQ(unknown.err, (c.brazilian ? "zavivede: argumento desconhecido '--frobnicate'\n"
                                        : "zavivede: unknown argument '--frobnicate'\n") + usage)
        << shown;

    OptionRun two = runOption(ZV_AGENT_BINARY, {"--help", "--version"}, c.env, usage);
    EXPECT_EQ(two.status, 2) << shown;
    EXPECT_EQ(two.err, (c.brazilian ? "zavivede: uma opção por vez\n" : "zavivede: one option at a time\n") + usage)
        << shown;

    // The version is a name and a number in every language.
    OptionRun version = runOption(ZV_AGENT_BINARY, {"--version"}, c.env, "\n");
    EXPECT_EQ(version.out, std::string("zavivede ") + zavivede::build::version + "\n") << shown;
  }
}

// A copy of the agent in a folder of its own finds no catalogue but the one
// beside it: without one, or with one a translator broke, a Brazilian user
// reads English, and every word of it.
TEST(CommandLineLanguage, WithoutItsCatalogueOrWithABrokenOneTheAgentSpeaksEnglish) {
  if (!zt::isLocaleInstalled("pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 is not installed (scripts/deps.sh makes it)";
  enum class Beside { nothing, brokenFields, notACatalogue };
  const std::string broken = R"(msgid "Usage: {} [OPTION]\n"
msgstr "Uso: {} {} [OPÇÃO]\n"

msgid "{}: unknown argument '{}'\n"
msgstr "{}: argumento desconhecido\n"

msgid "{}: one option at a time\n"
msgstr "{2}: uma opção por vez\n"
)";
  const std::string usage = zavivede::usageText("zavivede");
  for (Beside beside : {Beside::nothing, Beside::brokenFields, Beside::notACatalogue}) {
    SCOPED_TRACE(static_cast<int>(beside));
    zt::TempDir root;
    std::filesystem::create_directories(root.path() + "/bin");
    const std::string agent = root.path() + "/bin/zavivede";
    std::filesystem::copy_file(ZV_AGENT_BINARY, agent);
    const std::string catalogues = root.path() + "/bin/locale";
    if (beside == Beside::brokenFields) {
      auto compiled = zt::compileCatalogue(broken, catalogues);
      ASSERT_TRUE(compiled) << compiled.error().message;
    } else if (beside == Beside::notACatalogue) {
      std::filesystem::create_directories(catalogues + "/pt_BR/LC_MESSAGES");
      zt::writeFile(catalogues + "/pt_BR/LC_MESSAGES/zavivede.mo", std::string(64, '\xde'));
    }
    const std::vector<std::string> env = {"LANG=pt_BR.UTF-8"};
    OptionRun help = runOption(agent, {"--help"}, env, usage);
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out, usage);
    OptionRun unknown = runOption(agent, {"--frobnicate"}, env, usage);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "zavivede: unknown argument '--frobnicate'\n" + usage);
    OptionRun two = runOption(agent, {"--help", "--version"}, env, usage);
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(two.err, "zavivede: one option at a time\n" + usage);
  }
}

}  // namespace

namespace {

// A --check run of the real binary in the given home, with no session bus.
struct CheckRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

CheckRun runCheck(const std::string& home, uint16_t port, std::vector<std::string> env = {}) {
  zt::ProcessOptions options;
  options.program = ZV_AGENT_BINARY;
  options.args = {"--check"};
  options.env = std::move(env);
  options.env.push_back("PATH=/usr/bin:/bin");
  options.env.push_back("HOME=" + home);
  options.env.push_back("KX_VIRODI_API_PORT=" + std::to_string(port));
  zt::ChildProcess process(options);
  CheckRun run;
  run.status = process.waitExit(30s);
  // The streams are read on threads of their own: wait for the last line.
  bool portuguese = std::ranges::find(options.env, std::string("LANG=pt_BR.UTF-8")) != options.env.end();
  process.waitForOut(run.status == 0 ? (portuguese ? "o agente pode atender\n" : "the agent can serve\n")
                                     : (portuguese ? "o agente não pode atender nesta porta\n"
                                                   : "the agent cannot serve on this port\n"));
  run.out = process.out();
  run.err = process.err();
  return run;
}

// "2027-12-14" for a time point, in UTC as certificates keep it.
std::string utcDate(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &parts));
}

TEST(CommandLineCheck, AFreePortSaysEverythingAndWritesNothing) {
  zt::TempDir home;
  std::string config = home.path() + "/config";
  std::filesystem::create_directories(config);
  uint16_t port = zt::reservePort();
  CheckRun run = runCheck(home.path(), port, {"XDG_CONFIG_HOME=" + config});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, std::string("zavivede ") + zavivede::build::version + "\n" +
                         "port " + std::to_string(port) + ": free; the agent is not running\n"
                         "certificates: 0\n"
                         "session bus: none; no status icon (the agent runs headless), and no question about a site can be asked\n"
                         "login item: missing (" + config + "/autostart/ZaVivede.desktop); the agent writes it when it starts\n"
                         "log at login: the session's output (~/.xsession-errors under Debian's X sessions), as dex or the session manager start the agent\n"
                         "the maker's sites: none built in; every site is asked about\n"
                         "sites you decided: 0 allowed, 0 refused (zavivede --sites lists them)\n"
                         "the agent can serve\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(filesBelow(config), std::vector<std::string>{});
  EXPECT_EQ(filesBelow(home.path()), std::vector<std::string>{"config"});
  EXPECT_FALSE(zt::isListening(port));
}

// Whether a site can be asked about: a notification server with actions on
// the session bus, one without, or none.
TEST(CommandLineCheck, ASessionBusWithoutAPanelMeansNoStatusIconAndSaysWhetherSitesCanBeAsked) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> capabilities;  // unset: no server
    const char* says;
  };
  const Case cases[] = {
      {"no server", std::nullopt, "questions about sites: cannot be asked, no notification server answers ("},
      {"with actions", std::vector<std::string>{"actions", "body"},
       "questions about sites: can be asked (the notification server offers actions)\n"},
      {"without actions", std::vector<std::string>{"body"},
       "questions about sites: cannot be asked, the notification server offers no actions; a site not decided yet "
       "is refused (zavivede --allow allows one)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::PrivateBus bus;
    std::unique_ptr<zavivede::sim::NotificationServer> server;
    if (c.capabilities) {
      zavivede::sim::NotificationServerOptions options;
      options.capabilities = *c.capabilities;
      server = std::make_unique<zavivede::sim::NotificationServer>(bus.address(), options);
    }
    zt::TempDir home;
    CheckRun run = runCheck(home.path(), zt::reservePort(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nsession bus: " + bus.address() + "\nstatus icons: no panel shows them ("),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(")\n" + std::string(c.says)), std::string::npos) << run.out;
  }
}

TEST(CommandLineCheck, NamesTheCertificatesTheOriginsAndALoginItemSwitchedOff) {
  zt::TempDir home;
  zt::NssTestStore store(home.path());
  store.addIdentity("Ana Verifica");
  store.addIdentity("Bruno Verifica", zt::TestKeyType::EcP256);
  std::string autostart = home.path() + "/.config/autostart";
  std::filesystem::create_directories(autostart);
  const std::string entry = "[Desktop Entry]\nType=Application\nName=ZaVivede\nExec=zavivede\nHidden=true\n";
  zt::writeFile(autostart + "/ZaVivede.desktop", entry);

  std::time_t now = std::time(nullptr);
  CheckRun run = runCheck(home.path(), zt::reservePort(),
                          {"KX_ALLOWED_ORIGINS= https://a.example , https://b.example/"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Made a moment ago, valid for a year.
  std::string until = utcDate(now + 365L * 24 * 3600);
  EXPECT_NE(run.out.find("\ncertificates: 2\n"), std::string::npos) << run.out;
  // In the store's own order.
  for (std::string name : {"Ana Verifica", "Bruno Verifica"}) {
    EXPECT_NE(run.out.find("\n  " + name + ", valid until " + until + "\n"), std::string::npos) << run.out;
  }
  EXPECT_NE(run.out.find("login item: off for every desktop (Hidden=true in " + autostart + "/ZaVivede.desktop)\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("the maker's sites: https://a.example, https://b.example\n"), std::string::npos) << run.out;
  EXPECT_EQ(zt::readFile(autostart + "/ZaVivede.desktop"), entry) << "left as the user made it";
}

TEST(CommandLineCheck, TellsWhoHoldsThePortAndLeavesItRunning) {
  uint16_t port = zt::reservePort();
  zt::ProcessOptions options;
  options.program = std::string(ZV_TEST_HELPERS_DIR) + "/port_holder";
  options.args = {std::to_string(port)};
  options.env = {"PATH=/usr/bin:/bin"};
  zt::ChildProcess holder(options);
  ASSERT_TRUE(holder.waitForOut("ready\n")) << holder.err();

  zt::TempDir home;
  CheckRun run = runCheck(home.path(), port);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("port " + std::to_string(port) + ": held by port_holder (PID " +
                         std::to_string(holder.pid()) + "), which is not a copy of this agent\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nthe agent cannot serve on this port\n"), std::string::npos) << run.out;
  EXPECT_TRUE(holder.running()) << "only looked at";
  EXPECT_TRUE(zt::isListening(port));
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.config")) << "no login item written";
}

// lsof lists a process once for each of its sockets; the holder is named once.
TEST(CommandLineCheck, AHolderOnTwoSocketsIsNamedOnce) {
  uint16_t port = zt::reservePort();
  zt::ProcessOptions options;
  options.program = std::string(ZV_TEST_HELPERS_DIR) + "/port_holder";
  options.args = {std::to_string(port)};
  options.env = {"PATH=/usr/bin:/bin"};
  zt::ChildProcess holder(options);
  ASSERT_TRUE(holder.waitForOut("ready\n")) << holder.err();
  std::string pid = std::to_string(holder.pid());
  zt::FakeCommands fakes;
  fakes.script("lsof", "echo 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME'\n"
                          "echo 'port_hold " + pid + " ana 3u IPv4 1 0t0 TCP localhost:" + std::to_string(port) +
                              " (LISTEN)'\n"
                              "echo 'port_hold " + pid + " ana 4u IPv6 2 0t0 TCP [::1]:" + std::to_string(port) +
                              " (LISTEN)'\n");

  zt::TempDir home;
  CheckRun run = runCheck(home.path(), port, {fakes.pathEntry()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::string said = "port " + std::to_string(port) + ": held by port_holder (PID " + pid + ")";
  size_t first = run.out.find(said);
  ASSERT_NE(first, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(said, first + 1), std::string::npos) << run.out;
  EXPECT_TRUE(holder.running());
}

TEST(CommandLineCheck, FindsTheRunningAgentAndItsLoginItem) {
  zt::Agent agent;
  ASSERT_TRUE(agent.waitListening()) << agent.process().out() << agent.process().err();
  ASSERT_TRUE(agent.process().waitForOut("Enabling app...Done!")) << agent.process().out();

  CheckRun run = runCheck(agent.home(), agent.port());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("port " + std::to_string(agent.port()) + ": held by this agent, zavivede (PID " +
                         std::to_string(agent.process().pid()) + ")\n"
                         // The test reads the agent's streams through pipes.
                         "log of the running agent: the program that started it reads it (pipe:["),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("login item: on (" + agent.home() + "/.config/autostart/ZaVivede.desktop)\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(agent.process().running()) << "only looked at";
  EXPECT_TRUE(zt::isListening(agent.port()));
  EXPECT_EQ(agent.process().out().find("Requesting quit"), std::string::npos) << agent.process().out();
}

// --check reads the store through a helper of its own, as the agent does: a
// module that crashes or hangs there is left out at once, named with what it
// was doing, and the report goes on with the other certificates. A module
// that works is named with its tokens, and the check ends as well as it
// began (NSS is never shut down in a process of ours).
struct CheckedModule {
  const char* fault;  // empty: SoftHSM2 as it is
  const char* says;
};

// The fault in the test's name, not its bytes.
std::ostream& operator<<(std::ostream& out, const CheckedModule& c) { return out << c.fault; }

class CommandLineCheckWithATokenModule : public ::testing::TestWithParam<CheckedModule> {};

INSTANTIATE_TEST_SUITE_P(
    Modules, CommandLineCheckWithATokenModule,
    ::testing::Values(CheckedModule{"", "loaded, 1 token"},
                      // A signal, or the sanitizers' exit status once they reported it.
                      CheckedModule{"crash-at-initialize", "left out: the certificate store's helper ended ("},
                      CheckedModule{"hang-at-initialize", "left out: the certificate store's helper ended (it did not answer for 1000 ms) while it was loading"},
                      CheckedModule{"crash-listing", "left out: the certificate store's helper ended ("},
                      CheckedModule{"hang-listing", "left out: the certificate store's helper ended (it did not answer for 1000 ms)"},
                      CheckedModule{"hang-signing", "loaded, 1 token"}),
    [](const auto& info) {
      std::string name = *info.param.fault ? info.param.fault : "softhsm";
      std::erase(name, '-');
      return name;
    });

TEST_P(CommandLineCheckWithATokenModule, ReportsEverythingAndNamesTheModule) {
  const CheckedModule& c = GetParam();
  bool hostile = *c.fault != '\0';
  zt::TempDir home, tokenHome;
  zt::NssTestStore store(home.path());
  store.addIdentity("Own Check", zt::TestKeyType::EcP256);
  std::string library = hostile ? std::string(ZV_TEST_HELPERS_DIR) + "/hostile_token.so" : std::string(zt::kSoftHsmLibrary);
  zt::RegisteredToken token(store, tokenHome.path(), "checked card", library, "Checked");
  token.addIdentity("On The Checked Card", zt::TestKeyType::EcP256);

  auto began = std::chrono::steady_clock::now();
  CheckRun run = runCheck(home.path(), zt::reservePort(),
                          {token.environmentEntry(), std::string("ZV_HOSTILE_TOKEN=") + c.fault, "ZV_STORE_STEP_MS=1000"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  bool listed = std::string(c.says).starts_with("loaded");
  EXPECT_NE(run.out.find(listed ? "\ncertificates: 2\n" : "\ncertificates: 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n  Own Check, valid until "), std::string::npos) << run.out;
  std::string module = "\ntoken modules: 1 registered\n  \"Checked\" (" + library + "): ";
  EXPECT_NE(run.out.find(module + c.says), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("the agent can serve\n")) << run.out;
  if (listed) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find("The certificate store's helper ended"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Token module \"Checked\" (" + library + ") is left out"), std::string::npos) << run.err;
  }
}

// The login item as each desktop reads it, and where the agent's log goes
// when the session starts it: the journal's unit when the user's systemd
// made one of the entry with its XDG autostart generator, else the session's
// output (dex, a session manager that starts the entries itself).
TEST(CommandLineCheck, SaysTheLoginItemAsEachDesktopReadsItAndWhereItsLogGoes) {
  struct Case {
    const char* what;
    std::optional<std::string> entry;  // unset: no login item
    bool generatorUnit;
    std::string says;  // with {path}
  };
  const std::string head = "[Desktop Entry]\nType=Application\nName=ZaVivede\nExec=zavivede\n";
  const std::string journal = "log at login: the user's journal, journalctl --user -u app-ZaVivede@autostart.service\n";
  const std::string session =
      "log at login: the session's output (~/.xsession-errors under Debian's X sessions), as dex or the session "
      "manager start the agent\n";
  const Case cases[] = {
      {"missing", std::nullopt, false,
       "login item: missing ({path}); the agent writes it when it starts\n" + session},
      {"on", head, false, "login item: on ({path})\n" + session},
      {"on, under the generator", head, true, "login item: on ({path})\n" + journal},
      {"off for GNOME only", head + "X-GNOME-Autostart-enabled=false\n", true,
       "login item: off for GNOME only (X-GNOME-Autostart-enabled=false in {path}); dex and systemd's XDG autostart "
       "generator still start the agent at login\n" + journal},
      {"off everywhere", head + "X-GNOME-Autostart-enabled=false\nHidden=true\n", false,
       "login item: off for every desktop (Hidden=true in {path})\nthe maker's sites: "},
      // Another group's keys are not the entry's.
      {"a key of another group", head + "[Desktop Action quit]\nHidden=true\n", false,
       "login item: on ({path})\n" + session},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir home;
    std::string autostart = home.path() + "/.config/autostart";
    std::string path = autostart + "/ZaVivede.desktop";
    if (c.entry) {
      std::filesystem::create_directories(autostart);
      zt::writeFile(path, *c.entry);
    }
    std::string runtime = home.path() + "/run";
    std::filesystem::create_directories(runtime + "/systemd/generator.late");
    if (c.generatorUnit) zt::writeFile(runtime + "/systemd/generator.late/app-ZaVivede@autostart.service", "[Unit]\n");
    CheckRun run = runCheck(home.path(), zt::reservePort(), {"XDG_RUNTIME_DIR=" + runtime});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::string says = std::regex_replace(c.says, std::regex("\\{path\\}"), path);
    EXPECT_NE(run.out.find("\n" + says), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("log at login"), run.out.rfind("log at login")) << "said once";
    if (c.entry) EXPECT_EQ(zt::readFile(path), *c.entry) << "left as the user made it";
  }
}

// A listener of another user, seen by lsof and in the kernel's table alike,
// is named once, with the exit status the manual gives for it: 1.
TEST(CommandLineCheck, APortOfAnotherUserMeansTheAgentCannotServe) {
  zt::TempDir home;
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "a listener of another user needs root and setpriv";
  }
  uint16_t port = zt::reservePort();
  zt::ProcessOptions options;
  options.program = "/usr/bin/setpriv";
  options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", std::string(ZV_TEST_HELPERS_DIR) + "/port_holder",
                  std::to_string(port)};
  options.env = {"PATH=/usr/bin:/bin"};
  zt::ChildProcess stranger(options);
  ASSERT_TRUE(stranger.waitForOut("ready\n")) << stranger.err();
  CheckRun run = runCheck(home.path(), port);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::string said = "\nport " + std::to_string(port) + ": held by a program of another user (uid 65534)\n";
  EXPECT_NE(run.out.find(said), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(said), run.out.rfind(said)) << "named once, by lsof and the kernel's table alike";
  EXPECT_TRUE(run.out.ends_with("\nthe agent cannot serve on this port\n")) << run.out;
  EXPECT_TRUE(stranger.running());
}

// The modules' states beside each other: a SoftHSM2 token, a module without
// a reader (as OpenSC without one plugged in) and one whose library is gone.
TEST(CommandLineCheck, NamesEachModuleWithItsState) {
  zt::TempDir home, cardHome, readerHome;
  zt::NssTestStore store(home.path());
  zt::RegisteredToken card(store, cardHome.path(), "check card");
  card.addIdentity("On The Card", zt::TestKeyType::EcP256);
  std::string hostile = std::string(ZV_TEST_HELPERS_DIR) + "/hostile_token.so";
  zt::RegisteredToken reader(store, readerHome.path(), "no card", hostile, "Reader");
  std::string gone = home.path() + "/gone/libvendor-pkcs11.so";
  std::filesystem::create_directories(home.path() + "/gone");
  std::filesystem::copy_file(hostile, gone);
  zt::registerModule(store, "Vendor", gone, {card.environmentEntry()});
  std::filesystem::remove(gone);

  // Both SoftHSM2 modules read the card's configuration; the reader's shows none.
  CheckRun run = runCheck(home.path(), zt::reservePort(), {card.environmentEntry(), "ZV_HOSTILE_TOKEN=no-reader"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\ncertificates: 1\n  On The Card, valid until "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\ntoken modules: 3 registered\n"
                         "  \"SoftHSM\" (" + std::string(zt::kSoftHsmLibrary) + "): loaded, 1 token\n"
                         "  \"Reader\" (" + hostile + "): loaded, without a reader or a token in one: nothing to list\n"
                         "  \"Vendor\" (" + gone + "): cannot be loaded ("),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("); its tokens are not listed\nsession bus: "), std::string::npos) << run.out;
}

// The same facts in Brazilian Portuguese under a pt_BR locale.
TEST(CommandLineCheck, SpeaksTheUsersLanguage) {
  if (!zt::isLocaleInstalled("pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 is not installed (scripts/deps.sh makes it)";
  zt::TempDir home, tokenHome;
  zt::NssTestStore store(home.path());
  store.addIdentity("Ana Confere", zt::TestKeyType::EcP256);
  zt::RegisteredToken token(store, tokenHome.path(), "cartao", std::string(zt::kSoftHsmLibrary), "Cartao");
  std::string autostart = home.path() + "/.config/autostart";
  std::filesystem::create_directories(autostart);
  zt::writeFile(autostart + "/ZaVivede.desktop",
                "[Desktop Entry]\nType=Application\nName=ZaVivede\nExec=zavivede\nX-GNOME-Autostart-enabled=false\n");
  uint16_t port = zt::reservePort();
  CheckRun run = runCheck(home.path(), port, {token.environmentEntry(), "LANG=pt_BR.UTF-8"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  for (const std::string& line : {
           "porta " + std::to_string(port) + ": livre; o agente não está em execução\n",
           std::string("certificados: 1\n  Ana Confere, válido até "),
           "módulos de token: 1 registrado\n  \"Cartao\" (" + std::string(zt::kSoftHsmLibrary) + "): carregado, 1 token\n",
           std::string("barramento da sessão: nenhum; sem ícone de status"),
           "entrada de início automático: desligada só para o GNOME (X-GNOME-Autostart-enabled=false em " + autostart +
               "/ZaVivede.desktop); o dex e o gerador de início automático XDG do systemd ainda iniciam o agente no login\n",
           std::string("registro no login: a saída da sessão (~/.xsession-errors nas sessões X do Debian)"),
           std::string("sites do fabricante: nenhum embutido; todo site é perguntado\n"),
           std::string("\no agente pode atender\n"),
       }) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

}  // namespace
