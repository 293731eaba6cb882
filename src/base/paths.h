#pragma once

#include <string>
#include <string_view>
#include <vector>

// Lexical cleaning of "/"-separated paths, as the router corrects a near-miss
// request path and as the launch agent names its folder and file. Nothing is
// looked up on the disk: "a/../b" is "b" even where "a" is a link.
namespace zavivede {

// Whether a path names a folder by a trailing "/" that cleaning keeps
// ("/a/b/" stays "/a/b/"), or cleaning drops it as a path joiner does
// ("/a/b/" becomes "/a/b").
enum class TrailingSlash { Keep, Drop };

// Whether a path starts at the root ("/a"), where a ".." can go no higher, or
// where it is used ("a"), where a leading ".." stays.
enum class PathStart { Root, Relative };

// The elements of a path (the texts between its "/", the root's own "/" not
// counted) cleaned: empty and "." elements go, a ".." takes the element
// before it along. With TrailingSlash::Keep, a path whose last element was
// empty, "." or ".." (it ended in "/", "/." or "/..") names a folder and the
// result ends in one empty element; the root alone is then {""}.
std::vector<std::string> cleanPathElements(const std::vector<std::string>& elements, PathStart start,
                                           TrailingSlash trailing);

// The whole path cleaned: "//a/./b/../c" is "/a/c". A path that starts with
// "/" stays rooted and a ".." above the root goes; an empty result is "/"
// when rooted and "." otherwise.
std::string cleanPath(std::string_view path, TrailingSlash trailing);

}  // namespace zavivede
