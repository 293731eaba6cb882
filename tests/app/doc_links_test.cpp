// Every relative link of README.md and docs/*.md leads somewhere: the file
// it names exists, and the anchor after its '#' is a heading of that file,
// spelled as the repository's host spells a heading's anchor. The documents
// move sections between them; a link left behind by a move is caught here,
// not by the reader who follows it. And every script of bench/ has its
// section in docs/benchmarks.md, where its figures are looked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace doc_links {
namespace {

namespace files = std::filesystem;

const files::path kRoot = files::path(ZV_TESTS_DIR).parent_path();

// The text of a line with its code spans taken out: a link or a '#' inside
// backticks is an example, not a link.
std::string withoutCodeSpans(const std::string& line) {
  std::string out;
  bool inCode = false;
  for (char c : line) {
    if (c == '`') {
      inCode = !inCode;
      continue;
    }
    if (!inCode) out += c;
  }
  return out;
}

// The lines of a Markdown file outside its fenced code blocks, numbered from 1.
std::vector<std::pair<int, std::string>> proseLines(const files::path& file) {
  std::ifstream in(file);
  std::vector<std::pair<int, std::string>> lines;
  std::string line;
  bool fenced = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) lines.emplace_back(number, line);
  }
  return lines;
}

// A heading's anchor: lower case, every character but letters, digits, '-',
// '_' and blanks dropped, each blank a '-'. Bytes outside ASCII are kept, as
// the host keeps letters outside ASCII.
std::string anchorOf(const std::string& heading) {
  std::string anchor;
  for (unsigned char c : heading) {
    if (c >= 0x80 || std::isalnum(c) || c == '-' || c == '_') {
      anchor += static_cast<char>(c >= 0x80 ? c : std::tolower(c));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

// The anchors of a file's headings; a heading met again gets "-1", "-2", ...
std::set<std::string> anchorsOf(const files::path& file) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  static const std::regex heading(R"(^#{1,6}\s+(.*?)\s*#*\s*$)");
  for (const auto& [number, line] : proseLines(file)) {
    std::smatch match;
    if (!std::regex_match(line, match, heading)) continue;
    // The anchor is made from the heading's text, backticks dropped.
    std::string text = match[1].str();
    std::erase(text, '`');
    std::string anchor = anchorOf(text);
    int times = seen[anchor]++;
    anchors.insert(times == 0 ? anchor : anchor + "-" + std::to_string(times));
  }
  return anchors;
}

std::vector<files::path> documents() {
  std::vector<files::path> found{kRoot / "README.md"};
  for (const auto& entry : files::directory_iterator(kRoot / "docs")) {
    if (entry.path().extension() == ".md") found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// What is wrong with one link of `from`, or nothing.
std::string brokenLink(const files::path& from, const std::string& target) {
  std::string path = target.substr(0, target.find('#'));
  std::string anchor = target.find('#') == std::string::npos ? std::string() : target.substr(target.find('#') + 1);
  files::path led = path.empty() ? from : (from.parent_path() / path).lexically_normal();
  if (!files::exists(led)) return "no such file: " + path;
  if (anchor.empty()) return {};
  if (led.extension() != ".md") return "an anchor in a file that is not Markdown";
  if (!anchorsOf(led).contains(anchor)) return "no heading with the anchor #" + anchor + " in " + led.filename().string();
  return {};
}

TEST(DocumentLinks, AHeadingsAnchorIsSpelledAsTheHostSpellsIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Who may call", "who-may-call"},
      {"The map: a request's way through the house", "the-map-a-requests-way-through-the-house"},
      {"Certificate issuance (POST /issue-certificate)", "certificate-issuance-post-issue-certificate"},
      {"KX_ALLOWED_ORIGINS", "kx_allowed_origins"},
      {"bench/ping.sh", "benchpingsh"},
      {"Safari / WebKit (WebKitGTK 2.50)", "safari--webkit-webkitgtk-250"},
      {"Only services of the user who runs the agent, on this machine",
       "only-services-of-the-user-who-runs-the-agent-on-this-machine"},
  };
  for (const auto& [heading, anchor] : cases) EXPECT_EQ(anchorOf(heading), anchor) << heading;
}

TEST(DocumentLinks, EveryRelativeLinkOfTheDocumentsResolves) {
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  std::ostringstream broken;
  int links = 0;
  for (const files::path& document : documents()) {
    for (const auto& [number, line] : proseLines(document)) {
      std::string text = withoutCodeSpans(line);
      for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
        std::string target = (*it)[1].str();
        if (target.find("://") != std::string::npos || target.starts_with("mailto:")) continue;
        ++links;
        std::string wrong = brokenLink(document, target);
        if (!wrong.empty()) {
          broken << files::relative(document, kRoot).string() << ":" << number << ": " << target << ": " << wrong
                 << "\n";
        }
      }
    }
  }
  EXPECT_GT(links, 0) << "no relative link found: the documents were not read";
  EXPECT_EQ(broken.str(), "");
}

TEST(DocumentLinks, EveryBenchmarkScriptHasItsSection) {
  std::set<std::string> sections;
  for (const auto& [number, line] : proseLines(kRoot / "docs" / "benchmarks.md")) {
    if (line.starts_with("### `bench/") && line.ends_with("`")) sections.insert(line.substr(11, line.size() - 12));
  }
  for (const auto& entry : files::directory_iterator(kRoot / "bench")) {
    std::string name = entry.path().filename().string();
    // lib.sh is what the scripts share, not a benchmark.
    if (entry.path().extension() != ".sh" || name == "lib.sh") continue;
    EXPECT_TRUE(sections.contains(name)) << "docs/benchmarks.md has no section ### `bench/" << name << "`";
  }
}

}  // namespace
}  // namespace doc_links
