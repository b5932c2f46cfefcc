/*
 * Turns system codes into errors and stacks outer messages on them, while the code travels along
 * unchanged.
 */
#include "runtime/error.hpp"

#include <cerrno>
#include <cstring>

namespace runtime {

Error::Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

Error Error::from_errno(int err) {
  return Error(fmt::format("{} (os error {})", std::strerror(err), err), std::error_code(err, std::generic_category()));
}

Error Error::from_code(std::error_code code) {
  // Codes of either category come out as generic ones, so the same number gives equal errors by
  // both routes.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return from_errno(code.value());
  }
  return Error(code.message(), code);
}

Error Error::context(std::string outer) const& {
  // Only the copy is emptied by the moving overload; this error stays intact.
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  Error wrapped(std::move(outer), code_);
  wrapped.causes_.reserve(causes_.size() + 1);
  // The old message precedes its own causes: "c" put over "b: a" prints "c: b: a".
  wrapped.causes_.push_back(std::move(message_));
  for (auto& c : causes_) wrapped.causes_.push_back(std::move(c));
  return wrapped;
}

bool Error::is_not_found() const { return code_ == std::errc::no_such_file_or_directory; }

std::string Error::full() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace runtime
