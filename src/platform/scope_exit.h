// Runs a callable when the enclosing scope ends, however it ends: the one
// way code here undoes a step on every path out of a function.
//
//   lifecycle.set_updating();
//   ScopeExit clear([&] { lifecycle.clear_updating(); });
//
// Not copyable or movable, so the action runs exactly once, where the guard
// was declared. release() drops the action (for a step that is to be kept).
#pragma once

#include <utility>

namespace brimvale {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F action) noexcept(noexcept(F(std::move(action)))) : action_(std::move(action)) {}
  ~ScopeExit() {
    if (armed_) action_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  void release() noexcept { armed_ = false; }

 private:
  F action_;
  bool armed_ = true;
};

}  // namespace brimvale
