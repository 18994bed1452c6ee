/*
 * Checks hmac_sha256_hex against the published RFC 4231 results, then at the one length where the
 * treatment of the key changes, 64 against 65 bytes. Keys and data that are not printable text are
 * built as repeated bytes or decoded by bytes_of_hex.
 */
#include "update/hmac_sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace brimvale {
namespace {

std::string bytes_of_hex(std::string_view hex) {
  std::string out;
  // Testing i + 1 keeps a whole pair in range, so a last odd digit is dropped and an empty string
  // gives no bytes. std::stoi throws on a pair such as "zz".
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct Vector {
  const char* name;
  std::string key;
  std::string data;
  const char* mac;  // the whole 32-byte code, or its first 16 bytes (case 5)
};

// RFC 4231, test cases 1 to 7.
TEST(HmacSha256, MatchesTheRfc4231Vectors) {
  const Vector cases[] = {
      {"1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", bytes_of_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {"6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Vector& c : cases) {
    std::string mac = hmac_sha256_hex(c.key, c.data);
    // Case 5 lists 32 characters, so only that much of the result is compared; the other cases
    // list all 64.
    EXPECT_EQ(mac.substr(0, std::string_view(c.mac).size()), c.mac) << "case " << c.name;
  }
}

// A key of exactly one block is used as it is; one byte more is hashed.
TEST(HmacSha256, KeysAtTheBlockSizeEdge) {
  const std::string block(64, 'k');
  const std::string longer(65, 'k');
  EXPECT_NE(hmac_sha256_hex(block, "m"), hmac_sha256_hex(longer, "m"));
  // A 65-byte key is replaced by its 32 raw digest bytes, not by their hex text, so the hex is
  // decoded before it serves as a key.
  EXPECT_EQ(hmac_sha256_hex(longer, "m"), hmac_sha256_hex(bytes_of_hex(sha256_hex(longer)), "m"));
  EXPECT_EQ(hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace brimvale
