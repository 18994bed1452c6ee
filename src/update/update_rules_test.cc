/*
 * Pins the update rules with tables of accepted and refused inputs, one table for each rule. Most
 * refused entries differ from an accepted one in a single respect, so a failure points at the
 * condition that changed. Each loop prints its input on a mismatch and goes on, so one run shows
 * all failing entries. The curl argument list is not covered here.
 */
#include "update/update_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace brimvale {
namespace {

// Sixteen hex digits repeated four times, 64 characters in all. It ends in "f", which the URL
// cases rely on.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(UpdateRules, DigestMustBe64LowercaseHex) {
  // The entry with capitals has the right length, so letter case alone refuses it. The 63 + 1
  // entries put the bad byte last, which catches a loop that stops early.
  struct Case {
    std::string digest;
    bool ok;
  } cases[] = {
      {kDigest, true},
      {std::string(64, 'f'), true},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {kDigest.substr(1), false},
      {kDigest + "0", false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_digest_ok(c.digest), c.ok) << c.digest;
}

TEST(UpdateRules, UrlMustNameTheDigestOnAnApiEnvironment) {
  // Replacing the last character by "0" below still gives a well-formed digest, but not the one
  // passed in, so the URL must be refused.
  const std::string tail = "/api/v1/nle/files/" + kDigest;
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://api-prod.brimvale.app" + tail, true},
      {"https://api-staging.brimvale.app" + tail, true},
      {"https://api-sandbox.brimvale.app" + tail, true},
      {"https://api-dev.brimvale.app" + tail, false},
      {"https://api-prod.brimvale.app/api/v1/nle/file/" + kDigest, false},
      {"https://api-prod.brimvale.app" + tail + "?x=1", false},
      {"https://api-prod.brimvale.app" + tail.substr(0, tail.size() - 1) + "0", false},
      {"http://api-prod.brimvale.app" + tail, false},
      {"https://API-prod.brimvale.app" + tail, false},
      {"https://api-prod.brimvale.app:443" + tail, false},
      {"https://api-prod.other.app" + tail, false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_url_ok(c.url, kDigest, "brimvale.app"), c.ok) << c.url;
}

TEST(UpdateRules, FileNames) {
  // The entry with a NUL passes its length, 15, explicitly; built from the literal alone, the
  // string would end after "Brimvale-a" and test a missing dot instead.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Brimvale-1.0.8.pkg", true},
      {"Brimvale-setup_2.exe", true},
      {"Brimvale-a.zip", true},  // shortest: 14 bytes
      {"Brimvale-" + std::string(150, 'x') + ".zip", true},
      {"Brimvale-" + std::string(151, 'x') + ".zip", false},
      {"Brimvale-1.0.8.PKG", false},
      {"Brimvale-.zip", false},
      {"Brimvale-a.tar.gz", false},
      {"brimvale-1.zip", false},
      {"Brimvale-a b.zip", false},
      {"Brimvale-a/b.zip", false},
      {"Brimvale-..zip", true},  // stem "." is plain ASCII; no separator possible
      {"Brimvale-a.zipx", false},
      {"Brimvale-azip", false},
      {"Brimvale-", false},
      {"", false},
      {std::string("Brimvale-a\0.zip", 15), false},
      {"Brimvale-\xc3\xa9.zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_file_name_ok(c.name), c.ok) << c.name;
}

TEST(UpdateRules, SizeMustBeAWholeCountUpTo512MiB) {
  // 536870913 is one byte over the limit and exact as a double, so it tests the bound without
  // rounding. -0.0 compares equal to 0 and fails the same test.
  struct Case {
    double size;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {1, 1},
      {536870912, 536870912},
      {536870913, std::nullopt},
      {10.5, std::nullopt},
      {0, std::nullopt},
      {-0.0, std::nullopt},
      {-5, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nan(""), std::nullopt},
      {1e300, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(update_size_ok(c.size), c.bytes) << c.size;
}

}  // namespace
}  // namespace brimvale
