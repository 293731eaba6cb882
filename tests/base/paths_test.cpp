#include "base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zavivede {
namespace {

struct Case {
  std::string in;
  std::string keep;  // TrailingSlash::Keep
  std::string drop;  // TrailingSlash::Drop
};

const Case kCases[] = {
    {"", ".", "."},
    {"/", "/", "/"},
    {"//ping", "/ping", "/ping"},
    {"/a/../ping", "/ping", "/ping"},
    {"/../ping", "/ping", "/ping"},
    {"/./ping/", "/ping/", "/ping"},
    {"/a/b/..", "/a/", "/a"},
    {"/a/b/.", "/a/b/", "/a/b"},
    {"/a//b///", "/a/b/", "/a/b"},
    {"/..", "/", "/"},
    {"/../..//", "/", "/"},
    {"ping", "ping", "ping"},
    {"./ping/", "ping/", "ping"},
    {"a/..", ".", "."},
    {"a/../", ".", "."},
    {"../a", "../a", "../a"},
    {"a/../../b/", "../b/", "../b"},
    {"../../", "../../", "../.."},
    {"//home//./ana/./Library/LaunchAgents", "/home/ana/Library/LaunchAgents", "/home/ana/Library/LaunchAgents"},
    {"relative/home/Library/LaunchAgents", "relative/home/Library/LaunchAgents", "relative/home/Library/LaunchAgents"},
    {"/a%2F../b", "/a%2F../b", "/a%2F../b"},
};

TEST(CleanPath, KeepsOrDropsTheTrailingSlash) {
  for (const auto& c : kCases) {
    EXPECT_EQ(cleanPath(c.in, TrailingSlash::Keep), c.keep) << c.in;
    EXPECT_EQ(cleanPath(c.in, TrailingSlash::Drop), c.drop) << c.in;
  }
}

TEST(CleanPath, DropCleansAsAPathJoinerDoes) {
  // A path joiner's cleaning: the standard library's lexical normal form
  // without its trailing "/".
  auto joiner = [](const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out.empty() ? std::string(".") : out;
  };
  for (const auto& c : kCases) EXPECT_EQ(cleanPath(c.in, TrailingSlash::Drop), joiner(c.in)) << c.in;
}

TEST(CleanPathElements, ARootedFolderKeepsOneEmptyElement) {
  using Elements = std::vector<std::string>;
  struct ElementCase {
    Elements in;
    Elements keep;
    Elements drop;
  } cases[] = {
      {{""}, {""}, {}},                        // "/"
      {{"a", ".."}, {""}, {}},                 // "/a/.."
      {{"a", "b", ""}, {"a", "b", ""}, {"a", "b"}},
      {{"..", "a"}, {"a"}, {"a"}},
      {{"a/b", ".."}, {""}, {}},               // a "/" inside an element is text
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPathElements(c.in, PathStart::Root, TrailingSlash::Keep), c.keep);
    EXPECT_EQ(cleanPathElements(c.in, PathStart::Root, TrailingSlash::Drop), c.drop);
  }
  EXPECT_EQ(cleanPathElements({"..", "a", ""}, PathStart::Relative, TrailingSlash::Keep), (Elements{"..", "a", ""}));
}

}  // namespace
}  // namespace zavivede
