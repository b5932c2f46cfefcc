#include "runtime/number.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace runtime {
namespace {

template <class F>
std::string display_impl(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// Splits the shortest scientific form "d.ddde±x" into its digits and the decimal
// exponent of the point, then lays them out the way JSON writers of the ryu
// family do. Those switch to the exponent form earlier for 32-bit floats
// (from 1e13, and below 1e-6) than for 64-bit ones (from 1e16, below 1e-5).
template <class F>
std::string json_impl(F value) {
  constexpr int max_point = sizeof(F) == 4 ? 13 : 16;
  constexpr int min_point = sizeof(F) == 4 ? -6 : -5;
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  if (length <= point && point <= max_point) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= max_point) {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  } else if (min_point < point && point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace

template <class T>
std::optional<T> parse_number(std::string_view text, Sign sign) {
  const bool plus = sign == Sign::Plus || sign == Sign::PlusMinus;
  const bool minus = sign == Sign::Minus || sign == Sign::PlusMinus;
  if (text.starts_with('+')) {
    if (!plus) return std::nullopt;
    text.remove_prefix(1);
    // std::from_chars takes a minus of its own, which would make a second sign.
    if (text.starts_with('-')) return std::nullopt;
  } else if (text.starts_with('-') && !minus) {
    return std::nullopt;
  }
  T value{};
#if !defined(__cpp_lib_to_chars)
  // libc++ 16 (the fuzz build's) reads no floating-point numbers with
  // std::from_chars; the classic locale reads them the same way.
  if constexpr (std::is_floating_point_v<T>) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    std::istringstream in{std::string(text)};
    in.imbue(std::locale::classic());
    in >> std::noskipws >> value;
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return value;
  } else
#endif
  {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
}

template std::optional<std::uint8_t> parse_number(std::string_view, Sign);
template std::optional<std::uint16_t> parse_number(std::string_view, Sign);
template std::optional<std::uint32_t> parse_number(std::string_view, Sign);
template std::optional<std::uint64_t> parse_number(std::string_view, Sign);
template std::optional<std::int64_t> parse_number(std::string_view, Sign);
template std::optional<float> parse_number(std::string_view, Sign);
template std::optional<double> parse_number(std::string_view, Sign);

std::string display_float(double value) { return display_impl(value); }
std::string display_float(float value) { return display_impl(value); }
std::string json_float(double value) { return json_impl(value); }
std::string json_float(float value) { return json_impl(value); }

}  // namespace runtime
