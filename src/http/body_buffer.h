// The memory a request body is read into: one buffer of the announced
// length, never touched ahead of the bytes that arrive.
//
// A large buffer is fresh anonymous memory, and the kernel clears every
// page of it on first touch: for a 64 MiB upload that costs about as much
// as receiving the bytes. Uploads come in runs (one file after another, or
// one file in chunks), so a BodyBuffers pool keeps the last large buffer
// given back and hands it to the next body that fits, whose bytes then
// land in pages that are already there. The spare is freed once a
// housekeeping round or two has passed without a large body.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

namespace brimvale {

// Bodies from this size on are mapped on their own and may be reused.
inline constexpr std::size_t kLargeBodyBytes = std::size_t{1} << 20;

class BodyBuffers;

class BodyBuffer {
 public:
  BodyBuffer() = default;
  // `size` bytes of fresh memory, not kept anywhere once destroyed. Large
  // ones are untouched; throws std::bad_alloc when there is no memory.
  explicit BodyBuffer(std::size_t size);
  ~BodyBuffer();
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  bool operator==(std::string_view other) const noexcept { return view() == other; }

  // Whether its memory held an earlier body (then it is resident already).
  bool reused() const noexcept { return reused_; }

 private:
  friend class BodyBuffers;
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // the mapping's length for a large buffer
  BodyBuffers* home_ = nullptr;
  bool reused_ = false;
};

class BodyBuffers {
 public:
  BodyBuffers() = default;
  ~BodyBuffers();
  BodyBuffers(const BodyBuffers&) = delete;
  BodyBuffers& operator=(const BodyBuffers&) = delete;

  // A buffer of `size` bytes, its contents unspecified: the spare when it
  // is large enough, else fresh memory (as BodyBuffer(size)) that comes
  // back here when it is large. Throws std::bad_alloc when there is no
  // memory.
  BodyBuffer take(std::size_t size);

  // One housekeeping round: frees the spare when no large buffer was taken
  // or given back since the round before.
  void release_idle() noexcept;

  // The spare's length in bytes (0 when there is none).
  std::size_t spare_bytes() const;

 private:
  friend class BodyBuffer;
  // Keeps the larger of `data` and the spare, frees the other.
  void give_back(char* data, std::size_t capacity) noexcept;

  mutable std::mutex mutex_;
  char* spare_ = nullptr;
  std::size_t spareCapacity_ = 0;
  bool usedSinceRound_ = false;
};

}  // namespace brimvale
