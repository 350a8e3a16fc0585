#pragma once
// Bytes that many holders draw from one allowance: what bounds the memory that peers, together,
// can make the service hold (request bodies being read, log answers being sent), whatever the
// number of connections. Taking never blocks: a holder that finds too little left refuses the
// work that needed the bytes instead of waiting for another holder.
#include <atomic>
#include <cstddef>
#include <utility>

namespace helper {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `bytes` when that many are left; otherwise takes nothing.
  bool try_take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > capacity_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  // Gives back bytes taken before.
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

// What one holder has of a budget, given back when the share ends. The first `free_bytes` of a
// share cost the budget nothing: a holder that is bounded in number anyway (a connection) keeps
// a small amount of its own, so that ordinary small requests never depend on what others hold.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(ByteBudget& budget, std::size_t free_bytes = 0) : budget_(&budget), free_(free_bytes) {}
  BudgetShare(BudgetShare&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)),
        free_(std::exchange(other.free_, 0)),
        held_(std::exchange(other.held_, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      free_ = std::exchange(other.free_, 0);
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  ~BudgetShare() { release(); }

  // Holds `total` bytes in all, more or fewer than now. False, holding what it held before, when
  // the budget lacks the difference. A share without a budget holds anything.
  bool resize(std::size_t total) {
    if (budget_ != nullptr) {
      const std::size_t before = charged(held_);
      const std::size_t after = charged(total);
      if (after > before && !budget_->try_take(after - before)) return false;
      if (after < before) budget_->give_back(before - after);
    }
    held_ = total;
    return true;
  }
  bool grow(std::size_t bytes) { return resize(held_ + bytes); }
  void release() { resize(0); }

  std::size_t held() const { return held_; }

 private:
  std::size_t charged(std::size_t total) const { return total > free_ ? total - free_ : 0; }

  ByteBudget* budget_ = nullptr;
  std::size_t free_ = 0;
  std::size_t held_ = 0;
};

}  // namespace helper
