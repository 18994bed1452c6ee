// The rules an update request must meet before anything is downloaded, and
// the curl arguments of the download.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

// The API environments whose hosts serve update files, in the order tried.
inline constexpr std::array<std::string_view, 3> kApiEnvironments{"prod", "staging", "sandbox"};

// The largest update file accepted: 512 MiB.
inline constexpr std::uint64_t kMaxUpdateSize = 536870912;

// Exactly 64 bytes, each 0-9 or a-f (lower case only).
bool update_digest_ok(std::string_view sha256);

// `url` is byte for byte "https://api-" + env + "." + domain +
// "/api/v1/nle/files/" + sha256 for one of kApiEnvironments.
bool update_url_ok(std::string_view url, std::string_view sha256, std::string_view domain);

// "Brimvale-" + stem + "." + one of pkg, exe, zip (lower case), where the
// stem is 1 to 150 ASCII letters, digits, "-", "." or "_".
bool update_file_name_ok(std::string_view name);

// The announced size as a byte count: finite, whole, greater than 0 and at
// most kMaxUpdateSize; nothing otherwise.
std::optional<std::uint64_t> update_size_ok(double size);

// The download's curl arguments: no configuration file, HTTPS only, HTTP
// errors and redirects fail, at most `size` bytes, at most an hour, the
// body into `partial` (already converted to text).
std::vector<std::string> update_download_arguments(std::uint64_t size, std::string_view partial,
                                                   std::string_view url);

}  // namespace brimvale
