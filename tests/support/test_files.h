// Writing and reading whole files in tests: the one way every test and
// helper puts a file in place and looks at what a file holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale::testing {

// Writes `bytes` to `path` (parents created, an existing file replaced)
// with permission bits exactly `mode`; a failure fails the test.
void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// The whole content of `path`, or `if_missing` when it cannot be opened.
std::string read_whole_file(const std::filesystem::path& path, std::string_view if_missing = "");

// Sets the modification time of `path` (the link itself when it is one) to
// now minus `age`.
void set_mtime_age(const std::filesystem::path& path, std::chrono::seconds age);

// The permission bits of `path` (the link itself when it is one), 0 when
// it does not exist.
mode_t mode_bits(const std::filesystem::path& path);

}  // namespace brimvale::testing
