// Failures as values: every fallible operation returns a `Result<T>`, whose error
// carries the system's own message and the chain of causes beneath it.
// Formatted ("{}"), an error is its message followed by ": cause" for each
// cause: the one way to print it, so no message that shows an error can drop
// the reason (`message()` is there for the rare text that must name the step
// alone). Safe to use from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace runtime {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code code = {});

  // An operating-system error in the form users of the shell know:
  // "No such file or directory (os error 2)".
  static Error from_errno(int err);
  static Error from_code(std::error_code code);

  // Wraps this error under an outer message: the outer one becomes the message,
  // the old message the first cause. The OS error code, if any, is kept.
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // The OS error code at the root of the chain; empty when there is none.
  std::error_code code() const { return code_; }
  bool is_not_found() const;

  // The message followed by ": cause" for each cause: what "{}" prints.
  std::string full() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_errno(int err) { return std::unexpected(Error::from_errno(err)); }

// Adds an outer message to a failed result; a success passes through unchanged.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(outer)));
  return result;
}

}  // namespace runtime

template <>
struct fmt::formatter<runtime::Error> {
  // No format options: a "{}" or a width is refused when the format string
  // is checked, so that there is only the one form.
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("a runtime::Error is formatted with {} alone");
    return it;
  }
  template <class Ctx>
  auto format(const runtime::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.full());
  }
};
