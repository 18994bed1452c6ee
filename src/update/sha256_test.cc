/*
 * Tests the SHA-256 code on each engine the processor can run, against published digests, against
 * the system's sha256sum and, for long inputs, against the portable engine. engines_here()
 * supplies the engines for the loops, and pattern_bytes() supplies repeatable messages.
 * reference_digests() runs sha256sum over files written to a temporary directory, so the tests
 * that use it need that program and a shell. The inputs concentrate on block and padding
 * boundaries, where the buffering in update() and finish() changes course.
 */
#include "update/sha256_engines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

// Engines the processor lacks are left out, because Sha256 would quietly run the portable one in
// their place and the test would prove nothing about them.
std::vector<Sha256Engine> engines_here() {
  std::vector<Sha256Engine> out{Sha256Engine::Portable};
  if (sha256_engine_available(Sha256Engine::PortableBmi2)) out.push_back(Sha256Engine::PortableBmi2);
  if (sha256_engine_available(Sha256Engine::X86Sha)) out.push_back(Sha256Engine::X86Sha);
  return out;
}

const char* engine_name(Sha256Engine e) {
  switch (e) {
    case Sha256Engine::Portable:
      return "portable";
    case Sha256Engine::PortableBmi2:
      return "portable_bmi2";
    case Sha256Engine::X86Sha:
      return "x86_sha";
  }
  return "?";
}

// Deterministic bytes, different for every length and offset.
std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
  // The standard fixes the output of std::mt19937 for a given seed, so a failing length can be
  // reproduced on another machine.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

using testing::TempDir;
using testing::write_file;

// Runs the system's sha256sum once over all files and maps file name to digest.
std::map<std::string, std::string> reference_digests(const fs::path& dir, const std::vector<std::string>& names) {
  // The names are put into the shell command unquoted and later split at white space, so callers
  // must use plain names such as "m17" or "big".
  std::string cmd = "cd '" + dir.string() + "' && sha256sum";
  for (const auto& n : names) cmd += " " + n;
  std::map<std::string, std::string> out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  // An empty map signals that the command could not be started; callers assert on the map before
  // they look anything up.
  if (pipe == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream in(line);
    std::string digest, name;
    in >> digest >> name;
    out[name] = digest;
  }
  ::pclose(pipe);
  return out;
}

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

TEST(Sha256, KnownVectorsOnEveryEngine) {
  const Vector vectors[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (Sha256Engine e : engines_here()) {
    for (const auto& v : vectors) {
      EXPECT_EQ(sha256_hex(v.message, e), v.digest) << v.name << " on " << engine_name(e);
    }
  }
}

TEST(Sha256, MillionAFedInOddPiecesMatches) {
  for (Sha256Engine e : engines_here()) {
    Sha256 hash(e);
    // 997 is odd, so the pieces keep starting at different offsets within a 64-byte block. 1003
    // full pieces make 999,991 bytes and the last one has 9.
    const std::string piece(997, 'a');
    std::size_t left = 1000000;
    while (left > 0) {
      const std::size_t n = std::min(left, piece.size());
      hash.update(piece.data(), n);
      left -= n;
    }
    EXPECT_EQ(sha256_digest_hex(hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
        << engine_name(e);
  }
}

// Lengths 0..200 cover the padding cases (55/56/63/64/119/120 bytes and so
// on); each is checked against sha256sum and on every engine.
TEST(Sha256, EveryLengthUpTo200MatchesSha256sum) {
  TempDir dir;
  std::vector<std::string> names;
  std::vector<std::string> messages;
  for (std::size_t n = 0; n <= 200; ++n) {
    messages.push_back(pattern_bytes(n, static_cast<std::uint32_t>(n) + 1));
    names.push_back("m" + std::to_string(n));
    write_file(dir.path() / names.back(), messages.back());
  }
  // One sha256sum run answers for all 201 files, instead of one process per length.
  const auto expected = reference_digests(dir.path(), names);
  // Must stop the test on a mismatch, since expected.at() below throws for a missing name.
  ASSERT_EQ(expected.size(), names.size()) << "sha256sum did not answer for every file";
  for (Sha256Engine e : engines_here()) {
    for (std::size_t n = 0; n <= 200; ++n) {
      EXPECT_EQ(sha256_hex(messages[n], e), expected.at(names[n])) << "length " << n << " on " << engine_name(e);
    }
  }
}

// Feeding a message in two pieces split anywhere must equal feeding it whole:
// this exercises the buffered path of update() around block boundaries.
TEST(Sha256, SplitFeedingAroundBlockBoundaries) {
  for (std::size_t n : {63u, 64u, 65u, 127u, 128u, 129u, 191u, 192u, 193u}) {
    const std::string msg = pattern_bytes(n, 7000 + static_cast<std::uint32_t>(n));
    for (Sha256Engine e : engines_here()) {
      const std::string whole = sha256_hex(msg, e);
      // The cuts 0 and n make one half empty. For n = 129 and cut = 63, the second call adds 1
      // byte to fill the buffer, compresses one block directly and keeps 1 byte.
      for (std::size_t cut = 0; cut <= n; ++cut) {
        Sha256 hash(e);
        hash.update(std::string_view(msg).substr(0, cut));
        hash.update(std::string_view(msg).substr(cut));
        ASSERT_EQ(sha256_digest_hex(hash.finish()), whole) << "length " << n << " cut " << cut << " on "
                                                           << engine_name(e);
      }
    }
  }
}

TEST(Sha256, FinishStartsOver) {
  for (Sha256Engine e : engines_here()) {
    Sha256 hash(e);
    hash.update("something else");
    (void)hash.finish();
    // Only "abc" may count now: if finish() left state, length or buffered bytes behind, the
    // digest would differ from the known one.
    hash.update("abc");
    EXPECT_EQ(sha256_digest_hex(hash.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

TEST(Sha256, EnginesAgreeOnManyBlocksAtOnce) {
  // These lengths give 16, 64 and 3072 whole blocks in a single call of the block function, with
  // 0, 17 and 5 bytes left over, which tests its loop over many blocks.
  for (std::size_t n : {1024u, 4096u + 17u, 65536u * 3 + 5u}) {
    const std::string msg = pattern_bytes(n, static_cast<std::uint32_t>(n));
    const std::string portable = sha256_hex(msg, Sha256Engine::Portable);
    for (Sha256Engine e : engines_here()) EXPECT_EQ(sha256_hex(msg, e), portable) << n << " on " << engine_name(e);
  }
}

TEST(FileSha256Hex, LargeRandomFileMatchesSha256sum) {
  TempDir dir;
  // Not a multiple of the 64 KiB read size nor of the block size.
  const std::string bytes = pattern_bytes(5 * 1024 * 1024 + 12345, 99);
  // The size is 5,255,225 bytes: 80 full reads and 12,345 bytes more. The last 57 bytes stay in
  // the buffer, so the padding takes two blocks.
  write_file(dir.path() / "big", bytes);
  const auto expected = reference_digests(dir.path(), {"big"});
  ASSERT_EQ(expected.count("big"), 1u);
  for (Sha256Engine e : engines_here()) {
    EXPECT_EQ(file_sha256_hex(dir.path() / "big", e), expected.at("big")) << engine_name(e);
  }
  // The overload without an engine argument must give the same digest through the engine it picks
  // itself.
  EXPECT_EQ(file_sha256_hex(dir.path() / "big"), expected.at("big"));
}

TEST(FileSha256Hex, EmptyFileMissingFileAndDirectory) {
  TempDir dir;
  write_file(dir.path() / "empty", "");
  // The first read already reports the end of the file, so the result is the digest of no bytes,
  // not std::nullopt.
  EXPECT_EQ(file_sha256_hex(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(file_sha256_hex(dir.path() / "missing"), std::nullopt);
  // A directory opens but cannot be read.
  EXPECT_EQ(file_sha256_hex(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace brimvale
