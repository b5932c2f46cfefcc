// Included before every source of the fuzz build. libc++ 16 has no
// std::move_only_function yet; the thread helpers take their work as one, and the
// fuzz build compiles every unit's library whole, so a minimal one stands in.
// Never part of the normal build (libstdc++ 12 has the real one).
#pragma once

#include <version>

#if defined(_LIBCPP_VERSION) && !defined(__cpp_lib_move_only_function)
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

template <class>
class move_only_function;

template <class R, class... Args>
class move_only_function<R(Args...)> {
 public:
  move_only_function() noexcept = default;
  move_only_function(nullptr_t) noexcept {}
  template <class F>
    requires(!is_same_v<remove_cvref_t<F>, move_only_function> && is_invocable_r_v<R, decay_t<F>&, Args...>)
  move_only_function(F&& f) : held_(make_unique<Held<decay_t<F>>>(std::forward<F>(f))) {}
  move_only_function(move_only_function&&) noexcept = default;
  move_only_function& operator=(move_only_function&&) noexcept = default;
  move_only_function& operator=(nullptr_t) noexcept {
    held_.reset();
    return *this;
  }

  R operator()(Args... args) { return held_->call(std::forward<Args>(args)...); }
  explicit operator bool() const noexcept { return held_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <class F>
  struct Held final : Base {
    template <class G>
    explicit Held(G&& g) : f(std::forward<G>(g)) {}
    R call(Args&&... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };
  unique_ptr<Base> held_;
};

}  // namespace std
#endif
