/*
 * Checks how announced_chunks reads the "chunks" member of an answer, from JSON text to a count or
 * nothing.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "json/json_text.h"
#include "support/temp_dir.h"
#include "support/json_of.h"

namespace brimvale {
namespace {

using testing::json_of;

using namespace std::chrono_literals;

TEST(AnnouncedChunks, ReadsNumbersAndNumericTextSaturated) {
  // An absent or unreadable count has to stay distinct from a count of 0. Out-of-range numbers are
  // clamped instead of refused: -3 gives 0 and 1e300 gives the largest 64-bit value, while 2.9 is
  // cut to 2.
  const struct {
    const char* answer;
    std::optional<std::uint64_t> count;
  } cases[] = {
      {R"({"ok":true})", std::nullopt},
      {R"({"chunks":null})", std::nullopt},
      {R"({"chunks":"x"})", std::nullopt},
      {R"({"chunks":2})", 2},
      {R"({"chunks":"2"})", 2},
      {R"({"chunks":2.9})", 2},
      {R"({"chunks":0})", 0},
      {R"({"chunks":-3})", 0},
      {R"({"chunks":1e300})", UINT64_MAX},
      {R"({"chunks":18446744073709551615})", UINT64_MAX},
  };
  for (const auto& c : cases) {
    const auto answer = parse_json(c.answer);
    ASSERT_TRUE(answer) << c.answer;
    EXPECT_EQ(announced_chunks(*answer), c.count) << c.answer;
  }
}

}  // namespace
}  // namespace brimvale
