// A cell filled once and then kept for the life of the process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace kb {

template <class T>
class OnceCell {
 public:
  // The stored value, or null while empty.
  const T* get() const { return value_.load(std::memory_order_acquire); }

  // Stores `value` unless the cell is already filled; returns the stored value either way.
  const T& set_if_empty(T value) {
    std::lock_guard guard(mutex_);
    if (auto* v = value_.load(std::memory_order_relaxed)) return *v;
    storage_ = std::make_unique<T>(std::move(value));
    value_.store(storage_.get(), std::memory_order_release);
    return *storage_;
  }

  // Runs `init` at most once; callers that arrive meanwhile wait for it.
  template <class F>
  const T& get_or_init(F&& init) {
    if (auto* v = get()) return *v;
    std::lock_guard guard(mutex_);
    if (auto* v = value_.load(std::memory_order_relaxed)) return *v;
    storage_ = std::make_unique<T>(init());
    value_.store(storage_.get(), std::memory_order_release);
    return *storage_;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<T> storage_;
  std::atomic<const T*> value_{nullptr};
};

}  // namespace kb
