// Every SHA-256 engine this processor runs gives the same digest for any
// bytes, whether they are fed at once or in pieces of any sizes (the first
// input byte chooses the piece size, so the buffered path meets every
// block boundary).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/sha256_engines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const std::uint8_t* message = data + 1;
  const std::size_t length = size - 1;

  using brimvale::Sha256Engine;
  const std::string expected = brimvale::sha256_hex(
      std::string_view(reinterpret_cast<const char*>(message), length), Sha256Engine::Portable);
  for (Sha256Engine engine : {Sha256Engine::Portable, Sha256Engine::PortableBmi2, Sha256Engine::X86Sha}) {
    if (!brimvale::sha256_engine_available(engine)) continue;
    brimvale::Sha256 hash(engine);
    for (std::size_t at = 0; at < length; at += piece) {
      hash.update(message + at, std::min(piece, length - at));
    }
    if (brimvale::sha256_digest_hex(hash.finish()) != expected) {
      std::fprintf(stderr, "engine %d differs for %zu bytes in pieces of %zu\n", static_cast<int>(engine), length,
                   piece);
      std::abort();
    }
  }
  return 0;
}
