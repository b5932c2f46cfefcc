// Channels between threads: workers report to the UI thread (which drains them
// without blocking) and take orders from it. `unbounded` never blocks a sender;
// `bounded` makes a sender wait while the queue is full. Both are
// multi-producer, single-consumer: a `Sender` may be copied and moved to any
// thread, the one `Receiver` is used by one thread at a time.
//
// Inner workings:
// - one mutex guards the queue, the number of live senders and whether the
//   receiver is still there; two condition variables wake a waiting receiver
//   (a value arrived or the last sender left) and waiting bounded senders (room
//   was made or the receiver left);
// - values of one sender arrive in the order it sent them;
// - once the receiver is gone every `send` fails and what was still queued is
//   dropped at once; once every sender is gone the receiver still gets what is
//   queued and then "disconnected".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime::channel {

// Why a receive gave no value.
enum class RecvError {
  Empty,         // nothing queued right now, senders remain (try_recv)
  Timeout,       // nothing arrived within the time limit (recv_for)
  Disconnected,  // nothing queued and every sender is gone
};

// Why a non-blocking send did not take the value.
enum class TrySendError {
  Full,          // a bounded queue holds its capacity
  Disconnected,  // the receiver is gone
};

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable readable;  // waited on by the receiver
  std::condition_variable writable;  // waited on by bounded senders
  std::deque<T> queue;               // guarded by mutex
  std::size_t senders = 1;           // guarded by mutex
  bool receiver_alive = true;        // guarded by mutex
  const std::size_t capacity;        // 0 = unbounded

  // The receiver leaves: every send fails from now on, and what was queued
  // is dropped at once (outside the lock).
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex);
      receiver_alive = false;
      dropped.swap(queue);
    }
    writable.notify_all();
  }
};

// The end of a channel that one value alone holds: move-only, and `Close`
// runs on the shared state when the end is dropped or assigned over (a
// moved-from end closes nothing).
template <class State, void (State::*Close)()>
class SoleEnd {
 public:
  explicit SoleEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SoleEnd(SoleEnd&&) noexcept = default;
  SoleEnd& operator=(SoleEnd&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  SoleEnd(const SoleEnd&) = delete;
  SoleEnd& operator=(const SoleEnd&) = delete;
  ~SoleEnd() { close(); }

  State* operator->() const { return state_.get(); }
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  void close() {
    if (!state_) return;
    ((*state_).*Close)();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; on a bounded channel waits while it is full. Gives false,
  // and drops the value, once the receiver is gone. Any thread.
  bool send(T value) {
    if (!shared_) return false;
    std::unique_lock lock(shared_->mutex);
    if (shared_->capacity != 0) {
      shared_->writable.wait(lock, [&] { return !shared_->receiver_alive || shared_->queue.size() < shared_->capacity; });
    }
    if (!shared_->receiver_alive) return false;
    shared_->queue.push_back(std::move(value));
    lock.unlock();
    shared_->readable.notify_one();
    return true;
  }

  // Queues `value` only when that needs no wait. Any thread.
  std::expected<void, TrySendError> try_send(T value) {
    if (!shared_) return std::unexpected(TrySendError::Disconnected);
    std::unique_lock lock(shared_->mutex);
    if (!shared_->receiver_alive) return std::unexpected(TrySendError::Disconnected);
    if (shared_->capacity != 0 && shared_->queue.size() >= shared_->capacity) {
      return std::unexpected(TrySendError::Full);
    }
    shared_->queue.push_back(std::move(value));
    lock.unlock();
    shared_->readable.notify_one();
    return {};
  }

  // Whether the receiver is gone (a send would fail). Any thread.
  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return !shared_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void release() {
    if (!shared_) return;
    bool last;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->readable.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  // The oldest queued value, or why there is none, without waiting.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(shared_->mutex);
    return take_locked(RecvError::Empty);
  }

  // Waits for a value; none once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(shared_->mutex);
    shared_->readable.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    auto got = take_locked(RecvError::Disconnected);
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  // Waits at most `limit` for a value.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> limit) {
    return recv_until(std::chrono::steady_clock::now() + limit);
  }

  std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(shared_->mutex);
    const bool ready =
        shared_->readable.wait_until(lock, deadline, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return take_locked(ready ? RecvError::Disconnected : RecvError::Timeout);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  // With the lock held: pops the front, or tells why there is nothing
  // (`when_senders_remain` while any sender is alive).
  std::expected<T, RecvError> take_locked(RecvError when_senders_remain) {
    if (shared_->queue.empty()) {
      return std::unexpected(shared_->senders == 0 ? RecvError::Disconnected : when_senders_remain);
    }
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    if (shared_->capacity != 0) shared_->writable.notify_one();
    return value;
  }

  detail::SoleEnd<detail::Shared<T>, &detail::Shared<T>::close_receiver> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// A channel whose senders never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make<T>(0);
}

// A channel holding at most `capacity` values (at least one); a sender waits
// for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace runtime::channel
