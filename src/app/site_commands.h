#pragma once

#include <string>
#include <string_view>

#include "runtime/site_choices.h"

// The command line's view of the user's choices about web sites: what
// `--sites` prints, and what `--allow` and `--forget` change. A running agent
// sees a change at its next request, as it reads the file again.
namespace zavivede {

struct CommandOutput {
  std::string out;  // for standard output
  std::string err;  // for standard error
  int status = 0;
};

// `builtIn`: the maker's sites, which are never asked about.
CommandOutput listSites(const SiteChoices& choices, const std::vector<std::string>& builtIn);
CommandOutput allowSite(SiteChoices& choices, std::string_view site);
CommandOutput forgetSite(SiteChoices& choices, std::string_view site);

// How a decision's time reads for the user: local date and time to the
// minute ("2027-01-04 19:25"); the text as it is when it is not a time the
// file writes.
std::string decidedText(std::string_view decided);

}  // namespace zavivede
