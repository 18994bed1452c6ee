// The SHA-256 engines behind sha256.h, which all compute the same digest: a
// portable one in plain C++; the same code compiled for BMI2's rotate
// instruction; and one built on the x86 SHA extensions. Which ones the
// processor can run is read with cpuid at run time. For tests, the fuzz
// target and the benchmark, which compare the engines; the helper itself
// always takes the best.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/sha256.h"

namespace brimvale {

enum class Sha256Engine : std::uint8_t { Portable, PortableBmi2, X86Sha };

// True when `engine` can run on this processor (portable always can).
bool sha256_engine_available(Sha256Engine engine) noexcept;

// The fastest available engine, decided once per process.
Sha256Engine sha256_best_engine() noexcept;

// sha256_hex and file_sha256_hex on `engine` (the portable one when
// `engine` is not available here).
std::string sha256_hex(std::string_view bytes, Sha256Engine engine);
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path, Sha256Engine engine);

}  // namespace brimvale
