// The folders of src/ are layers, and includes point down only:
//
//   base <- http <- platform <- runtime <- subsystems <- app
//
// A subsystem (signing, issuance, business, menubar, and any folder yet to
// come) never includes another subsystem or the app. Inside http, the server
// and the client are two families side by side: neither includes the other,
// and what both use (the request's scope) lies in http/ itself, under both.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSources = fs::path(ZV_TESTS_DIR).parent_path() / "src";

constexpr int kSubsystem = 4;

int layerOf(const std::string& folder) {
  static const std::map<std::string, int> layers = {
      {"base", 0}, {"http", 1}, {"platform", 2}, {"runtime", 3}, {"app", 5}};
  auto found = layers.find(folder);
  return found == layers.end() ? kSubsystem : found->second;
}

// The top folder under src/ of a path relative to src/.
std::string topFolder(const fs::path& relative) { return relative.begin()->string(); }

struct Include {
  std::string file;
  int line;
  std::string target;
};

std::vector<Include> includesUnderSrc() {
  static const std::regex quoted(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<Include> out;
  for (const auto& entry : fs::recursive_directory_iterator(kSources)) {
    auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp" && extension != ".in")) continue;
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      std::smatch match;
      if (std::regex_search(text, match, quoted)) {
        out.push_back({fs::relative(entry.path(), kSources).string(), number, match[1]});
      }
    }
  }
  return out;
}

// The family of an http file: "server", "client", or empty for what lies in
// http/ itself.
std::string httpFamily(const fs::path& relative) {
  auto part = std::next(relative.begin());
  if (part == relative.end() || std::next(part) == relative.end()) return {};
  return part->string();
}

// The verdict on one include: empty when it points the right way.
std::string wrongWay(const std::string& from, const std::string& to) {
  std::string fromFolder = topFolder(from), toFolder = topFolder(to);
  int fromLayer = layerOf(fromFolder), toLayer = layerOf(toFolder);
  if (toLayer > fromLayer) return "points up";
  if (fromFolder == "http" && toFolder == "http") {
    std::string fromFamily = httpFamily(from), toFamily = httpFamily(to);
    if (fromFamily.empty() && !toFamily.empty()) return "points up";
    if (!toFamily.empty() && fromFamily != toFamily) return "joins the server and the client";
  }
  if (fromLayer == kSubsystem && toLayer == kSubsystem && fromFolder != toFolder) return "joins two subsystems";
  return {};
}

TEST(Layering, TheRuleItself) {
  struct Case {
    std::string from, to;
    bool allowed;
  } cases[] = {
      {"signing/a.cpp", "base/console.h", true},    {"signing/a.cpp", "runtime/context.h", true},
      {"issuance/a.cpp", "issuance/b.h", true},     {"app/routes.cpp", "signing/signing_pages.h", true},
      {"http/client/c.cpp", "http/request_scope.h", true}, {"base/a.cpp", "http/server/reply.h", false},
      {"http/server/router.cpp", "http/server/reply.h", true}, {"http/server/c.cpp", "http/request_scope.h", true},
      {"http/client/c.cpp", "http/server/reply.h", false}, {"http/server/c.cpp", "http/client/c.h", false},
      {"http/request_scope.cpp", "http/server/reply.h", false}, {"platform/a.cpp", "http/client/c.h", true},
      {"http/server/router.cpp", "runtime/settings.h", false}, {"signing/a.cpp", "business/b.h", false},
      {"menubar/menu.cpp", "app/routes.h", false}, {"newsystem/a.cpp", "signing/b.h", false},
      {"platform/a.cpp", "signing/b.h", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wrongWay(c.from, c.to).empty(), c.allowed) << c.from << " -> " << c.to;
}

TEST(Layering, EveryIncludeUnderSrcPointsDown) {
  auto includes = includesUnderSrc();
  ASSERT_GT(includes.size(), 50u) << "no sources found under " << kSources;
  for (const auto& include : includes) {
    // Only the agent's own headers, as written from src/ (the generated
    // build constants live in runtime/).
    if (include.target.find('/') == std::string::npos) continue;
    std::string verdict = wrongWay(include.file, include.target);
    EXPECT_TRUE(verdict.empty()) << include.file << ":" << include.line << " includes \"" << include.target << "\": "
                                 << verdict;
  }
}

// Headers that include each other build only by the grace of include guards
// and the order of their lines; every include chain under src/ ends.
TEST(Layering, NoIncludeRunsInACircle) {
  std::map<std::string, std::vector<std::string>> graph;
  for (const auto& include : includesUnderSrc()) {
    if (fs::exists(kSources / include.target)) graph[include.file].push_back(include.target);
  }
  enum class Mark { unseen, open, done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::vector<std::string> circles;
  auto visit = [&](auto&& self, const std::string& file) -> void {
    marks[file] = Mark::open;
    path.push_back(file);
    for (const std::string& next : graph[file]) {
      if (marks[next] == Mark::open) {
        std::string circle;
        for (auto at = std::find(path.begin(), path.end(), next); at != path.end(); ++at) circle += *at + " -> ";
        circles.push_back(circle + next);
      } else if (marks[next] == Mark::unseen) {
        self(self, next);
      }
    }
    path.pop_back();
    marks[file] = Mark::done;
  };
  for (const auto& [file, targets] : graph) {
    if (marks[file] == Mark::unseen) visit(visit, file);
  }
  EXPECT_TRUE(circles.empty()) << circles.front();
}

}  // namespace
