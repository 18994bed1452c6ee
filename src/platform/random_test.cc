/*
 * Tests the random identifiers at two levels: random_hex against the real system source, and its
 * building blocks with fixed bytes or a scripted source. Cases that end the process or exhaust its
 * descriptors run as death tests, in a child, so the test process is unaffected.
 */
#include "platform/random.h"

#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brimvale {
namespace {

TEST(RandomHexTest, LengthAndAlphabet) {
  // 64 and 65 lie on either side of the switch from the stack buffer to the vector.
  for (std::size_t bytes : {0u, 1u, 4u, 8u, 12u, 24u, 64u, 65u, 1000u}) {
    std::string text = random_hex(bytes);
    EXPECT_EQ(text.size(), 2 * bytes);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
}

TEST(RandomHexTest, CallsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_hex(12));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomHexTest, HexTextPadsEachByte) {
  const unsigned char bytes[] = {0x00, 0x0a, 0xa0, 0xff, 0x7f};
  EXPECT_EQ(hex_text(bytes), "000aa0ff7f");
}

// Runs in a forked child: uses up every descriptor, then asks for a token.
[[noreturn]] void random_hex_without_descriptors() {
  rlimit limit{};
  // A low limit keeps the loop below short.
  limit.rlim_cur = limit.rlim_max = 64;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  while (::dup(0) >= 0) {
  }
  // 24 bytes give 48 characters; status 2 stays distinct from the 1 of a failed source.
  std::string text = random_hex(24);
  ::_exit(text.size() == 48 ? 0 : 2);
}

TEST(RandomHexDeathTest, WorksWithNoFreeDescriptor) {
  EXPECT_EXIT(random_hex_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

TEST(RandomHexTest, ShortReadsAreCompleted) {
  std::vector<unsigned char> out(10);
  int calls = 0;
  fill_random_from(
      [&](std::span<unsigned char> s) {
        // One byte per call means ten calls for ten bytes.
        ++calls;
        s[0] = 0xab;
        return 1L;
      },
      out);
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(hex_text(out), "abababababababababab");
}

TEST(RandomHexDeathTest, FailingSourceEndsTheProcess) {
  std::vector<unsigned char> out(8);
  // -1 reports failure, 0 would loop forever without progress, and 9 exceeds the 8-byte span.
  for (long result : {-1L, 0L, 9L}) {
    EXPECT_EXIT(fill_random_from([=](std::span<unsigned char>) { return result; }, out),
                ::testing::ExitedWithCode(1), "random source failed")
        << "source returned " << result;
  }
}

}  // namespace
}  // namespace brimvale
