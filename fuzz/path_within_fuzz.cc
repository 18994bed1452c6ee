// Lexical path containment on arbitrary bytes: the input is a path and a
// root separated by the first line feed. Checks the properties callers rely
// on, beyond not crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using brimvale::path_within;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\n');
  std::string_view path = input.substr(0, cut);
  std::string_view root = cut == std::string_view::npos ? std::string_view("/") : input.substr(cut + 1);

  bool within = path_within(path, root);
  bool nul = path.find('\0') != std::string_view::npos || root.find('\0') != std::string_view::npos;
  if (nul && within) std::abort();
  if (!nul && !path.empty()) {
    if (!path_within(path, path)) std::abort();
    // Going one plain name deeper never leaves a root.
    if (within && !path_within(std::string(path) + "/x", root)) std::abort();
    // Equal as written means each lies within the other.
    if (!root.empty() && brimvale::same_path(path, root) && !(within && path_within(root, path))) std::abort();
    // An absolute path is never within a relative root, nor the reverse.
    if (within && !root.empty() && (path.front() == '/') != (root.front() == '/')) std::abort();
  }
  (void)brimvale::lexical_parent(path);
  return 0;
}
