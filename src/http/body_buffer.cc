#include "http/body_buffer.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace brimvale {
namespace {

char* map_large(std::size_t bytes) {
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(data);
}

void unmap_large(char* data, std::size_t bytes) noexcept {
  if (data != nullptr) (void)::munmap(data, bytes);
}

}  // namespace

BodyBuffer::BodyBuffer(std::size_t size) : size_(size) {
  if (size >= kLargeBodyBytes) {
    capacity_ = size;
    data_ = map_large(size);
  } else if (size > 0) {
    data_ = new char[size];  // left uninitialised: the body's bytes fill it
  }
}

BodyBuffer::~BodyBuffer() { release(); }

// An empty buffer takes the other's memory as assignment does.
BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept { *this = std::move(other); }

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    home_ = std::exchange(other.home_, nullptr);
    reused_ = std::exchange(other.reused_, false);
  }
  return *this;
}

void BodyBuffer::release() noexcept {
  if (capacity_ > 0) {
    if (home_ != nullptr) {
      home_->give_back(data_, capacity_);
    } else {
      unmap_large(data_, capacity_);
    }
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  home_ = nullptr;
  reused_ = false;
}

BodyBuffers::~BodyBuffers() { unmap_large(spare_, spareCapacity_); }

BodyBuffer BodyBuffers::take(std::size_t size) {
  if (size >= kLargeBodyBytes) {
    std::unique_lock lock(mutex_);
    usedSinceRound_ = true;
    if (spare_ != nullptr && spareCapacity_ >= size) {
      BodyBuffer buffer;
      buffer.data_ = std::exchange(spare_, nullptr);
      buffer.capacity_ = std::exchange(spareCapacity_, 0);
      buffer.size_ = size;
      buffer.home_ = this;
      buffer.reused_ = true;
      return buffer;
    }
    lock.unlock();
    BodyBuffer buffer(size);
    buffer.home_ = this;
    return buffer;
  }
  return BodyBuffer(size);
}

void BodyBuffers::give_back(char* data, std::size_t capacity) noexcept {
  {
    std::lock_guard lock(mutex_);
    usedSinceRound_ = true;
    if (spareCapacity_ < capacity) {
      std::swap(spare_, data);
      std::swap(spareCapacity_, capacity);
    }
  }
  unmap_large(data, capacity);
}

void BodyBuffers::release_idle() noexcept {
  char* data = nullptr;
  std::size_t capacity = 0;
  {
    std::lock_guard lock(mutex_);
    if (!std::exchange(usedSinceRound_, false)) {
      data = std::exchange(spare_, nullptr);
      capacity = std::exchange(spareCapacity_, 0);
    }
  }
  unmap_large(data, capacity);
}

std::size_t BodyBuffers::spare_bytes() const {
  std::lock_guard lock(mutex_);
  return spareCapacity_;
}

}  // namespace brimvale
