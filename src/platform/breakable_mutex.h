// A mutex that counts as broken once a holder has left its section by an
// exception (C++ has no poisoned mutex). Later users see the break and stop:
// a request ends without an answer, the housekeeping tick ends the process.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace brimvale {

class BreakableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
      owner_->mutex_.unlock();
    }

   private:
    friend class BreakableMutex;
    explicit Guard(BreakableMutex* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    BreakableMutex* owner_;
    int exceptions_;
  };

  // Locks and returns a guard, or nothing when the mutex is broken (the
  // mutex is then not held).
  [[nodiscard]] std::optional<Guard> lock() {
    mutex_.lock();
    if (broken_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool broken() const { return broken_.load(); }

  // For tests and for locks that must stay usable after a failure.
  void mark_broken() { broken_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

}  // namespace brimvale
