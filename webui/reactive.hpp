// Reactive values of the view layer: cells (`Signal`) that remember who read
// them, derived values (`Memo`) and side effects (`Effect`) that run again when
// what they read changes. The editor state and every view are made of them.
//
// Threads: everything here belongs to the UI thread (the thread that iterates
// the GLib main context `runtime::async` runs on). The bookkeeping is per
// thread, so values made on one thread must never be touched from another;
// workers hand their results over channels instead.
//
// Inner workings:
// - a read inside a running `Memo` or `Effect` (the observer) subscribes the
//   observer to the cell; every run collects its reads afresh, so a branch not
//   taken stops being a dependency;
// - a write marks the cell's direct observers dirty and everything downstream
//   of them "to check"; effects reached that way are queued;
// - the queue runs when the outermost write ends (`update`, `batch` and effect
//   runs nest): an effect brings its sources up to date first and runs only when
//   one of them really changed, so a memo that recomputes to an equal value
//   stops the wave there and no effect sees a half-updated state;
// - a cell being changed (inside `update`) may not be read or written, and a
//   cell being read (inside `with`) may not be written: either is a fault of the
//   program and aborts with a message on standard error.
#pragma once

#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace webui {

namespace detail {

class Computation;

// Something a computation can depend on: a cell or a memo.
class Source {
 public:
  virtual ~Source() = default;
  // Brings the value up to date before it is read (memos recompute lazily).
  virtual void refresh() {}

  std::vector<Computation*> observers;
};

enum class State { Clean, Check, Dirty };

// A memo or an effect: runs a function, remembering which sources it read.
class Computation : public std::enable_shared_from_this<Computation> {
 public:
  virtual ~Computation();
  // Runs again when a source changed (or, for "to check", when a memo upstream
  // turns out to have changed); then it is clean.
  void update_if_necessary();
  // Marks it (and what depends on it) out of date.
  void stale(State state);
  // Unsubscribes it for good.
  void dispose();

  State state = State::Dirty;
  bool disposed = false;
  bool is_effect = false;
  std::vector<std::shared_ptr<Source>> sources;
  std::vector<Computation*>* downstream = nullptr;  // a memo's observers

 protected:
  // Runs the function with this computation as the observer; true when the
  // value it stands for changed (effects always say true).
  virtual bool run() = 0;
};

// While it lives, reads subscribe `observer`; when it ends, the sources of the
// run replace the previous ones.
class Tracking {
 public:
  explicit Tracking(Computation& observer);
  ~Tracking();
  Tracking(const Tracking&) = delete;
  Tracking& operator=(const Tracking&) = delete;

 private:
  Computation& observer_;
  Computation* saved_;
  std::vector<std::shared_ptr<Source>> previous_;
};

// Subscribes the running observer, if any, to `source`.
void track(const std::shared_ptr<Source>& source);
// Marks the direct observers of `source` dirty and queues effects downstream.
void notify(Source& source);
// Write scopes: effects queued inside run when the outermost scope ends.
void begin_write();
void end_write();
// The message and abort for a cell borrowed against its rules.
[[noreturn]] void borrow_fault(const char* what);

class WriteScope {
 public:
  WriteScope() { begin_write(); }
  ~WriteScope() { end_write(); }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
};

// Runs with no observer, restoring the previous one afterwards.
class UntrackedScope {
 public:
  UntrackedScope();
  ~UntrackedScope();
  UntrackedScope(const UntrackedScope&) = delete;
  UntrackedScope& operator=(const UntrackedScope&) = delete;

 private:
  Computation* saved_;
};

template <class T>
struct Cell final : Source {
  explicit Cell(T v) : value(std::move(v)) {}
  T value;
  int readers = 0;       // `with` calls running on it
  bool writing = false;  // an `update` is running on it
};

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

}  // namespace detail

// A handle to one cell. Copies name the same cell; the cell lives while a
// handle or a dependent computation holds it.
template <class T>
class Signal {
 public:
  explicit Signal(T value) : cell_(std::make_shared<detail::Cell<T>>(std::move(value))) {}
  Signal()
    requires std::default_initializable<T>
      : Signal(T{}) {}

  // Tracked reads: the running observer comes back when the cell changes.
  T get() const
    requires std::copy_constructible<T>
  {
    check_readable();
    detail::track(cell_);
    return cell_->value;
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    check_readable();
    detail::track(cell_);
    return read(std::forward<F>(f));
  }

  // Untracked read: the observer does not depend on the cell.
  T peek() const
    requires std::copy_constructible<T>
  {
    check_readable();
    return cell_->value;
  }
  template <class F>
  decltype(auto) with_untracked(F&& f) const {
    check_readable();
    return read(std::forward<F>(f));
  }

  // Writes; each notifies the cell's observers once the outermost write ends.
  void set(T value) {
    check_writable();
    detail::WriteScope scope;
    cell_->value = std::move(value);
    detail::notify(*cell_);
  }
  // Calls `f` with the value to change in place; `f` may write other cells,
  // whose observers run after this write ends too.
  template <class F>
  decltype(auto) update(F&& f) {
    check_writable();
    detail::WriteScope scope;
    struct Guard {
      detail::Cell<T>& c;
      ~Guard() { c.writing = false; }
    };
    cell_->writing = true;
    Guard guard{*cell_};
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::invoke(std::forward<F>(f), cell_->value);
      cell_->writing = false;
      detail::notify(*cell_);
    } else {
      decltype(auto) result = std::invoke(std::forward<F>(f), cell_->value);
      cell_->writing = false;
      detail::notify(*cell_);
      return result;
    }
  }
  // Sets and notifies only when the value differs; true when it did.
  bool set_if_changed(T value)
    requires std::equality_comparable<T>
  {
    check_writable();
    if (cell_->value == value) return false;
    set(std::move(value));
    return true;
  }
  // For an optional cell: moves the value out and leaves the cell empty
  // (notifying only when it held one).
  T take()
    requires detail::is_optional<T>::value
  {
    check_writable();
    if (!cell_->value) return T{};
    detail::WriteScope scope;
    T out = std::move(cell_->value);
    cell_->value.reset();
    detail::notify(*cell_);
    return out;
  }

  // Handles are equal when they name the same cell.
  friend bool operator==(const Signal& a, const Signal& b) { return a.cell_ == b.cell_; }

 private:
  void check_readable() const {
    if (cell_->writing) detail::borrow_fault("read while it is being changed");
  }
  void check_writable() const {
    if (cell_->writing) detail::borrow_fault("changed while it is being changed");
    if (cell_->readers > 0) detail::borrow_fault("changed while it is being read");
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    struct Guard {
      detail::Cell<T>& c;
      ~Guard() { --c.readers; }
    };
    ++cell_->readers;
    Guard guard{*cell_};
    return std::invoke(std::forward<F>(f), std::as_const(cell_->value));
  }

  std::shared_ptr<detail::Cell<T>> cell_;
};

namespace detail {

template <class T>
class MemoNode final : public Source, public Computation {
 public:
  explicit MemoNode(std::move_only_function<T()> f) : compute(std::move(f)) {
    downstream = &observers;
  }
  void refresh() override { update_if_necessary(); }

  std::move_only_function<T()> compute;
  std::optional<T> value;

 private:
  bool run() override {
    std::optional<T> next;
    {
      Tracking tracking(*this);
      next.emplace(compute());
    }
    if (value && *value == *next) return false;
    value = std::move(next);
    return true;
  }
};

}  // namespace detail

// A value derived from others: computed on first read, recomputed when a
// dependency changed and it is read (or an effect downstream checks it); its
// observers hear of it only when the new value differs from the old.
template <class T>
  requires std::equality_comparable<T>
class Memo {
 public:
  explicit Memo(std::move_only_function<T()> compute)
      : node_(std::make_shared<detail::MemoNode<T>>(std::move(compute))) {}

  T get() const
    requires std::copy_constructible<T>
  {
    node_->refresh();
    detail::track(node_);
    return *node_->value;
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    node_->refresh();
    detail::track(node_);
    return std::invoke(std::forward<F>(f), std::as_const(*node_->value));
  }
  T peek() const
    requires std::copy_constructible<T>
  {
    node_->refresh();
    return *node_->value;
  }

  friend bool operator==(const Memo& a, const Memo& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<detail::MemoNode<T>> node_;
};

// A side effect: runs once when made and again after every change of what it
// read in its last run. It stops when the handle goes away.
class Effect {
 public:
  explicit Effect(std::move_only_function<void()> body);
  ~Effect();
  Effect(Effect&&) noexcept = default;
  Effect& operator=(Effect&& other) noexcept;
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;

 private:
  std::shared_ptr<detail::Computation> node_;
};

// Runs `f` with no observer: its reads make no dependencies.
template <class F>
decltype(auto) untracked(F&& f) {
  detail::UntrackedScope scope;
  return std::invoke(std::forward<F>(f));
}

// Runs `f` as one write: observers of every cell it writes run once, after it.
template <class F>
decltype(auto) batch(F&& f) {
  detail::WriteScope scope;
  return std::invoke(std::forward<F>(f));
}

}  // namespace webui
