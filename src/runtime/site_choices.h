#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "http/origin.h"

// What the user decided about the web sites that asked to act with their
// certificates, their token or the maker's services: allowed or refused, per
// site, kept in a file of the user's configuration folder that a person can
// read and edit. The file is read again whenever it changed on the disk (a
// hand edit, another copy of the agent, `zavivede --allow`), so the agent
// sees a change at its next request; it is only ever replaced whole.
namespace zavivede {

enum class SiteChoice { Allow, Refuse };

struct SiteEntry {
  http::Origin site;
  SiteChoice choice = SiteChoice::Refuse;
  // When it was decided, as the file has it ("2027-01-04T22:25:13Z"); empty
  // when a hand edit left it out.
  std::string decided;
};

class SiteChoices {
 public:
  // The file: "$XDG_CONFIG_HOME/zavivede/sites", else "$HOME/.config/zavivede/sites";
  // unset when neither names an absolute folder.
  static std::optional<std::string> pathFor(const Environment& environment);

  // Without a path the choices live as long as the object (nothing is
  // written).
  explicit SiteChoices(std::optional<std::string> path);
  SiteChoices(const SiteChoices&) = delete;
  SiteChoices& operator=(const SiteChoices&) = delete;

  const std::optional<std::string>& path() const { return path_; }

  // The user's choice for the site as the file says now; unset when nobody
  // decided (or the file cannot be read, which its first reading logs).
  std::optional<SiteChoice> choiceFor(const http::Origin& site) const;
  // Every site decided, in the order of the file.
  std::vector<SiteEntry> entries() const;

  // Keeps the choice, in place of any earlier one for the site. The rest of
  // the file (comments, lines the agent does not read) stays as it was.
  Result<void> set(const http::Origin& site, SiteChoice choice);
  // Takes the site out; false when nothing was decided for it.
  Result<bool> forget(const http::Origin& site);

  // The most a file of choices may hold; a larger one is not read.
  static constexpr size_t kMaxFileBytes = 1 << 20;

 private:
  struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    bool operator==(const Version& other) const;
  };
  struct Parsed {
    std::vector<std::string> lines;  // as read, for a rewrite
    std::vector<SiteEntry> entries;  // the last line for a site wins
  };

  // The choices as the file holds them now, read again when it changed.
  const std::vector<SiteEntry>& current() const;
  Result<void> rewrite(const http::Origin& site, std::optional<SiteChoice> choice, bool& found);

  std::optional<std::string> path_;
  mutable std::mutex lock_;
  mutable std::optional<Version> version_;
  mutable std::vector<SiteEntry> entries_;
  mutable std::string lastProblem_;
};

// "allow" or "refuse", as the file writes them.
std::string_view choiceWord(SiteChoice choice);

}  // namespace zavivede
