// SHA-256 (FIPS 180-4): one-shot and streaming. The fastest engine the
// processor runs is chosen inside, once per process (sha256_engines.h names
// the engines for tests and the benchmark).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale {

enum class Sha256Engine : std::uint8_t;  // sha256_engines.h

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental hashing: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256() noexcept;
  // Uses `engine`, or the portable one when `engine` is not available here.
  explicit Sha256(Sha256Engine engine) noexcept;

  void update(const void* data, std::size_t size) noexcept;
  void update(std::string_view bytes) noexcept { update(bytes.data(), bytes.size()); }

  // Pads, processes the last block(s) and returns the digest. The object
  // starts over afterwards, as if newly made with the same engine.
  Sha256Digest finish() noexcept;

  Sha256Engine engine() const noexcept { return engine_; }

 private:
  using BlockFunction = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
  void reset() noexcept;

  Sha256Engine engine_;
  BlockFunction blocks_;
  std::uint32_t state_[8];
  std::uint64_t length_ = 0;  // bytes fed so far
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
};

// The digest of `bytes`.
Sha256Digest sha256(std::string_view bytes) noexcept;

// 64 lowercase hexadecimal characters, most significant byte first.
std::string sha256_digest_hex(const Sha256Digest& digest);

// The digest of `bytes` as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Reads the file at `path` in pieces of at most 64 KiB and returns its digest
// as 64 lowercase hexadecimal characters; nothing when the file cannot be
// opened or a read fails.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace brimvale
