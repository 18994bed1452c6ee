// What a parse of a large text holds: texts made of many tiny values are
// refused before their values take more than the bound, and texts of
// ordinary shapes parse within it. The resident memory of this process is
// the measure: its peak is reset before each parse (clear_refs) and read
// after it.
#include "json/json_text.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace brimvale {
namespace {

// The sanitizers keep shadow memory and freed blocks of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryIsOurs = false;
#else
constexpr bool kResidentMemoryIsOurs = true;
#endif

long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line[field.size()] == ':') return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Resets the peak resident memory to the current one; false where the
// system does not allow it.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

// unit(0), unit(1), ... comma-separated inside `open` and `close`, until
// the text holds about `bytes`.
std::string repeated(std::string_view open, const std::function<std::string(std::size_t)>& unit,
                     std::string_view close, std::size_t bytes) {
  std::string text(open);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i) text += ',';
    text += unit(i);
  }
  return text.append(close);
}

std::string repeated(std::string_view open, std::string_view unit, std::string_view close, std::size_t bytes) {
  return repeated(open, [unit](std::size_t) { return std::string(unit); }, close, bytes);
}

struct Shape {
  const char* what;
  std::string text;
  bool fits;
};

// Each shape as a text of about `bytes` bytes.
std::vector<Shape> shapes(std::size_t bytes) {
  auto caption = [](std::size_t i) {
    return R"({"end":)" + std::to_string(i + 1) + R"(.5,"start":)" + std::to_string(i) + R"(,"text":"Line )" +
           std::to_string(i) + R"( of the captions"})";
  };
  auto path = [](std::size_t i) { return "\"/home/ana/Videos/day 1/clip_" + std::to_string(i) + ".mov\""; };
  auto short_key = [](std::size_t i) { return "\"" + std::to_string(99999999 - i) + "\":0"; };
  auto long_key = [](std::size_t i) { return "\"key number " + std::to_string(999999 - i) + " of this object\":true"; };
  return {
      // About 40 bytes a value (and for containers their room) for two or
      // three bytes of text.
      {"zeros", repeated("[", "0", "]", bytes), false},
      {"empty arrays", repeated("[", "[]", "]", bytes), false},
      {"empty objects", repeated("[", "{}", "]", bytes), false},
      {"one-element arrays", repeated("[", "[0]", "]", bytes), false},
      {"one-member objects", repeated("[", R"({"a":1})", "]", bytes), false},
      {"arrays of eight zeros", repeated("[", "[0,0,0,0,0,0,0,0]", "]", bytes), false},
      {"members named alike", repeated("{", R"("":0)", "}", bytes), false},
      // Shapes the panel and the script in Resolve send.
      {"numbers", repeated("[", "123.456", "]", bytes), true},
      {"time ranges", repeated("[", "[12.5,14.25]", "]", bytes), true},
      {"caption records", repeated("[", caption, "]", bytes), true},
      {"paths", repeated("[", path, "]", bytes), true},
      {"texts with escapes", repeated("[", R"("Zeile\neins \"zwei\" \u00e9t\u00e9 \ud83d\ude00")", "]", bytes), true},
      {"one long text", "[\"" + std::string(bytes, 'x') + "\"]", true},
      {"one long text with escapes", "[\"" + repeated("", "ab\\n", "", bytes) + "\"]", true},
      {"short keys out of order", repeated("{", short_key, "}", bytes), true},
      {"long keys out of order", repeated("{", long_key, "}", bytes), true},
  };
}

TEST(ParseMemory, TinyValuesAreRefusedAndOrdinaryShapesFit) {
  const bool measure = kResidentMemoryIsOurs && reset_peak();
  for (const Shape& shape : shapes(std::size_t{4} << 20)) {
    ::malloc_trim(0);
    const long before = status_kib("VmRSS");
    if (measure) {
      ASSERT_TRUE(reset_peak());
    }
    {
      auto parsed = parse_json(shape.text);
      if (shape.fits) {
        EXPECT_TRUE(parsed) << shape.what << ": " << (parsed ? "" : parsed.error());
      } else {
        ASSERT_FALSE(parsed) << shape.what;
        EXPECT_EQ(parsed.error(), kTooLargeMessage) << shape.what;
      }
    }
    if (!measure) continue;
    // The bound, and a little for what the allocator rounds up.
    const long rise = (status_kib("VmHWM") - before) * 1024;
    const long bound = static_cast<long>(shape.text.size() * kParseMemoryPerByte + kParseMemoryFloor + (1 << 20));
    EXPECT_LE(rise, bound) << shape.what << ": " << rise / static_cast<double>(shape.text.size())
                           << " times the text";
  }
}

// Below the floor every shape parses, however small its values.
TEST(ParseMemory, SmallTextsOfAnyShapeParse) {
  for (const Shape& shape : shapes(16384)) {
    auto parsed = parse_json(shape.text);
    EXPECT_TRUE(parsed) << shape.what << ": " << (parsed ? "" : parsed.error());
  }
}

}  // namespace
}  // namespace brimvale
