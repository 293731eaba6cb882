/*
 * Carries out the commands on the user's site choices, without printing: each returns its text and
 * exit status in a CommandOutput. allowSite and forgetSite first pass the typed text through
 * siteOf, so the choices are changed only once the address has parsed and there is a path to keep
 * them in. A refusal fills `err` and sets the status, 2 for text that is no site's address and 1
 * for the rest; success fills `out` and leaves the status at its default.
 */
#include "app/site_commands.h"

#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "base/translation.h"

namespace zavivede {
namespace {

std::string noFile() {
  return _("The agent has no folder to keep its choices in: neither XDG_CONFIG_HOME nor HOME names one.\n");
}

void listOf(std::string& out, const std::vector<SiteEntry>& entries, SiteChoice choice, const char* heading) {
  std::vector<const SiteEntry*> chosen;
  for (const SiteEntry& entry : entries) {
    if (entry.choice == choice) chosen.push_back(&entry);
  }
  out += heading;
  out += '\n';
  if (chosen.empty()) out += fmt::format("  {}\n", _("(none)"));
  for (const SiteEntry* entry : chosen) {
    // An empty text means there is no date to show, and the line then ends at the site instead of
    // in two spaces.
    std::string when = decidedText(entry->decided);
    out += when.empty() ? fmt::format("  {}\n", entry->site.display())
                        : fmt::format("  {}  {}\n", entry->site.display(), when);
  }
}

// The site the user typed, or the refusal that says why it is none; the
// choices without a folder to keep them in refuse too.
std::optional<http::Origin> siteOf(std::string_view text, const SiteChoices& choices, CommandOutput& result) {
  // The address is checked before the folder, so a mistyped site gives status 2 even where no
  // choice could be kept.
  auto site = http::parseOrigin(text, http::OriginText::Url);
  if (!site) {
    result.err = _f("zavivede: \"{}\" is not a web site's address: {}\n", printable(text), site.error().message);
    result.status = 2;
    return std::nullopt;
  }
  if (!choices.path()) {
    result.err = noFile();
    result.status = 1;
    return std::nullopt;
  }
  return std::move(*site);
}

}  // namespace

std::string decidedText(std::string_view decided) {
  std::tm utc{};
  std::string text(decided);
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  // strptime stops where its format ends, so the check on `*end` catches trailing text. A stamp
  // that does not match whole is shown as it was stored, through printable(), rather than dropped.
  if (!end || *end != '\0') return printable(text);
  // timegm reads the fields as UTC; mktime would take them for local time and shift the result. At
  // three hours behind UTC, "2024-05-01T12:00:00Z" is shown as "2024-05-01 09:00", without the
  // seconds.
  std::time_t at = ::timegm(&utc);
  std::tm local{};
  localtime_r(&at, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min);
}

CommandOutput listSites(const SiteChoices& choices, const std::vector<std::string>& builtIn) {
  CommandOutput result;
  std::vector<SiteEntry> entries = choices.entries();
  listOf(result.out, entries, SiteChoice::Allow, _("Sites you allowed:"));
  listOf(result.out, entries, SiteChoice::Refuse, _("Sites you refused:"));
  if (!builtIn.empty()) {
    result.out += _("The maker's sites, which are never asked about:");
    result.out += '\n';
    for (const std::string& site : builtIn) result.out += fmt::format("  {}\n", printable(site));
  }
  if (choices.path()) {
    result.out += _f("Kept in {}\n", printable(*choices.path()));
  } else {
    // For a listing, having no folder is part of the answer: the text goes to `out` and the status
    // is untouched, unlike in siteOf.
    result.out += noFile();
  }
  return result;
}

CommandOutput allowSite(SiteChoices& choices, std::string_view text) {
  CommandOutput result;
  auto site = siteOf(text, choices, result);
  if (!site) return result;
  // Tested before choices.set(), so a site that is not secure is refused without anything being
  // written.
  if (!site->secure()) {
    result.err = _f("zavivede: {} is not secure: only https sites, and pages served on this "
                    "computer, can be allowed\n",
                    site->display());
    result.status = 1;
  } else if (auto kept = choices.set(*site, SiteChoice::Allow); !kept) {
    result.err = _f("zavivede: the choice could not be kept: {}\n", kept.error().message);
    result.status = 1;
  } else {
    result.out = _f("Allowed {}: it may now use your certificates, your token and the business "
                    "system through the agent.\n",
                    site->display());
  }
  return result;
}

CommandOutput forgetSite(SiteChoices& choices, std::string_view text) {
  CommandOutput result;
  auto site = siteOf(text, choices, result);
  if (!site) return result;
  auto forgotten = choices.forget(*site);
  // Two levels: the outer result says whether the change could be made, the inner bool whether
  // there was a choice to forget. Both failures give status 1, with different texts.
  if (!forgotten) {
    result.err = _f("zavivede: the choice could not be changed: {}\n", forgotten.error().message);
    result.status = 1;
  } else if (!*forgotten) {
    result.err = _f("zavivede: nothing was decided about {}\n", site->display());
    result.status = 1;
  } else {
    result.out = _f("Forgot {}: the agent asks you again the next time it calls.\n", site->display());
  }
  return result;
}

}  // namespace zavivede
