/*
 * Computes SHA-256 over memory, streams and files through one of three interchangeable block
 * functions. The constructor settles on an engine the processor can run and stores its block
 * function; update() hands whole 64-byte blocks to it and keeps the remainder in buffer_, and
 * finish() adds the padding, writes out the digest and resets the object. The one-shot and file
 * helpers are thin layers over that class. The block functions share one contract: they advance
 * the eight state words over `count` consecutive blocks and keep nothing else between calls.
 */
#include "update/sha256.h"
#include "update/sha256_engines.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "platform/ascii.h"
#include "platform/fd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define BRIMVALE_SHA256_X86 1
#endif

namespace brimvale {
namespace {

// blocks_x86_sha reads four constants at a time with _mm_load_si128, which faults on an address
// that is not a multiple of 16. It starts at indexes divisible by 4, so the table's alignment
// makes each such address valid.
alignas(64) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// SHA-256 reads its message words big-endian: the bytes 61 62 63 80 become 0x61626380. The memcpy
// allows any address, which matters because update() passes the caller's pointer straight through.
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline std::uint32_t big_sigma0(std::uint32_t x) noexcept {
  return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}
inline std::uint32_t big_sigma1(std::uint32_t x) noexcept {
  return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}
inline std::uint32_t small_sigma0(std::uint32_t x) noexcept {
  return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3);
}
inline std::uint32_t small_sigma1(std::uint32_t x) noexcept {
  return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10);
}

// One round with the working variables renamed instead of shifted: the
// caller rotates the roles of a..h from round to round. Maj(a, b, c) is
// b ^ ((b ^ c) & (a ^ b)), and this round's a ^ b is the next round's b ^ c,
// so `bc` carries it over.
#define BRIMVALE_SHA256_ROUND(a, b, c, d, e, f, g, h, k, w)                 \
  do {                                                                      \
    std::uint32_t t1 = h + big_sigma1(e) + (g ^ (e & (f ^ g))) + (k) + (w); \
    const std::uint32_t ab = a ^ b;                                          \
    std::uint32_t t2 = big_sigma0(a) + (b ^ (bc & ab));                     \
    bc = ab;                                                                \
    d += t1;                                                                \
    h = t1 + t2;                                                            \
  } while (0)

// Message word i (16 <= i < 64) computed in place in a 16-word ring.
#define BRIMVALE_SHA256_EXPAND(w, i)                                                    \
  (w[(i) & 15] += small_sigma1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] +                 \
                  small_sigma0(w[((i) - 15) & 15]))

// Each line shifts the roles of the variables by one place, so after eight rounds every name is
// back in its first role and the macro can be repeated without moving values. W is the name of
// another macro and must be expanded exactly once per round, since BRIMVALE_W_NEXT changes the
// ring when it is evaluated.
#define BRIMVALE_SHA256_EIGHT(i, W)                                                \
  BRIMVALE_SHA256_ROUND(a, b, c, d, e, f, g, h, kRound[(i) + 0], W((i) + 0));     \
  BRIMVALE_SHA256_ROUND(h, a, b, c, d, e, f, g, kRound[(i) + 1], W((i) + 1));     \
  BRIMVALE_SHA256_ROUND(g, h, a, b, c, d, e, f, kRound[(i) + 2], W((i) + 2));     \
  BRIMVALE_SHA256_ROUND(f, g, h, a, b, c, d, e, kRound[(i) + 3], W((i) + 3));     \
  BRIMVALE_SHA256_ROUND(e, f, g, h, a, b, c, d, kRound[(i) + 4], W((i) + 4));     \
  BRIMVALE_SHA256_ROUND(d, e, f, g, h, a, b, c, kRound[(i) + 5], W((i) + 5));     \
  BRIMVALE_SHA256_ROUND(c, d, e, f, g, h, a, b, kRound[(i) + 6], W((i) + 6));     \
  BRIMVALE_SHA256_ROUND(b, c, d, e, f, g, h, a, kRound[(i) + 7], W((i) + 7))

// The portable compression, compiled twice below: once for any x86-64 (or
// other) processor, once with BMI2's non-destructive rotate, which saves
// the register copies plain rotates need.
[[gnu::always_inline]] inline void portable_blocks_body(std::uint32_t state[8], const std::uint8_t* data,
                                                        std::size_t count) {
  // Sixteen words are enough because a message word depends on none older than 16 places back;
  // each new word overwrites the one it no longer needs.
  std::uint32_t w[16];
  for (; count > 0; --count, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // The first round of a block has no earlier round to take b ^ c from, so it is seeded here,
    // anew for each block.
    std::uint32_t bc = b ^ c;
#define BRIMVALE_W_LOAD(i) w[(i)]
#define BRIMVALE_W_NEXT(i) BRIMVALE_SHA256_EXPAND(w, (i))
    BRIMVALE_SHA256_EIGHT(0, BRIMVALE_W_LOAD);
    BRIMVALE_SHA256_EIGHT(8, BRIMVALE_W_LOAD);
    // From round 16 on, each use first computes its word. Word 16 lands in w[0], which still holds
    // word 0, and adds small_sigma1(w[14]), w[9] and small_sigma0(w[1]). The rounds must therefore
    // run in ascending order.
    BRIMVALE_SHA256_EIGHT(16, BRIMVALE_W_NEXT);
    BRIMVALE_SHA256_EIGHT(24, BRIMVALE_W_NEXT);
    BRIMVALE_SHA256_EIGHT(32, BRIMVALE_W_NEXT);
    BRIMVALE_SHA256_EIGHT(40, BRIMVALE_W_NEXT);
    BRIMVALE_SHA256_EIGHT(48, BRIMVALE_W_NEXT);
    BRIMVALE_SHA256_EIGHT(56, BRIMVALE_W_NEXT);
#undef BRIMVALE_W_LOAD
#undef BRIMVALE_W_NEXT
    // The block's result is added to the state it started from, modulo 2^32, and the sum is the
    // starting state of the next block.
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    state[4] += e; state[5] += f; state[6] += g; state[7] += h;
  }
}

#undef BRIMVALE_SHA256_EIGHT
#undef BRIMVALE_SHA256_EXPAND
#undef BRIMVALE_SHA256_ROUND

void blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t count) {
  portable_blocks_body(state, data, count);
}

#ifdef BRIMVALE_SHA256_X86

// The body is always_inline, so it is compiled again here under the BMI2 target. Running this on a
// processor without BMI2 can raise an illegal-instruction fault; callers go by
// sha256_engine_available() first.
__attribute__((target("bmi2"))) void blocks_portable_bmi2(std::uint32_t state[8], const std::uint8_t* data,
                                                           std::size_t count) {
  portable_blocks_body(state, data, count);
}

struct CpuFeatures {
  bool sha = false;   // SHA extensions with the SSSE3 and SSE4.1 they need
  bool bmi2 = false;
};

CpuFeatures read_cpu_features() noexcept {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid returns 0 when the processor lacks the requested leaf; both flags then stay false
  // and the portable engine is used.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return f;
  // Leaf 1 reports SSSE3 and SSE4.1 in ecx, leaf 7 reports SHA and BMI2 in ebx. The first two are
  // saved in variables because the second query overwrites the registers.
  f.sha = ssse3 && sse41 && (ebx & (1u << 29)) != 0;
  f.bmi2 = (ebx & (1u << 8)) != 0;
  return f;
}

const CpuFeatures& cpu_features() noexcept {
  // A function-local static is initialised once, even when several threads arrive together, so
  // cpuid is not queried again on later calls.
  static const CpuFeatures features = read_cpu_features();
  return features;
}

// Four rounds: the message words plus their constants go through two
// sha256rnds2 steps (two rounds each). s0 holds ABEF, s1 holds CDGH.
#define BRIMVALE_SHANI_QUAD(m, k)                                                       \
  do {                                                                                  \
    __m128i t = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[k]))); \
    s1 = _mm_sha256rnds2_epu32(s1, s0, t);                                              \
    t = _mm_shuffle_epi32(t, 0x0E);                                                     \
    s0 = _mm_sha256rnds2_epu32(s0, s1, t);                                              \
  } while (0)

// The next four message words from the previous sixteen (m0 oldest, m3
// newest); the result replaces m0.
#define BRIMVALE_SHANI_SCHEDULE(m0, m1, m2, m3) \
  m0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(m0, m1), _mm_alignr_epi8(m3, m2, 4)), m3)

__attribute__((target("sha,sse4.1"))) void blocks_x86_sha(std::uint32_t state[8], const std::uint8_t* data,
                                                           std::size_t count) {
  // Reverses the bytes inside each 32-bit lane, the vector form of load_be32: the lowest lane
  // takes bytes 3, 2, 1, 0.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

  // Reorder the state words into the ABEF / CDGH pairs the instructions use.
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));  // DCBA
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));  // HGFE
  t = _mm_shuffle_epi32(t, 0xB1);                                               // CDAB
  s1 = _mm_shuffle_epi32(s1, 0x1B);                                             // EFGH
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);                                       // ABEF
  s1 = _mm_blend_epi16(s1, t, 0xF0);                                            // CDGH

  for (; count > 0; --count, data += 64) {
    // The state before the block is kept, because it has to be added back after the 64 rounds.
    const __m128i abef = s0;
    const __m128i cdgh = s1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 0)), byte_swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), byte_swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), byte_swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), byte_swap);

    BRIMVALE_SHANI_QUAD(m0, 0);
    BRIMVALE_SHANI_QUAD(m1, 4);
    BRIMVALE_SHANI_QUAD(m2, 8);
    BRIMVALE_SHANI_QUAD(m3, 12);
    // Three passes of 16 rounds cover rounds 16 to 63. The argument order rotates because each
    // schedule step overwrites the oldest vector, which then becomes the newest: after m0 is
    // replaced by words 16 to 19, m1 is the oldest and m0 the newest. Each vector must be
    // scheduled before its four rounds use it.
    for (int k = 16; k < 64; k += 16) {
      BRIMVALE_SHANI_SCHEDULE(m0, m1, m2, m3);
      BRIMVALE_SHANI_QUAD(m0, k);
      BRIMVALE_SHANI_SCHEDULE(m1, m2, m3, m0);
      BRIMVALE_SHANI_QUAD(m1, k + 4);
      BRIMVALE_SHANI_SCHEDULE(m2, m3, m0, m1);
      BRIMVALE_SHANI_QUAD(m2, k + 8);
      BRIMVALE_SHANI_SCHEDULE(m3, m0, m1, m2);
      BRIMVALE_SHANI_QUAD(m3, k + 12);
    }

    s0 = _mm_add_epi32(s0, abef);
    s1 = _mm_add_epi32(s1, cdgh);
  }

  // Undoes the reordering from the top, once after the last block, so that state holds a to h in
  // plain order again for finish() or for the next call.
  t = _mm_shuffle_epi32(s0, 0x1B);   // FEBA
  s1 = _mm_shuffle_epi32(s1, 0xB1);  // DCHG
  s0 = _mm_blend_epi16(t, s1, 0xF0);  // DCBA
  s1 = _mm_alignr_epi8(s1, t, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), s1);
}

#undef BRIMVALE_SHANI_SCHEDULE
#undef BRIMVALE_SHANI_QUAD

#endif  // BRIMVALE_SHA256_X86

// Does not look at the processor itself; the constructor passes an engine it has already checked.
// Without x86 support compiled in, the answer is the portable function whatever the argument.
auto block_function(Sha256Engine engine) noexcept -> void (*)(std::uint32_t*, const std::uint8_t*, std::size_t) {
#ifdef BRIMVALE_SHA256_X86
  switch (engine) {
    case Sha256Engine::X86Sha:
      return blocks_x86_sha;
    case Sha256Engine::PortableBmi2:
      return blocks_portable_bmi2;
    case Sha256Engine::Portable:
      break;
  }
#else
  (void)engine;
#endif
  return blocks_portable;
}

}  // namespace

bool sha256_engine_available(Sha256Engine engine) noexcept {
  switch (engine) {
    case Sha256Engine::Portable:
      return true;
    case Sha256Engine::PortableBmi2:
#ifdef BRIMVALE_SHA256_X86
      return cpu_features().bmi2;
#else
      return false;
#endif
    case Sha256Engine::X86Sha:
#ifdef BRIMVALE_SHA256_X86
      return cpu_features().sha;
#else
      return false;
#endif
  }
  // Reached only for a value outside the enumeration; the constructor then falls back to the
  // portable engine.
  return false;
}

Sha256Engine sha256_best_engine() noexcept {
  if (sha256_engine_available(Sha256Engine::X86Sha)) return Sha256Engine::X86Sha;
  if (sha256_engine_available(Sha256Engine::PortableBmi2)) return Sha256Engine::PortableBmi2;
  return Sha256Engine::Portable;
}

Sha256::Sha256() noexcept : Sha256(sha256_best_engine()) {}

// blocks_ is computed from engine_, which works because engine_ is declared first in the class and
// members are initialised in declaration order. Swapping the two declarations would make it read
// an unset value.
Sha256::Sha256(Sha256Engine engine) noexcept
    : engine_(sha256_engine_available(engine) ? engine : Sha256Engine::Portable),
      blocks_(block_function(engine_)) {
  reset();
}

// Old bytes may remain in buffer_; with buffered_ at 0 they are not read again. The engine and its
// block function stay as they are.
void Sha256::reset() noexcept {
  std::memcpy(state_, kInitial, sizeof state_);
  length_ = 0;
  buffered_ = 0;
}

// Tops up a partly filled buffer, then compresses whole blocks directly from the input, then
// stores the rest. With 60 bytes buffered and 200 given, 4 complete the buffer, 192 go through as
// three blocks and 4 are kept. On return buffered_ is below 64, which finish() relies on.
void Sha256::update(const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const std::uint8_t*>(data);
  length_ += size;
  if (buffered_ > 0) {
    const std::size_t take = std::min(size, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    size -= take;
    // Still short of a block means the whole input was taken, so nothing is left for the steps
    // below.
    if (buffered_ < sizeof buffer_) return;
    blocks_(state_, buffer_, 1);
    buffered_ = 0;
  }
  const std::size_t whole = size / 64;
  if (whole > 0) {
    blocks_(state_, p, whole);
    p += whole * 64;
    size -= whole * 64;
  }
  if (size > 0) {
    std::memcpy(buffer_, p, size);
    buffered_ = size;
  }
}

Sha256Digest Sha256::finish() noexcept {
  // Taken from length_ before the padding is built; the padding goes straight to blocks_ and is
  // not counted as message.
  const std::uint64_t bit_length = length_ * 8;
  std::uint8_t tail[128] = {};
  std::memcpy(tail, buffer_, buffered_);
  tail[buffered_] = 0x80;
  // The 64-bit length must fit after the 0x80 byte: one block or two.
  const std::size_t tail_size = buffered_ + 1 + 8 <= 64 ? 64 : 128;
  // Writes the bit length big-endian into the last 8 bytes. For "abc" it is 24, so tail[63] is
  // 0x18 and the rest stay zero. With 55 bytes buffered, 55 + 1 + 8 is 64 and one block is enough;
  // with 56 a second is needed.
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bit_length >> (8 * i));
  blocks_(state_, tail, tail_size / 64);

  Sha256Digest digest;
  for (int i = 0; i < 8; ++i) {
    digest[4 * i + 0] = static_cast<std::uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
  }
  reset();
  return digest;
}

std::string sha256_digest_hex(const Sha256Digest& digest) {
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  return out;
}

Sha256Digest sha256(std::string_view bytes) noexcept {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string sha256_hex(std::string_view bytes) { return sha256_digest_hex(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes, Sha256Engine engine) {
  Sha256 hash(engine);
  hash.update(bytes);
  return sha256_digest_hex(hash.finish());
}

std::optional<std::string> file_sha256_hex(const std::filesystem::path& path) {
  return file_sha256_hex(path, sha256_best_engine());
}

std::optional<std::string> file_sha256_hex(const std::filesystem::path& path, Sha256Engine engine) {
  Result<UniqueFd> fd = open_fd(path, O_RDONLY);
  if (!fd) return std::nullopt;

  constexpr std::size_t kPiece = 65536;
  // Left uninitialised on purpose: only the *n bytes a read has filled are hashed.
  auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  Sha256 hash(engine);
  bool ok = true;
  for (;;) {
    const Result<std::size_t> n = read_some(fd->get(), buffer.get(), kPiece);
    if (!n) {
      ok = false;
      break;
    }
    // Zero bytes read means the end of the file. A shorter read than asked for is no special case,
    // since update() takes pieces of any size.
    if (*n == 0) break;
    hash.update(buffer.get(), *n);
  }
  // A failure partway gives no digest at all, so a partly read file cannot pass for a complete
  // one.
  if (!ok) return std::nullopt;
  return sha256_digest_hex(hash.finish());
}

}  // namespace brimvale
