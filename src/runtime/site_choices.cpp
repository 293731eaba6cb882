/*
 * Keeps the user's choices about sites in a text file and caches the parsed entries until the
 * file's metadata changes. Lookups go through current, which compares a fresh stat with the
 * remembered version and parses again when they differ. set and forget both go through rewrite,
 * which edits the file line by line, replaces it and drops the remembered version. The mutex
 * guards the cached members between threads, and a lock on the folder keeps separate processes
 * apart. Without a path, the cached entries are themselves the store.
 */
#include "runtime/site_choices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/console.h"
#include "base/file_descriptor.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/translation.h"
#include "base/atomic_file.h"

namespace zavivede {
namespace {

// Written when rewrite finds no file yet. Its lines start with "#", so isComment skips them on
// reading.
constexpr std::string_view kHeader =
    "# ZaVivede: the web sites you allowed to act with your certificates, your token\n"
    "# and the maker's services, and those you refused. One site a line: \"allow\" or\n"
    "# \"refuse\", the site, the date. Edit it freely; \"zavivede --forget SITE\" takes\n"
    "# a site out, and the agent asks again the next time that site calls.\n";

// An unset, empty or relative path gives nullopt, which makes pathFor go on to its next variable
// or give up.
std::optional<std::string> absolute(std::optional<std::string_view> path) {
  if (path && !path->empty() && path->front() == '/') return std::string(*path);
  return std::nullopt;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string nowUtc() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // tm_year counts from 1900 and tm_mon from 0. The text has no blanks, so readLine gets it back
  // as one word.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The pieces are views into `line` and stay valid only as long as its text does.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    i = line.find_first_not_of(kBlanks, i);
    if (i == std::string_view::npos) break;
    size_t end = line.find_first_of(kBlanks, i);
    out.push_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = end == std::string_view::npos ? line.size() : end;
  }
  return out;
}

// One line of the file: a choice, or something the agent leaves as it is.
std::optional<SiteEntry> readLine(std::string_view line) {
  auto parts = words(line);
  // The date may be left out, but a fourth word, such as a remark after the date, makes the whole
  // line unread.
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  SiteEntry entry;
  if (equalsIgnoringCase(parts[0], "allow")) {
    entry.choice = SiteChoice::Allow;
  } else if (equalsIgnoringCase(parts[0], "refuse")) {
    entry.choice = SiteChoice::Refuse;
  } else {
    return std::nullopt;
  }
  auto site = http::parseOrigin(parts[1], http::OriginText::Url);
  if (!site) return std::nullopt;
  entry.site = std::move(*site);
  if (parts.size() == 3) entry.decided = std::string(parts[2]);
  return entry;
}

bool isComment(std::string_view line) {
  std::string_view trimmed = trim(line);
  return trimmed.empty() || trimmed.front() == '#';
}

struct FileText {
  std::string text;
  // Kept apart from an error: rewrite starts a new file when it is missing, but stops on an error,
  // so a file that cannot be read is not replaced.
  bool missing = false;
};

Result<FileText> readWhole(const std::string& path) {
  // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link, which is then
  // reported as an error and not as a missing file.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) {
    if (errno == ENOENT) return FileText{.missing = true};
    return std::unexpected(fileError("open", path, errno));
  }
  struct stat info {};
  // Asked of the open descriptor, so type and size belong to the very file that is read below,
  // even if the path is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0) return std::unexpected(fileError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{} is not a file", path));
  if (static_cast<uint64_t>(info.st_size) > SiteChoices::kMaxFileBytes) {
    return fail(ErrorKind::bound, fmt::format("{} is larger than {} bytes", path, SiteChoices::kMaxFileBytes));
  }
  FileText out;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("read", path, errno));
    }
    if (n == 0) break;
    out.text.append(buffer, static_cast<size_t>(n));
    // Checked again while reading, as the file may have grown since fstat.
    if (out.text.size() > SiteChoices::kMaxFileBytes) {
      return fail(ErrorKind::bound, fmt::format("{} is larger than {} bytes", path, SiteChoices::kMaxFileBytes));
    }
  }
  return out;
}

// Every choice of the text, the last line for a site winning; `report` is
// told each line that is neither a choice nor a comment.
std::vector<SiteEntry> choicesOf(const std::vector<std::string>& lines, std::vector<size_t>* unread = nullptr) {
  std::vector<SiteEntry> entries;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isComment(lines[i])) continue;
    auto entry = readLine(lines[i]);
    if (!entry) {
      // Counted from 1 with comments included, to match what an editor shows.
      if (unread) unread->push_back(i + 1);
      continue;
    }
    // The earlier entry goes and the new one is added at the end, so "allow A", "refuse B",
    // "refuse A" gives B refused, then A refused.
    std::erase_if(entries, [&](const SiteEntry& e) { return e.site == entry->site; });
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : split(text, '\n')) lines.emplace_back(line);
  // The newline that ends the text leaves an empty last piece. Without dropping it, each rewrite
  // would add one more blank line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Creates the folder (only the last one, with the user's access alone: the
// choices are nobody else's business) when it is missing.
Result<void> makeFolder(const std::string& folder) {
  // An existing folder counts as success, also when another process made it just before.
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno == ENOENT) {
    // The configuration folder itself may not exist yet on a new account.
    std::string parent = folderOf(folder);
    if (!parent.empty() && ::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fileError("mkdir", parent, errno));
    }
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  }
  return std::unexpected(fileError("mkdir", folder, errno));
}

}  // namespace

// These are words readLine accepts, so a line written by rewrite can be read back.
std::string_view choiceWord(SiteChoice choice) { return choice == SiteChoice::Allow ? "allow" : "refuse"; }

bool SiteChoices::Version::operator==(const Version& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

std::optional<std::string> SiteChoices::pathFor(const Environment& environment) {
  if (auto config = absolute(environment.find("XDG_CONFIG_HOME"))) {
    return cleanPath(*config + "/zavivede/sites", TrailingSlash::Drop);
  }
  if (auto home = absolute(environment.find("HOME"))) {
    return cleanPath(*home + "/.config/zavivede/sites", TrailingSlash::Drop);
  }
  return std::nullopt;
}

SiteChoices::SiteChoices(std::optional<std::string> path) : path_(std::move(path)) {}

// The caller must hold lock_, and the reference is to be used only while it does: another call may
// clear and refill the entries.
const std::vector<SiteEntry>& SiteChoices::current() const {
  if (!path_) return entries_;
  struct stat info {};
  // Keeps size -1 when stat fails, which no real file has. A missing file is thus a version of its
  // own: it is looked at once, then again when it appears.
  Version now;
  if (::stat(path_->c_str(), &info) == 0) {
    now = {info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  }
  if (version_ && *version_ == now) return entries_;
  // Taken from the stat made before reading, so a change that lands between the two shows up as a
  // new version at the next call.
  version_ = now;
  // Emptied before reading, so a failed read leaves no site decided rather than the old choices.
  entries_.clear();
  auto text = readWhole(*path_);
  std::string problem;
  if (!text) {
    problem = _f("sites: {}; no site is taken as decided until it can be read", text.error().message);
  } else if (!text->missing) {
    std::vector<size_t> unread;
    entries_ = choicesOf(linesOf(text->text), &unread);
    if (!unread.empty()) {
      std::string lines = fmt::format("{}", fmt::join(unread, ", "));
      // TRANSLATORS: "allow SITE" and "refuse SITE" are the file's words.
      problem = _n("sites: {} line {} is not \"allow SITE\" or \"refuse SITE\"; left as it is",
                   "sites: {} lines {} are not \"allow SITE\" or \"refuse SITE\"; left as they are", unread.size(),
                   *path_, lines);
    }
  }
  // Said once for each new problem, not at every request.
  if (!problem.empty() && problem != lastProblem_) console::log(printable(problem));
  // Emptied by a good read too, so a problem that goes away and comes back is logged again.
  lastProblem_ = problem;
  return entries_;
}

std::optional<SiteChoice> SiteChoices::choiceFor(const http::Origin& site) const {
  std::lock_guard guard(lock_);
  for (const SiteEntry& entry : current()) {
    if (entry.site == site) return entry.choice;
  }
  return std::nullopt;
}

std::vector<SiteEntry> SiteChoices::entries() const {
  std::lock_guard guard(lock_);
  // Copied while the lock is still held.
  return current();
}

Result<void> SiteChoices::set(const http::Origin& site, SiteChoice choice) {
  bool found = false;
  return rewrite(site, choice, found);
}

Result<bool> SiteChoices::forget(const http::Origin& site) {
  bool found = false;
  if (auto written = rewrite(site, std::nullopt, found); !written) return std::unexpected(written.error());
  return found;
}

// Removes the site's lines and, when `choice` is set, adds a new one at the end; nullopt only
// removes. `found` tells whether there was something to remove.
Result<void> SiteChoices::rewrite(const http::Origin& site, std::optional<SiteChoice> choice, bool& found) {
  std::lock_guard guard(lock_);
  if (!path_) {
    found = std::erase_if(entries_, [&](const SiteEntry& e) { return e.site == site; }) > 0;
    if (choice) entries_.push_back({site, *choice, nowUtc()});
    return {};
  }
  std::string folder = folderOf(*path_);
  if (auto made = makeFolder(folder); !made) return made;
  // Two writers (the agent answering a question, `zavivede --allow` in a
  // terminal) each read, change and replace the file: one at a time, or one
  // of the two changes would be lost.
  FileDescriptor held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held) return std::unexpected(fileError("open", folder, errno));
  // The folder is locked rather than the file, because the file is replaced: a lock on the old one
  // would not hold back a writer that opens the new one. Closing `held` on return releases it.
  while (::flock(held.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(fileError("lock", folder, errno));
  }
  // Read afresh under the folder lock, not from the cache, so another process's latest change is
  // carried over.
  auto text = readWhole(*path_);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> lines = text->missing ? linesOf(kHeader) : linesOf(text->text);
  size_t before = lines.size();
  // Duplicate lines for the site all go. Comments and lines that do not parse never match, so they
  // stay.
  std::erase_if(lines, [&](const std::string& line) {
    auto entry = isComment(line) ? std::nullopt : readLine(line);
    return entry && entry->site == site;
  });
  found = lines.size() != before;
  // Forgetting a site that is not listed writes nothing, and so creates no file.
  if (!choice && !found) return {};
  if (choice) lines.push_back(fmt::format("{} {} {}", choiceWord(*choice), site.text(), nowUtc()));
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  auto written = writeFileAtomically(*path_, out, 0600);
  // Read again at the next question, whatever came of the write.
  version_.reset();
  return written;
}

}  // namespace zavivede
