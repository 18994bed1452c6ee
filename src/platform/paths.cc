#include "platform/paths.h"

#include <algorithm>

namespace brimvale {
namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

std::vector<std::string_view> normalized_components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view part : path_components(path)) {
    if (part != "..") {
      out.push_back(part);
    } else if (out.empty() || out.back() == "..") {
      // Nothing to remove in a relative path: the ".." stays a component.
      out.push_back(part);
    } else if (out.back() != "/") {
      out.pop_back();
    }
  }
  return out;
}

bool path_within(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty() || has_nul(path) || has_nul(root)) return false;
  auto p = normalized_components(path);
  auto r = normalized_components(root);
  if (r.size() > p.size()) return false;
  if (!std::equal(r.begin(), r.end(), p.begin())) return false;
  if (p.size() == r.size()) return true;
  // The first component past the root must go down, not up: "../x" is not
  // within ".", and "../../x" is not within "..".
  const std::string_view next = p[r.size()];
  if (next == "..") return false;
  // An absolute path is never within a relative root (here one that
  // normalises to the current directory).
  return !(r.empty() && next == "/");
}

bool same_path(std::string_view a, std::string_view b) {
  if (has_nul(a) || has_nul(b)) return false;
  return path_components(a) == path_components(b);
}

std::string lexical_parent(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return {};
  parts.pop_back();
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  return out;
}

}  // namespace brimvale
