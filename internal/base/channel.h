// Channel<T>: a thread-safe queue with close, bounded or unbounded, for streams of events and
// chunks between threads. Send blocks while a bounded channel is full; TrySend never blocks.
// After Close, sends fail and receivers drain what is left, then get nullopt.
//
//   Channel<Chunk> ch(64);
//   producer: ch.Send(chunk); ... ch.Close();
//   consumer: while (auto c = ch.Recv()) Handle(*c);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/context.h"

namespace vusk {

template <typename T>
class Channel {
 public:
  // capacity 0 means unbounded.
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. False when the channel is (or becomes) closed, or `ctx` ends.
  bool Send(T value, const Context& ctx = Context::Background()) {
    {
      std::unique_lock lock(mu_);
      if (closed_ || ctx.Done()) return false;
      if (!Full()) return PushLocked(lock, std::move(value));
    }
    // Full: only a send that waits needs the context's end to wake it (a stream sends one
    // event per delta, and most find room).
    auto wake = ctx.OnCancel([this] { Notify(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || !Full() || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    return PushLocked(lock, std::move(value));
  }

  // False when full or closed; never blocks.
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || Full()) return false;
    return PushLocked(lock, std::move(value));
  }

  // Blocks until an item arrives; nullopt once closed and drained, or when `ctx` ends.
  std::optional<T> Recv(const Context& ctx = Context::Background()) {
    auto wake = ctx.OnCancel([this] { Notify(); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Done(); });
    return PopLocked(lock);
  }

  // Waits at most `timeout`; nullopt on time-out as well (check Closed() to tell apart).
  std::optional<T> RecvFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return PopLocked(lock);
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  // Takes what waits, at most `max` items, under one lock: when no more than that wait, the
  // whole queue is handed over without moving an item. `out` is replaced; returns its size.
  size_t TryRecvMany(std::deque<T>& out, size_t max) {
    out.clear();
    {
      std::lock_guard lock(mu_);
      if (items_.size() <= max) {
        out.swap(items_);
      } else {
        for (size_t i = 0; i < max; ++i) {
          out.push_back(std::move(items_.front()));
          items_.pop_front();
        }
      }
    }
    if (!out.empty()) not_full_.notify_all();
    return out.size();
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  bool Full() const { return capacity_ != 0 && items_.size() >= capacity_; }

  bool PushLocked(std::unique_lock<std::mutex>& lock, T value) {
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  void Notify() {
    { std::lock_guard lock(mu_); }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vusk
