// HMAC-SHA256 (RFC 2104 with SHA-256), on top of the SHA-256 of sha256.h.
#pragma once

#include <string>
#include <string_view>

#include "update/sha256.h"

namespace brimvale {

// The message authentication code of `message` under `key` (any length; a
// key longer than the 64-byte block is hashed first).
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// The same as 64 lowercase hexadecimal characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace brimvale
