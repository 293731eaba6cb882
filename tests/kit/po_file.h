#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

// The entries of a gettext .po or .pot file as msgfmt reads them, for the
// tests that hold the catalogues to their English texts.
namespace zavivede::testing {

struct PoEntry {
  std::string context;                // msgctxt
  std::string id;                     // msgid, unescaped
  std::optional<std::string> plural;  // msgid_plural
  std::vector<std::string> forms;     // msgstr, or msgstr[0], msgstr[1]...
  bool fuzzy = false;                 // "#, fuzzy": msgfmt leaves it out
  int line = 0;                       // of its msgid, for a failure to name

  // What msgfmt puts in the catalogue: a translation in every form.
  bool translated() const;
};

// Every entry but the header (the empty msgid) and the obsolete ones ("#~").
Result<std::vector<PoEntry>> readPoFile(const std::string& path);

// The entries of a .po text, after a UTF-8 header with the plural rule of
// Brazilian Portuguese, compiled with msgfmt into
// <folder>/<language>/LC_MESSAGES/zavivede.mo, as the agent looks for it.
Result<void> compileCatalogue(const std::string& entries, const std::string& folder,
                              const std::string& language = "pt_BR");

}  // namespace zavivede::testing
