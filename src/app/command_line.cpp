#include "app/command_line.h"

#include <fmt/core.h>

#include <cstdio>

#include "app/check.h"
#include "app/site_commands.h"
#include "base/translation.h"
#include "runtime/version.h"

namespace zavivede {

Command parseCommandLine(std::span<const char* const> arguments) {
  if (arguments.empty()) return Command::run;
  std::string_view argument = arguments.front();
  // Only --allow and --forget take a site, one each.
  if (arguments.size() == 2 && argument == "--allow") return Command::allow;
  if (arguments.size() == 2 && argument == "--forget") return Command::forget;
  // One option at a time: "--help --version" would leave the user guessing
  // which of the two was meant.
  if (arguments.size() > 1) return Command::refused;
  if (argument == "--help") return Command::help;
  if (argument == "--version") return Command::version;
  if (argument == "--check") return Command::check;
  if (argument == "--sites") return Command::sites;
  return Command::refused;
}

std::string usageText(std::string_view program) {
  std::string usage = _f("Usage: {} [OPTION]\n", program);
  usage += _(
      "Local signing agent for the ZaVivede web applications: serves their API on\n"
      "127.0.0.1 (port from KX_VIRODI_API_PORT, default 10000) and shows a status icon.\n");
  usage += _(
      // TRANSLATORS: the options stay as they are; their descriptions start
      // in the 18th column, and no line is wider than 80 columns.
      "\n"
      "Without an option the agent starts.\n"
      "  --help         print this text and exit\n"
      "  --version      print the version and exit\n"
      "  --check        tell whether the agent can serve and why not: who holds the\n"
      "                 port, the certificates, the status icon, the login item, the\n"
      "                 sites; exit 0 when the agent can serve, 1 when it cannot\n"
      "  --sites        list the web sites you allowed or refused\n"
      "  --allow SITE   let a site (https://...) use your certificates, your token\n"
      "                 and the business system without being asked\n"
      "  --forget SITE  forget what you decided about a site: it is asked again\n");
  return usage;
}

std::string versionText() { return fmt::format("zavivede {}\n", build::version); }

namespace {

// A text the caller cannot take in (a closed pipe, a full disk) is a failure,
// not a success.
int print(std::FILE* stream, const std::string& text, int status) {
  bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  written = std::fflush(stream) == 0 && written;
  return written ? status : 1;
}

}  // namespace

int runCommand(Command command, std::string_view program, std::span<const char* const> arguments,
               const Context& context) {
  switch (command) {
    case Command::help:
      return print(stdout, usageText(program), 0);
    case Command::version:
      return print(stdout, versionText(), 0);
    case Command::check: {
      CheckReport report = checkAgent(context);
      return print(stdout, report.text, report.couldServe ? 0 : 1);
    }
    case Command::sites:
    case Command::allow:
    case Command::forget: {
      SiteChoices choices(SiteChoices::pathFor(context.environment()));
      CommandOutput done = command == Command::sites   ? listSites(choices, context.allowedOrigins())
                           : command == Command::allow ? allowSite(choices, arguments[1])
                                                       : forgetSite(choices, arguments[1]);
      if (!done.err.empty()) print(stderr, done.err, done.status);
      return print(stdout, done.out, done.status);
    }
    case Command::run:
    case Command::refused:
      break;
  }
  std::string refusal;
  for (const char* argument : arguments) refusal += _f("{}: unknown argument '{}'\n", program, argument);
  if (arguments.size() > 1) refusal = _f("{}: one option at a time\n", program);
  print(stderr, refusal + usageText(program), 2);
  return 2;
}

}  // namespace zavivede
