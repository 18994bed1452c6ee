#include "platform/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace brimvale {
namespace {

long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A sanitizer's shadow of a touched page is resident too, and may itself
// be a huge page.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kShadowKib = 4096;
#else
constexpr long kShadowKib = 0;
#endif

TEST(AdviseHugePages, TouchesNothingAndLeavesTheBytesAsWritten) {
  const std::size_t size = std::size_t{64} << 20;
  std::unique_ptr<char[]> buffer(new char[size]);  // not filled: no page touched yet
  const long before = resident_kib();
  advise_huge_pages(buffer.get(), buffer.get() + size);
  // Ranges without one whole 2 MiB page in them are left alone.
  advise_huge_pages(buffer.get() + 1, buffer.get() + kHugePageSize);
  advise_huge_pages(buffer.get(), buffer.get());
  EXPECT_LT(resident_kib() - before, 1024);

  // One byte makes at most one huge page resident.
  buffer[size / 2] = 'x';
  EXPECT_LT(resident_kib() - before, 2048 + 1024 + kShadowKib);
  for (std::size_t i = 0; i < size; i += 4096) buffer[i] = static_cast<char>(i >> 12);
  for (std::size_t i = 0; i < size; i += 4096) ASSERT_EQ(buffer[i], static_cast<char>(i >> 12)) << i;
}

}  // namespace
}  // namespace brimvale
