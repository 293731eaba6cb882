#pragma once

#include <span>
#include <string>
#include <string_view>

#include "runtime/context.h"

// What the agent's arguments ask for. Only `run` starts the agent; the others
// print and exit without listening, writing the login item or touching the
// user's files, so that a user or a packager can ask them at any time.
namespace zavivede {

enum class Command {
  run,      // no argument: the agent itself
  help,     // --help
  version,  // --version
  check,    // --check: who holds the port, the certificates, the panel, the login item
  sites,    // --sites: the sites allowed and refused
  allow,    // --allow SITE
  forget,   // --forget SITE
  refused,  // anything else: the usage on standard error, status 2
};

// argv[1..], as main() received them.
Command parseCommandLine(std::span<const char* const> arguments);

// The usage text, ending in a newline; `program` is the name the user typed.
std::string usageText(std::string_view program);

// "zavivede 1.0.0\n"
std::string versionText();

// Carries out a command other than `run` and returns the exit status: 0 when
// it did what was asked (for --check: the agent can serve), 1 when it could
// not or the agent cannot serve, 2 for refused arguments.
int runCommand(Command command, std::string_view program, std::span<const char* const> arguments,
               const Context& context);

}  // namespace zavivede
