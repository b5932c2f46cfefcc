// Fuzz target of the readers of an answer's head: header lines, the announced
// length and the redirect location. The first byte splits the input into the
// requested address and the rest. A length read is the digits given; a field's
// name and value carry no spaces at their ends; a redirect is followed only on
// the requested address's own scheme, and a relative one keeps its path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/tool_text.hpp"
#include "runtime/text.hpp"

namespace {

bool padded(std::string_view s) {
  return !s.empty() && (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tt = velmorin::tool_text;
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = std::min<std::size_t>(data[0] % 64, rest.size());
  // The requested address is the installer's own, valid text; the rest is the server's.
  const std::string from = runtime::text::lossy_utf8(rest.substr(0, split));
  const std::string_view text = rest.substr(split);

  if (auto n = tt::content_length(text)) {
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(*n) != digits) std::abort();
  }
  if (auto field = tt::header_field(text)) {
    if (padded(field->first) || padded(field->second)) std::abort();
    if (field->first.find(':') != std::string::npos) std::abort();
  }
  if (auto target = tt::redirect_target(from, text)) {
    if (tt::scheme_of(*target) != tt::scheme_of(from)) std::abort();
    if (text.front() == '/' && !target->ends_with(text.substr(1))) std::abort();
  }
  return 0;
}
