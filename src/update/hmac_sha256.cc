/*
 * Computes HMAC-SHA256 as two nested SHA-256 runs: first over the key block xored with 0x36 and
 * the message, then over the same block xored with 0x5c and the first digest.
 */
#include "update/hmac_sha256.h"

#include <array>
#include <cstdint>

namespace brimvale {

namespace {
constexpr std::size_t kBlock = 64;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  // Zero-filled, so a short key, or the 32-byte digest of a long one, is padded to 64 bytes; an
  // empty key leaves all zeros.
  std::array<std::uint8_t, kBlock> block{};
  if (key.size() > kBlock) {
    Sha256 hashed;
    hashed.update(key);
    Sha256Digest digest = hashed.finish();
    for (std::size_t i = 0; i < digest.size(); ++i) block[i] = digest[i];
  } else {
    for (std::size_t i = 0; i < key.size(); ++i) block[i] = static_cast<std::uint8_t>(key[i]);
  }
  std::array<std::uint8_t, kBlock> pad{};
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  Sha256 inner;
  inner.update(pad.data(), pad.size());
  inner.update(message);
  Sha256Digest inner_digest = inner.finish();
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  Sha256 outer;
  outer.update(pad.data(), pad.size());
  outer.update(inner_digest.data(), inner_digest.size());
  return outer.finish();
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return sha256_digest_hex(hmac_sha256(key, message));
}

}  // namespace brimvale
