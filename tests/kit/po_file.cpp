/*
 * Reads a gettext .po text line by line into entries, and compiles such text into a .mo catalogue
 * by running msgfmt. The reader trims each line, splits it into a keyword and a quoted text, and
 * gathers them in one entry under construction. That entry is stored once a comment, a msgctxt,
 * another msgid or the end of the file shows that it is complete. A line that fits no form ends
 * the read with an error naming path and line.
 */
#include "kit/po_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/command_runner.h"
#include "kit/fake_commands.h"

namespace zavivede::testing {

bool PoEntry::translated() const {
  // An entry without any msgstr needs its own check, since none_of is true for an empty list.
  return !fuzzy && !forms.empty() && std::none_of(forms.begin(), forms.end(), [](const auto& f) { return f.empty(); });
}

namespace {

// The text of one quoted piece, "..." with C escapes; unset when it is not one.
std::optional<std::string> unquote(std::string_view piece) {
  if (piece.size() < 2 || piece.front() != '"' || piece.back() != '"') return std::nullopt;
  piece = piece.substr(1, piece.size() - 2);
  std::string text;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '\\') {
      text += piece[i];
      continue;
    }
    // A backslash just before the closing quote escapes nothing, so "a\" is refused instead of
    // reading past the end.
    if (++i == piece.size()) return std::nullopt;
    switch (piece[i]) {
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '"': text += '"'; break;
      case '\\': text += '\\'; break;
      default: return std::nullopt;
    }
  }
  return text;
}

// The result points into the caller's text and lives no longer than it does. A carriage return
// goes too, because getline leaves it on the lines of a CRLF file.
std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<std::vector<PoEntry>> readPoFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("cannot read " + path);
  std::vector<PoEntry> entries;
  PoEntry entry;
  bool started = false;  // a keyword of this entry was read
  bool hasId = false;
  bool fuzzyComing = false;
  // Where a continuation line goes: the last keyword's text.
  enum class Open { none, context, id, plural, form } open = Open::none;
  // Stores the entry, unless nothing was read or it is the header, and resets the state for the
  // next. An empty msgid with a context is not the header and is kept.
  auto finish = [&] {
    bool header = entry.id.empty() && !entry.plural && entry.context.empty();
    if (started && !header) entries.push_back(entry);
    entry = PoEntry();
    started = hasId = false;
    open = Open::none;
  };
  int number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    std::string_view line = trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("#")) {
      // A comment after a translation belongs to the next entry.
      if (started && !entry.forms.empty()) finish();
      // The flag waits outside the entry, because the comment comes before the keyword that starts
      // the entry it belongs to.
      if (line.starts_with("#,") && line.find("fuzzy") != std::string_view::npos) fuzzyComing = true;
      open = Open::none;
      continue;
    }
    auto bad = [&] { return fail(fmt::format("{}:{}: not a .po line: {}", path, number, raw)); };
    std::string_view keyword;
    std::string_view quoted = line;
    if (line.front() != '"') {
      size_t blank = line.find(' ');
      if (blank == std::string_view::npos) return bad();
      keyword = line.substr(0, blank);
      quoted = trimmed(line.substr(blank));
    }
    auto text = unquote(quoted);
    if (!text) return bad();
    if (keyword.empty()) {
      switch (open) {
        case Open::none: return bad();
        case Open::context: entry.context += *text; break;
        case Open::id: entry.id += *text; break;
        case Open::plural: *entry.plural += *text; break;
        case Open::form: entry.forms.back() += *text; break;
      }
      continue;
    }
    // A msgctxt starts an entry by itself. A msgid does so only when the current entry has one
    // already: after a msgctxt it still belongs to the same entry.
    if (keyword == "msgctxt" || (keyword == "msgid" && hasId)) finish();
    if (!started) {
      entry.fuzzy = fuzzyComing;
      fuzzyComing = false;
      started = true;
    }
    if (keyword == "msgctxt") {
      entry.context = *text;
      open = Open::context;
    } else if (keyword == "msgid") {
      entry.id = *text;
      entry.line = number;
      hasId = true;
      open = Open::id;
    } else if (keyword == "msgid_plural" && hasId) {
      entry.plural = *text;
      open = Open::plural;
    } else if ((keyword == "msgstr" || keyword.starts_with("msgstr[")) && hasId) {
      // The number in msgstr[N] is not looked at; the forms stand in the order of their lines.
      entry.forms.push_back(*text);
      open = Open::form;
    } else {
      return bad();
    }
  }
  // No later line closes the last entry.
  finish();
  return entries;
}

Result<void> compileCatalogue(const std::string& entries, const std::string& folder, const std::string& language) {
  const std::string messages = folder + "/" + language + "/LC_MESSAGES";
  std::error_code failed;
  std::filesystem::create_directories(messages, failed);
  if (failed) return fail(messages + ": " + failed.message());
  const std::string po = messages + "/zavivede.po";
  // With this rule 0 and 1 take msgstr[0], and 2 and above take msgstr[1].
  writeFile(po,
            "msgid \"\"\n"
            "msgstr \"\"\n"
            "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
            "\"Plural-Forms: nplurals=2; plural=(n > 1);\\n\"\n\n" +
                entries);
  auto compiled = platform::runCommand(ZV_MSGFMT, {"--output-file=" + messages + "/zavivede.mo", po});
  // Done before the result is looked at, so that the .po is removed after a failed msgfmt as well.
  std::filesystem::remove(po, failed);
  if (!compiled.ok()) return fail("msgfmt: " + compiled.error->message);
  return {};
}

}  // namespace zavivede::testing
