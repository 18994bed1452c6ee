#include "http/body_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http/byte_stream.h"
#include "http/http_reader.h"

namespace brimvale {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Pages of [data, data + size) that are resident.
std::size_t resident_pages(const char* data, std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const std::size_t length = reinterpret_cast<std::uintptr_t>(data) + size - first;
  void* begin = reinterpret_cast<void*>(first);
  std::vector<unsigned char> flags((length + page - 1) / page);
  if (::mincore(begin, length, flags.data()) != 0) return flags.size();
  std::size_t resident = 0;
  for (unsigned char flag : flags) resident += flag & 1;
  return resident;
}

// The reader fills a large body as its bytes arrive; a buffer handed out
// holds nothing of its own ahead of them (the allocator's note of the
// mapping shares the first page; AddressSanitizer's allocator fills the
// first 4 KiB).
TEST(BodyBuffer, AFreshLargeBufferIsNotTouched) {
  BodyBuffer body(16 * kMiB);
  EXPECT_LE(resident_pages(body.data(), body.size()), 2u);
}

TEST(BodyBuffer, ABodyReadHasExactlyItsOwnBytes) {
  for (const std::string& body : {std::string(3 * kMiB, 'x'), std::string(2 * kMiB, 'y') + "end", std::string("z")}) {
    MemoryStream stream("POST / x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 65536);
    RequestReader reader(stream);
    auto head = reader.read_head();
    ASSERT_TRUE(head);
    auto read = reader.read_body(head->contentLength);
    ASSERT_TRUE(read) << read.error().code;
    EXPECT_EQ(read->size(), body.size());
    EXPECT_TRUE(*read == body);
  }
}

}  // namespace
}  // namespace brimvale
