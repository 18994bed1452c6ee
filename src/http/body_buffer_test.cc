#include "http/body_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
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

TEST(BodyBuffers, TheNextLargeBodyThatFitsGetsTheMemoryOfTheLastOne) {
  BodyBuffers buffers;
  const char* first_data = nullptr;
  {
    BodyBuffer first = buffers.take(8 * kMiB);
    EXPECT_FALSE(first.reused());
    std::memset(first.data(), 'a', first.size());
    first_data = first.data();
  }
  EXPECT_EQ(buffers.spare_bytes(), 8 * kMiB);

  BodyBuffer smaller = buffers.take(2 * kMiB);
  EXPECT_TRUE(smaller.reused());
  EXPECT_EQ(smaller.data(), first_data);
  EXPECT_EQ(smaller.size(), 2 * kMiB);
  EXPECT_EQ(buffers.spare_bytes(), 0u);

  // Nothing spare: a second body at the same time gets memory of its own.
  BodyBuffer other = buffers.take(2 * kMiB);
  EXPECT_FALSE(other.reused());
  EXPECT_NE(other.data(), first_data);

  // Of two given back, the larger stays.
  other = BodyBuffer();
  EXPECT_EQ(buffers.spare_bytes(), 2 * kMiB);
  smaller = BodyBuffer();
  EXPECT_EQ(buffers.spare_bytes(), 8 * kMiB);

  // Too small for the next body: that one is fresh, and then kept instead.
  BodyBuffer larger = buffers.take(9 * kMiB);
  EXPECT_FALSE(larger.reused());
  EXPECT_EQ(buffers.spare_bytes(), 8 * kMiB);
  larger = BodyBuffer();
  EXPECT_EQ(buffers.spare_bytes(), 9 * kMiB);
}

TEST(BodyBuffers, SmallBodiesAreNeverKept) {
  BodyBuffers buffers;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kLargeBodyBytes - 1}) {
    BodyBuffer body = buffers.take(size);
    EXPECT_EQ(body.size(), size);
    EXPECT_FALSE(body.reused());
  }
  EXPECT_EQ(buffers.spare_bytes(), 0u);
}

TEST(BodyBuffers, TheSpareIsFreedOnceARoundPassesWithoutALargeBody) {
  BodyBuffers buffers;
  (void)buffers.take(4 * kMiB);
  buffers.release_idle();  // a large body since the round before
  EXPECT_EQ(buffers.spare_bytes(), 4 * kMiB);
  buffers.release_idle();
  EXPECT_EQ(buffers.spare_bytes(), 0u);

  // A body in between keeps it for another round.
  (void)buffers.take(4 * kMiB);
  buffers.release_idle();
  (void)buffers.take(4 * kMiB);
  buffers.release_idle();
  EXPECT_EQ(buffers.spare_bytes(), 4 * kMiB);
}

TEST(BodyBuffers, AFreshLargeBufferIsNotTouched) {
  BodyBuffers buffers;
  BodyBuffer body = buffers.take(16 * kMiB);
  EXPECT_EQ(resident_pages(body.data(), body.size()), 0u);
}

TEST(BodyBuffers, BodiesGivenBackFromManyThreadsLeaveOneSpare) {
  BodyBuffers buffers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&buffers, t] {
      for (int i = 0; i < 50; ++i) {
        BodyBuffer body = buffers.take(kLargeBodyBytes + static_cast<std::size_t>(t) * 4096);
        body.data()[0] = static_cast<char>(i);
        body.data()[body.size() - 1] = static_cast<char>(t);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(buffers.spare_bytes(), kLargeBodyBytes + 3 * 4096);
}

TEST(BodyBuffers, ABodyReadIntoAReusedBufferHasExactlyItsOwnBytes) {
  BodyBuffers buffers;
  const std::string first(3 * kMiB, 'x');
  const std::string second = std::string(2 * kMiB, 'y') + "end";
  std::string earlier;
  for (const std::string* body : {&first, &second}) {
    MemoryStream stream("POST / x\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body, 65536);
    RequestReader reader(stream, &buffers);
    auto head = reader.read_head();
    ASSERT_TRUE(head);
    auto read = reader.read_body(head->contentLength);
    ASSERT_TRUE(read) << read.error().code;
    EXPECT_EQ(read->reused(), body == &second);
    EXPECT_TRUE(*read == *body);
  }
  // A body that ends early gives its buffer back all the same.
  MemoryStream stream("POST / x\r\nContent-Length: 2097152\r\n\r\nshort", 65536);
  RequestReader reader(stream, &buffers);
  auto head = reader.read_head();
  ASSERT_TRUE(head);
  auto read = reader.read_body(head->contentLength);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "short_body");
  EXPECT_EQ(buffers.spare_bytes(), first.size());
}

}  // namespace
}  // namespace brimvale
