// Stopping long work on request: the one who may ask holds a `Token` and calls
// `stop`; the work holds a copy, or the `Stopped` predicate made from it, and
// asks between its steps. A work that stops leaves what it wrote unfinished
// removed and fails with `cancelled()`.
// Threads: a token and its copies share one flag; any thread may stop it or
// ask it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "runtime/error.hpp"

namespace runtime::cancel {

// Asked by long work between its steps: true once it should stop. An empty
// predicate never asks it to.
using Stopped = std::function<bool()>;

// Whether `stopped` is given and asks to stop now.
inline bool now(const Stopped& stopped) { return stopped && stopped(); }

class Token {
 public:
  Token() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void stop() const { flag_->store(true); }
  bool stopped() const { return flag_->load(); }
  // The predicate of this token, for the work's functions; it shares the flag.
  Stopped predicate() const {
    return [flag = flag_] { return flag->load(); };
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The failure of a work that stopped because it was asked to: "cancelled".
Error cancelled();

}  // namespace runtime::cancel
