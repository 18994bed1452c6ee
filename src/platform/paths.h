// Lexical path helpers. Paths are byte strings compared component by
// component; the file system is never consulted and links are not resolved.
// A path text holding a NUL byte names no file the system would open (the
// system stops at the NUL), so it is within no root and equal to no path.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

// The components of `path` as written: "/" first for an absolute path, then
// every non-empty component except "."; ".." is kept. "a//./b/" gives
// {"a", "b"}, "/../x" gives {"/", "..", "x"}.
std::vector<std::string_view> path_components(std::string_view path);

// The components after lexical normalisation: "." is skipped and ".."
// removes the last component pushed so far. At the root ".." does nothing
// ("/.." is "/"); in a relative path a leading ".." has nothing to remove
// and stays ("../x" is {"..", "x"}, "a/../../x" is {"..", "x"}).
std::vector<std::string_view> normalized_components(std::string_view path);

// True when `path` lies inside `root` or is the root itself, after both are
// normalised as above: whole components are compared, so /data/work is not
// within /data/wo, and a relative path is never within an absolute root.
// False whenever either text is empty or holds a NUL byte. A root that
// normalises to the current directory (".") holds the relative paths that
// do not climb out of it.
bool path_within(std::string_view path, std::string_view root);

// Component-wise equality as written: doubled separators, trailing
// separators and "." components carry no meaning; ".." is compared as a
// component, never resolved, and case matters. False when either text holds
// a NUL byte.
bool same_path(std::string_view a, std::string_view b);

// The path without its last component, as text: "/a/b" gives "/a", "/a"
// gives "/", "a" and "/" give "" (no parent). Trailing separators are
// ignored ("/a/b/" gives "/a").
std::string lexical_parent(std::string_view path);

// The same helpers for std::filesystem::path arguments (their native bytes).
template <class P, class R>
  requires std::same_as<P, std::filesystem::path> && std::same_as<R, std::filesystem::path>
bool path_within(const P& path, const R& root) {
  return path_within(std::string_view(path.native()), std::string_view(root.native()));
}
template <class P, class R>
  requires std::same_as<P, std::filesystem::path> && std::same_as<R, std::filesystem::path>
bool same_path(const P& a, const R& b) {
  return same_path(std::string_view(a.native()), std::string_view(b.native()));
}

}  // namespace brimvale
