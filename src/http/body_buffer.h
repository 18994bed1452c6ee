// The memory a request body is read into: one buffer of the announced
// length, left uninitialised so that only the pages the arriving bytes land
// in are ever touched (a large one is fresh anonymous memory from the
// allocator).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace brimvale {

class BodyBuffer {
 public:
  BodyBuffer() = default;
  // `size` bytes, their contents unspecified; throws std::bad_alloc when
  // there is no memory.
  explicit BodyBuffer(std::size_t size)
      : data_(size > 0 ? std::make_unique_for_overwrite<char[]>(size) : nullptr), size_(size) {}

  char* data() noexcept { return data_.get(); }
  const char* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_.get(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  bool operator==(std::string_view other) const noexcept { return view() == other; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace brimvale
