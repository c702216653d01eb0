// A value behind its own lock. Locks are held only to copy or change the value, never across a
// suspension point.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace util {

template <class T>
class Guarded {
  public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
      public:
        T& operator*() { return value_; }
        T* operator->() { return &value_; }

      private:
        friend class Guarded;
        Lock(std::mutex& mutex, T& value) : lock_(mutex), value_(value) {}
        std::unique_lock<std::mutex> lock_;
        T& value_;
    };

    [[nodiscard]] Lock lock() { return Lock(mutex_, value_); }

    // Runs `f` on the value under the lock and yields its result.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex mutex_;
    T value_;
};

// A value behind a read-write lock: read often, written rarely.
template <class T>
class SharedGuarded {
  public:
    template <class... Args>
    explicit SharedGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    SharedGuarded(const SharedGuarded&) = delete;
    SharedGuarded& operator=(const SharedGuarded&) = delete;

    T get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }

    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }

  private:
    mutable std::shared_mutex mutex_;
    T value_;
};

}  // namespace util
