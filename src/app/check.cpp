#include "app/check.h"

#include "runtime/site_choices.h"

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/command_line.h"
#include "app/takeover.h"
#include "base/handles.h"
#include "base/text.h"
#include "base/translation.h"
#include "menubar/desktop_entry.h"
#include "menubar/launch_agent.h"
#include "platform/identity/helper_identity_store.h"
#include "platform/notifications.h"
#include "platform/process_facts.h"
#include "platform/session_bus.h"
#include "runtime/site_choices.h"
#include "signing/inventory.h"

namespace zavivede {
namespace {

std::optional<unsigned> portNumber(std::string_view port) {
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return std::nullopt;
  return number;
}

// What the port says: whether a start could serve, and the agent of this
// user that holds it, if one does.
struct PortFacts {
  bool couldServe = true;
  std::optional<std::string> agentPid;
};

// Who holds the port, with the same rules as the takeover at start-up, but
// only said: a copy is the agent itself (or one a start takes over), anything
// else keeps a new start from serving.
PortFacts describePort(const std::string& port, std::string& text) {
  PortFacts facts;
  auto number = portNumber(port);
  if (!number) {
    text += _f("port: \"{}\" (KX_VIRODI_API_PORT) is not a port number\n", printable(port));
    facts.couldServe = false;
    return facts;
  }
  auto otherUser = [&port](uid_t uid) { return _f("port {}: held by a program of another user (uid {})\n", port, uid); };
  std::vector<uid_t> uids = platform::listenerUids(*number);
  std::vector<std::string> listeners = findProcessesByPort(port);
  if (uids.empty() && listeners.empty()) {
    text += _f("port {}: free; the agent is not running\n", port);
    return facts;
  }
  bool ourUserNamed = false;
  std::vector<std::string> named;
  for (const std::string& line : listeners) {
    std::vector<std::string> fields = splitFields(line);
    std::string name = fields.empty() ? std::string() : fields[0];
    std::string pid = fields.size() > 1 ? fields[1] : std::string();
    // lsof lists a process once per socket (IPv4 and IPv6): it is named once.
    if (std::find(named.begin(), named.end(), pid) != named.end()) continue;
    named.push_back(pid);
    std::optional<uid_t> owner = platform::processOwner(pid);
    std::string shown = printable(platform::processName(pid).value_or(name));
    switch (classifyHolder(name, pid, owner)) {
      case PortHolder::copy:
        ourUserNamed = true;
        if (!facts.agentPid) facts.agentPid = pid;
        text += _f("port {}: held by this agent, {} (PID {})\n", port, shown, printable(pid));
        break;
      case PortHolder::unrelated:
        ourUserNamed = true;
        facts.couldServe = false;
        text += _f("port {}: held by {} (PID {}), which is not a copy of this agent\n", port, shown, printable(pid));
        break;
      case PortHolder::otherUser:
        std::erase(uids, *owner);
        facts.couldServe = false;
        text += otherUser(*owner);
        break;
    }
  }
  // lsof shows no process of another user.
  for (uid_t uid : uids) {
    if (uid == ::geteuid()) {
      if (ourUserNamed) continue;
      facts.couldServe = false;
      text += _f("port {}: held by a program of this user that lsof does not name\n", port);
    } else {
      facts.couldServe = false;
      text += otherUser(uid);
    }
  }
  return facts;
}

// "2027-03-01"; empty when the certificate cannot be read.
std::string expiryDate(std::span<const uint8_t> der) {
  const unsigned char* cursor = der.data();
  X509Cert certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate) return {};
  std::tm when{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &when) != 1) return {};
  char date[16];
  return std::string(date, std::strftime(date, sizeof date, "%Y-%m-%d", &when));
}

bool hasExpired(std::span<const uint8_t> der) {
  const unsigned char* cursor = der.data();
  X509Cert certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  return certificate && X509_cmp_current_time(X509_get0_notAfter(certificate.get())) < 0;
}

// A module's state as the report says it.
std::string moduleLine(const platform::ModuleState& state, const std::vector<platform::LeftOutModule>& leftOut) {
  std::string name = printable(state.module.name), library = printable(state.module.library);
  switch (state.kind) {
    case platform::ModuleState::Kind::loaded:
      if (state.tokens == 0) {
        return _f("  \"{}\" ({}): loaded, without a reader or a token in one: nothing to list\n", name, library);
      }
      return _n("  \"{}\" ({}): loaded, {} token\n", "  \"{}\" ({}): loaded, {} tokens\n", state.tokens, name, library,
                state.tokens);
    case platform::ModuleState::Kind::notLoaded:
      return _f("  \"{}\" ({}): cannot be loaded ({}); its tokens are not listed\n", name, library,
                printable(state.detail));
    case platform::ModuleState::Kind::leftOut:
      for (const auto& out : leftOut) {
        if (out.module.library == state.module.library) {
          return _f("  \"{}\" ({}): left out: {}\n", name, library, printable(out.why));
        }
      }
      return _f("  \"{}\" ({}): left out\n", name, library);
  }
  return _f("  \"{}\" ({})\n", name, library);
}

void describeIdentities(const Result<std::vector<std::unique_ptr<platform::Identity>>>& identities,
                        std::string& text) {
  if (!identities) {
    text += _f("certificates: the store cannot be read: {}\n", printable(identities.error().message));
    return;
  }
  text += _f("certificates: {}\n", identities->size());
  for (const auto& identity : *identities) {
    auto der = identity->certificate();
    auto name = der ? signing::certificateCommonName(*der) : Result<std::string>(std::unexpected(der.error()));
    if (!name) {
      text += _f("  (unreadable: {})\n", printable(name.error().message));
      continue;
    }
    std::string expiry = expiryDate(*der);
    if (expiry.empty()) {
      text += _f("  {}, valid until a date that cannot be read\n", printable(*name));
    } else if (hasExpired(*der)) {
      text += _f("  {}, expired on {}\n", printable(*name), expiry);
    } else {
      text += _f("  {}, valid until {}\n", printable(*name), expiry);
    }
  }
}

void describeCertificates(const Context& context, std::string& text) {
  if (context.identities) {
    describeIdentities(context.identities->identities(), text);
    return;
  }
  // The user's store through a helper of its own, as the agent reads it. A
  // module that makes the helper fail even once is left out at once, so
  // that the report still lists the other certificates and names it.
  auto store = platform::makeUserIdentityStore(context.fixedEnvironment, 1);
  describeIdentities(store->identities(), text);
  auto modules = store->modules();
  std::vector<platform::LeftOutModule> leftOut = store->leftOut();
  store->stop();
  if (!modules) {
    for (const auto& out : leftOut) {
      text += _f("token module \"{}\" ({}): left out: {}\n", printable(out.module.name), printable(out.module.library),
                 printable(out.why));
    }
    return;
  }
  if (modules->empty()) return;
  text += _n("token modules: {} registered\n", "token modules: {} registered\n", modules->size(), modules->size());
  for (const auto& state : *modules) text += moduleLine(state, leftOut);
}

// Whether the desktop's notification server can put a question about a site
// to the user: it must offer actions (buttons), as the consent asks.
void describeQuestions(sd_bus* bus, std::string& text) {
  platform::BusError error;
  sd_bus_message* made = nullptr;
  int r = sd_bus_message_new_method_call(bus, &made, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", "GetCapabilities");
  platform::BusMessage call(made);
  sd_bus_message* answer = nullptr;
  // As long as the agent's notifications wait for a server's answer.
  const auto within = std::chrono::microseconds(platform::Notifications::kCallDeadline).count();
  if (r >= 0) r = sd_bus_call(bus, call.get(), within, error.get(), &answer);
  platform::BusMessage reply(answer);
  if (r < 0) {
    text += _f("questions about sites: cannot be asked, no notification server answers ({}); a site not decided yet "
               "is refused (zavivede --allow allows one)\n",
               printable(platform::busFailure("GetCapabilities", r, error.get()).message));
    return;
  }
  bool actions = false;
  r = sd_bus_message_enter_container(answer, 'a', "s");
  // The server's list is a stranger's: read a bounded number of its words.
  for (int read = 0; r > 0 && read < 256; ++read) {
    const char* capability = nullptr;
    r = sd_bus_message_read(answer, "s", &capability);
    if (r > 0 && capability && std::string_view(capability) == "actions") actions = true;
  }
  text += actions ? _("questions about sites: can be asked (the notification server offers actions)\n")
                  : _("questions about sites: cannot be asked, the notification server offers no actions; a site not "
                      "decided yet is refused (zavivede --allow allows one)\n");
}

void describeSessionBus(const Context& context, std::string& text) {
  auto location = platform::sessionBusLocation(context.environment());
  if (!location) {
    text += _("session bus: none; no status icon (the agent runs headless), and no question about a site can be "
              "asked\n");
    return;
  }
  auto bus = platform::openSessionBus();
  if (!bus) {
    text += _f("session bus: {} cannot be reached: {}\n", printable(*location), printable(bus.error().message));
    return;
  }
  text += _f("session bus: {}\n", printable(*location));
  platform::BusError error;
  int registered = 0;
  int r = sd_bus_get_property_trivial(bus->get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered",
                                      error.get(), 'b', &registered);
  if (r < 0) {
    text += _f("status icons: no panel shows them ({})\n",
               printable(platform::busFailure("no StatusNotifierWatcher", r, error.get()).message));
  } else {
    text += registered ? _("status icons: a panel shows them\n")
                       : _("status icons: a StatusNotifierWatcher runs, but no panel shows them\n");
  }
  describeQuestions(bus->get(), text);
}

// The unit systemd's XDG autostart generator makes of the login item.
std::string autostartUnit() { return fmt::format("app-{}@autostart.service", menubar::kOwnJobName); }

// Whether the session starts the login item through systemd's generator:
// the user's manager made its unit (it runs the generator when it starts), or
// the generator is installed and the desktop is one whose session starts
// the generator's units (GNOME, KDE Plasma).
bool startedByAutostartGenerator(const Environment& environment) {
  std::error_code ignored;
  if (auto runtime = environment.find("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::string unit = std::string(*runtime) + "/systemd/generator.late/" + autostartUnit();
    if (std::filesystem::exists(unit, ignored)) return true;
  }
  bool installed = false;
  for (const char* generator : {"/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator",
                                "/lib/systemd/user-generators/systemd-xdg-autostart-generator"}) {
    installed = installed || std::filesystem::exists(generator, ignored);
  }
  if (!installed) return false;
  auto desktop = environment.find("XDG_CURRENT_DESKTOP");
  if (!desktop) return false;
  for (std::string_view name : split(*desktop, ':')) {
    if (name == "GNOME" || name == "KDE") return true;
  }
  return false;
}

// The login item as each desktop reads it, then where its log goes when the
// session starts it.
void describeLoginItem(const Context& context, std::string& text) {
  std::string path = menubar::App{menubar::kOwnJobName, menubar::kOwnJobName}.path();
  std::string shown = printable(path);
  struct stat facts{};
  bool startsAtLogin = true;
  if (::lstat(path.c_str(), &facts) != 0) {
    text += _f("login item: missing ({}); the agent writes it when it starts\n", shown);
  } else {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    if (!file) {
      text += _f("login item: {} cannot be read\n", shown);
    } else if (menubar::kLoginItemKind != menubar::LoginItemKind::xdgAutostart) {
      text += _f("login item: on ({})\n", shown);
    } else {
      switch (menubar::autostartSwitch(content.str())) {
        case menubar::AutostartSwitch::on:
          text += _f("login item: on ({})\n", shown);
          break;
        case menubar::AutostartSwitch::offForGnomeOnly:
          text += _f("login item: off for GNOME only (X-GNOME-Autostart-enabled=false in {}); dex and systemd's "
                     "XDG autostart generator still start the agent at login\n",
                     shown);
          break;
        case menubar::AutostartSwitch::offEverywhere:
          startsAtLogin = false;
          text += _f("login item: off for every desktop (Hidden=true in {})\n", shown);
          break;
      }
    }
  }
  if (menubar::kLoginItemKind != menubar::LoginItemKind::xdgAutostart || !startsAtLogin) return;
  if (startedByAutostartGenerator(context.environment())) {
    text += _f("log at login: the user's journal, journalctl --user -u {}\n", autostartUnit());
  } else {
    text += _("log at login: the session's output (~/.xsession-errors under Debian's X sessions), as dex or the "
              "session manager start the agent\n");
  }
}

// Where the running agent's lines go, as it was started.
void describeRunningLog(const std::string& pid, std::string& text) {
  if (auto unit = platform::processUserUnit(pid)) {
    text += _f("log of the running agent: the user's journal, journalctl --user -u {}\n", printable(*unit));
    return;
  }
  auto target = platform::processErrorTarget(pid);
  if (!target) {
    text += _("log of the running agent: cannot be told (its standard error cannot be looked at)\n");
  } else if (*target == "/dev/null") {
    text += _("log of the running agent: nowhere (/dev/null)\n");
  } else if (target->starts_with("/dev/pts/") || target->starts_with("/dev/tty")) {
    text += _f("log of the running agent: the terminal it was started from ({})\n", printable(*target));
  } else if (target->starts_with("/")) {
    text += _f("log of the running agent: the file {}\n", printable(*target));
  } else {
    text += _f("log of the running agent: the program that started it reads it ({})\n", printable(*target));
  }
}

void describeSites(const Context& context, std::string& text) {
  std::vector<std::string> origins = context.allowedOrigins();
  for (auto& origin : origins) origin = printable(origin);
  if (origins.empty()) {
    text += _("the maker's sites: none built in; every site is asked about\n");
  } else {
    text += _f("the maker's sites: {}\n", fmt::join(origins, ", "));
  }
  SiteChoices choices(SiteChoices::pathFor(context.environment()));
  size_t allowed = 0, refused = 0;
  for (const SiteEntry& entry : choices.entries()) ++(entry.choice == SiteChoice::Allow ? allowed : refused);
  text += _f("sites you decided: {} allowed, {} refused (zavivede --sites lists them)\n", allowed, refused);
}

}  // namespace

CheckReport checkAgent(const Context& context) {
  CheckReport report{versionText(), false};
  PortFacts port = describePort(context.apiPort(), report.text);
  report.couldServe = port.couldServe;
  if (port.agentPid) describeRunningLog(*port.agentPid, report.text);
  describeCertificates(context, report.text);
  describeSessionBus(context, report.text);
  describeLoginItem(context, report.text);
  describeSites(context, report.text);
  report.text += report.couldServe ? _("the agent can serve\n") : _("the agent cannot serve on this port\n");
  return report;
}

}  // namespace zavivede
