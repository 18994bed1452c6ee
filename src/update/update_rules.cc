/*
 * Decides whether an announced update may be downloaded and builds the curl command line for it.
 * Digest, URL, file name and size are checked by independent functions that keep no state. The URL
 * check compares against the digest it is given without validating it, so the digest check has to
 * be made as well. The argument list takes its values as they are and checks none of them.
 */
#include "update/update_rules.h"

#include <cmath>

#include "rpc/tool_runner.h"

namespace brimvale {
namespace {

// Written as explicit ranges so the answer does not depend on the locale; bytes of multi-byte
// UTF-8 characters fall outside them.
bool ascii_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

bool update_digest_ok(std::string_view sha256) {
  if (sha256.size() != 64) return false;
  for (char c : sha256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool update_url_ok(std::string_view url, std::string_view sha256, std::string_view domain) {
  // Comparing with a complete expected string leaves no room for a port, a query or another letter
  // case, and needs no URL parser.
  for (std::string_view env : kApiEnvironments) {
    std::string expected = "https://api-";
    expected += env;
    expected += '.';
    expected += domain;
    expected += "/api/v1/nle/files/";
    expected += sha256;
    if (url == expected) return true;
  }
  return false;
}

bool update_file_name_ok(std::string_view name) {
  constexpr std::string_view kPrefix = "Brimvale-";
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view rest = name.substr(kPrefix.size());
  // The last dot separates the extension: "1.0.8.pkg" gives the stem "1.0.8" and "pkg", while
  // "a.tar.gz" gives "gz" and is refused.
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = rest.substr(dot + 1);
  if (ext != "pkg" && ext != "exe" && ext != "zip") return false;
  const std::string_view stem = rest.substr(0, dot);
  if (stem.empty() || stem.size() > 150) return false;
  for (char c : stem) {
    if (!ascii_name_char(c)) return false;
  }
  return true;
}

std::optional<std::uint64_t> update_size_ok(double size) {
  // Infinity equals its own truncation, so the whole-number test alone would let it through.
  if (!std::isfinite(size) || size != std::trunc(size)) return std::nullopt;
  // The range must be settled before the cast, because converting a double that does not fit the
  // integer type is undefined.
  if (size <= 0 || size > static_cast<double>(kMaxUpdateSize)) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

std::vector<std::string> update_download_arguments(std::uint64_t size, std::string_view partial,
                                                   std::string_view url) {
  // curl honours --disable only as its first argument. Following redirects with a limit of 0 turns
  // a redirect into an error; without --location its 3xx reply would count as a success.
  return {"--disable",
          "-sS",
          "--fail",
          "--proto",
          "=https",
          "--location",
          "--max-redirs",
          "0",
          "--max-filesize",
          std::to_string(size),
          "--max-time",
          "3600",
          "-H",
          user_agent_header(),
          "-o",
          std::string(partial),
          std::string(url)};
}

}  // namespace brimvale
