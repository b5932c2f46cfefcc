// A watch channel: one sender publishes a value, any number of receivers read
// the latest one; values in between may be skipped. A blocking job reports its
// stage this way while the UI thread shows whatever is newest.
//
// Threads: the `Sender` may be used on any thread (one at a time); `borrow`,
// `has_changed` and `borrow_and_update` on any thread; awaiting `changed` only
// in a task on the UI thread.
//
// Inner workings: one mutex guards the value, its version (counting sends)
// and whether the sender is still there; each receiver remembers the version
// it saw last. Waiting tasks are woken through the UI context's queue.
#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/channel.hpp"

namespace runtime::watch {

namespace detail {

template <class T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;                       // guarded by mutex
  std::uint64_t version = 0;     // guarded by mutex
  bool sender_alive = true;      // guarded by mutex
  std::size_t receivers = 0;     // guarded by mutex
  std::vector<std::shared_ptr<async::detail::Waiter>> waiting;  // guarded by mutex

  // With the lock held: hands the waiting tasks over for waking.
  std::vector<std::shared_ptr<async::detail::Waiter>> take_waiting() { return std::exchange(waiting, {}); }

  // The sender leaves: the waiting receivers wake to find no newer value.
  void close_sender() {
    std::vector<std::shared_ptr<async::detail::Waiter>> wake;
    {
      std::lock_guard lock(mutex);
      sender_alive = false;
      wake = take_waiting();
    }
    for (auto& w : wake) async::detail::wake_later(std::move(w));
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // Replaces the value and wakes the waiting receivers. Gives whether any
  // receiver is left to see it (the value is kept either way).
  bool send(T value) {
    std::vector<std::shared_ptr<async::detail::Waiter>> wake;
    bool heard;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->value = std::move(value);
      ++shared_->version;
      heard = shared_->receivers > 0;
      wake = shared_->take_waiting();
    }
    for (auto& w : wake) async::detail::wake_later(std::move(w));
    return heard;
  }

  // A receiver of this channel that has seen the current value.
  Receiver<T> subscribe() const { return Receiver<T>(shared_.state(), true); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  channel::detail::SoleEnd<detail::Shared<T>, &detail::Shared<T>::close_sender> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : shared_(other.shared_), seen_(other.seen_) { join(); }
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }

  // A copy of the latest value.
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // A copy of the latest value, which then counts as seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }

  // Whether a value newer than the last one seen was sent.
  bool has_changed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version != seen_;
  }

  // Awaitable: true once a newer value than the one seen was sent (it then
  // counts as seen; read it with `borrow`), false when the sender is gone
  // without sending one.
  class [[nodiscard]] Changed {
   public:
    explicit Changed(Receiver& r) : r_(&r) {}
    Changed(Changed&& other) noexcept : r_(other.r_), waiter_(std::move(other.waiter_)) {}
    Changed(const Changed&) = delete;
    ~Changed() {
      if (!waiter_) return;
      waiter_->cancelled = true;
      std::lock_guard lock(r_->shared_->mutex);
      std::erase(r_->shared_->waiting, waiter_);
    }

    bool await_ready() const {
      std::lock_guard lock(r_->shared_->mutex);
      return r_->shared_->version != r_->seen_ || !r_->shared_->sender_alive;
    }
    bool await_suspend(std::coroutine_handle<> handle) {
      std::lock_guard lock(r_->shared_->mutex);
      if (r_->shared_->version != r_->seen_ || !r_->shared_->sender_alive) return false;
      waiter_ = async::detail::park(handle);
      r_->shared_->waiting.push_back(waiter_);
      return true;
    }
    bool await_resume() {
      waiter_.reset();
      std::lock_guard lock(r_->shared_->mutex);
      if (r_->shared_->version == r_->seen_) return false;
      r_->seen_ = r_->shared_->version;
      return true;
    }

   private:
    Receiver* r_;
    std::shared_ptr<async::detail::Waiter> waiter_;
  };

  Changed changed() { return Changed(*this); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  friend class Sender<T>;
  Receiver(std::shared_ptr<detail::Shared<T>> shared, bool current) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    if (current) seen_ = shared_->version;
  }
  void join() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_ = 0;
};

// A channel holding `initial`, which counts as seen by the first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
  return {Sender<T>(shared), Receiver<T>(shared, true)};
}

}  // namespace runtime::watch
