#include "app/check.h"

#include "runtime/site_choices.h"

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/command_line.h"
#include "app/takeover.h"
#include "base/handles.h"
#include "base/text.h"
#include "menubar/desktop_entry.h"
#include "menubar/launch_agent.h"
#include "platform/identity/helper_identity_store.h"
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

// Who holds the port, with the same rules as the takeover at start-up, but
// only said: a copy is the agent itself (or one a start takes over), anything
// else keeps a new start from serving.
bool describePort(const std::string& port, std::string& text) {
  auto number = portNumber(port);
  if (!number) {
    text += fmt::format("port: \"{}\" is not a port number (KX_VIRODI_API_PORT)\n", printable(port));
    return false;
  }
  std::vector<uid_t> uids = platform::listenerUids(*number);
  std::vector<std::string> listeners = findProcessesByPort(port);
  if (uids.empty() && listeners.empty()) {
    text += fmt::format("port: {} is free; the agent is not running\n", port);
    return true;
  }
  bool couldServe = true;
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
    switch (classifyHolder(name, pid, owner)) {
      case PortHolder::copy:
        ourUserNamed = true;
        text += fmt::format("port: {} is held by this agent, {} (PID {})\n", port,
                            printable(platform::processName(pid).value_or(name)), printable(pid));
        break;
      case PortHolder::unrelated:
        ourUserNamed = true;
        couldServe = false;
        text += fmt::format("port: {} is held by {} (PID {}), which is not a copy of this agent\n", port,
                            printable(platform::processName(pid).value_or(name)), printable(pid));
        break;
      case PortHolder::otherUser:
        std::erase(uids, *owner);
        couldServe = false;
        text += "port: " + otherUserHolderText(port, *owner) + "\n";
        break;
    }
  }
  // lsof shows no process of another user.
  for (uid_t uid : uids) {
    if (uid == ::geteuid()) {
      if (ourUserNamed) continue;
      couldServe = false;
      text += fmt::format("port: {} is held by a program of this user that lsof does not name\n", port);
    } else {
      couldServe = false;
      text += "port: " + otherUserHolderText(port, uid) + "\n";
    }
  }
  return couldServe;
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
  std::string name = fmt::format("  \"{}\" ({})", printable(state.module.name), printable(state.module.library));
  switch (state.kind) {
    case platform::ModuleState::Kind::loaded:
      return fmt::format("{}: loaded, {} {}\n", name, state.tokens, state.tokens == 1 ? "token" : "tokens");
    case platform::ModuleState::Kind::notLoaded:
      return fmt::format("{}: cannot be loaded ({}): its tokens are not listed\n", name, printable(state.detail));
    case platform::ModuleState::Kind::leftOut:
      for (const auto& out : leftOut) {
        if (out.module.library == state.module.library) return fmt::format("{}: left out: {}\n", name, out.why);
      }
      return name + ": left out\n";
  }
  return name + "\n";
}

void describeIdentities(const Result<std::vector<std::unique_ptr<platform::Identity>>>& identities,
                        std::string& text) {
  if (!identities) {
    text += "certificates: the store cannot be read: " + printable(identities.error().message) + "\n";
    return;
  }
  text += fmt::format("certificates: {}\n", identities->size());
  for (const auto& identity : *identities) {
    auto der = identity->certificate();
    auto name = der ? signing::certificateCommonName(*der) : Result<std::string>(std::unexpected(der.error()));
    if (!name) {
      text += "  (unreadable: " + name.error().message + ")\n";
      continue;
    }
    std::string expiry = expiryDate(*der);
    text += fmt::format("  {}, {} {}\n", printable(*name), hasExpired(*der) ? "expired on" : "valid until",
                        expiry.empty() ? "an unreadable date" : expiry);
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
      text += fmt::format("token module \"{}\" ({}): left out: {}\n", printable(out.module.name),
                          printable(out.module.library), out.why);
    }
    return;
  }
  if (modules->empty()) return;
  text += fmt::format("token modules: {} registered\n", modules->size());
  for (const auto& state : *modules) text += moduleLine(state, leftOut);
}

void describeSessionBus(const Context& context, std::string& text) {
  auto location = platform::sessionBusLocation(context.environment());
  if (!location) {
    text += "session bus: none; no status icon (the agent runs headless)\n";
    return;
  }
  auto bus = platform::openSessionBus();
  if (!bus) {
    text += "session bus: " + printable(*location) + " cannot be reached: " + bus.error().message + "\n";
    return;
  }
  text += "session bus: " + printable(*location) + "\n";
  platform::BusError error;
  int registered = 0;
  int r = sd_bus_get_property_trivial(bus->get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered",
                                      error.get(), 'b', &registered);
  if (r < 0) {
    text += "status icons: no panel shows them (" + platform::busFailure("no StatusNotifierWatcher", r, error.get()).message +
            ")\n";
  } else {
    text += registered ? "status icons: a panel shows them\n"
                       : "status icons: a StatusNotifierWatcher runs, but no panel shows them\n";
  }
}

void describeLoginItem(std::string& text) {
  std::string path = menubar::App{menubar::kOwnJobName, menubar::kOwnJobName}.path();
  struct stat facts{};
  if (::lstat(path.c_str(), &facts) != 0) {
    text += "login item: missing (" + printable(path) + "); the agent writes it when it starts\n";
    return;
  }
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  if (!file) {
    text += "login item: " + printable(path) + " cannot be read\n";
  } else if (menubar::kLoginItemKind == menubar::LoginItemKind::xdgAutostart &&
             menubar::autostartSwitchedOff(content.str())) {
    text += "login item: off, switched off by the user (" + printable(path) + ")\n";
  } else {
    text += "login item: on (" + printable(path) + ")\n";
  }
}

void describeSites(const Context& context, std::string& text) {
  std::vector<std::string> origins = context.allowedOrigins();
  for (auto& origin : origins) origin = printable(origin);
  if (origins.empty()) {
    text += "the maker's sites: none built in; every site is asked about\n";
  } else {
    text += fmt::format("the maker's sites: {}\n", fmt::join(origins, ", "));
  }
  SiteChoices choices(SiteChoices::pathFor(context.environment()));
  size_t allowed = 0, refused = 0;
  for (const SiteEntry& entry : choices.entries()) ++(entry.choice == SiteChoice::Allow ? allowed : refused);
  text += fmt::format("sites you decided: {} allowed, {} refused (zavivede --sites lists them)\n", allowed, refused);
}

}  // namespace

CheckReport checkAgent(const Context& context) {
  CheckReport report{versionText(), false};
  report.couldServe = describePort(context.apiPort(), report.text);
  describeCertificates(context, report.text);
  describeSessionBus(context, report.text);
  describeLoginItem(report.text);
  describeSites(context, report.text);
  report.text += report.couldServe ? "the agent can serve\n" : "the agent cannot serve on this port\n";
  return report;
}

}  // namespace zavivede
