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

// libc++ 16 reads no floating-point number with std::from_chars. A stand-in over
// strtod in the "C" locale, for what the callers here rely on: no leading space
// or plus, no hexadecimal, the whole number read or an error.
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
#include <locale.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <string>
#include <system_error>

namespace std {

inline from_chars_result from_chars(const char* first, const char* last, double& value) {
  const char* digits = first != last && *first == '-' ? first + 1 : first;
  if (digits == last || *digits == '+' || *digits == ' ' || (*digits >= '\t' && *digits <= '\r'))
    return {first, errc::invalid_argument};
  const string text(first, last);
  // "0x10" is read as its "0", as the library's own reader does.
  const bool hex = digits + 1 < last && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  errno = 0;
  char* end = nullptr;
  const double read = strtod_l(hex ? string(first, digits + 1).c_str() : text.c_str(), &end, c_locale);
  const char* base = hex ? nullptr : text.c_str();
  const size_t used = hex ? static_cast<size_t>(digits + 1 - first) : static_cast<size_t>(end - base);
  if (used == 0) return {first, errc::invalid_argument};
  if (errno == ERANGE) return {first + used, errc::result_out_of_range};
  value = read;
  return {first + used, errc{}};
}

}  // namespace std
#endif
