// Numeric rules every unit shares: float-to-integer conversion that saturates
// instead of invoking undefined behaviour, the reading of a whole text as one
// number, and the two float texts (the display text of the interface and the
// number text of the JSON documents). Pure functions, any thread.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace runtime {

// NaN becomes 0; values below the type's range its minimum (0 for unsigned),
// values above it its maximum; everything else truncates toward zero.
template <std::integral T, std::floating_point F>
inline T saturating_cast(F value) {
  if (value != value) return 0;
  constexpr T lo = std::numeric_limits<T>::min();
  constexpr T hi = std::numeric_limits<T>::max();
  // 2^digits is exactly representable, so the comparison itself cannot round wrongly.
  constexpr F above = F(std::uint64_t{1} << (std::numeric_limits<T>::digits - 1)) * F(2);
  if (value >= above) return hi;
  if (value <= F(lo)) return lo;
  return static_cast<T>(value);
}

// Which sign a number text may open with.
enum class Sign {
  None,        // digits only: "12"
  Plus,        // an optional "+": "+12", "12"
  Minus,       // an optional "-": "-12", "12"
  PlusMinus,   // either: "+12", "-12", "12"
};

// The whole of `text` as one decimal number of type `T` (std::from_chars'
// form, locale-independent) after at most one sign of those `sign` allows;
// none for anything else: an empty text, a second sign ("+-1"), a space, a
// trailing character, a value out of the type's range. A minus never reads as
// an unsigned value. Defined for the types the units read: std::uint8_t,
// std::uint16_t, std::uint32_t, std::uint64_t, std::int64_t, float and double.
template <class T>
std::optional<T> parse_number(std::string_view text, Sign sign);

// The shortest decimal text that reads back as the same value, never in exponent
// form, without a fraction part when the value is whole: 0.1f is "0.1", 30.0 is
// "30", 1e-7 is "0.0000001". Non-finite values give "NaN", "inf" and "-inf".
std::string display_float(double value);
std::string display_float(float value);

// The number text of a JSON document: shortest digits that read back as the same
// value, whole values with ".0" ("-45.0"), exponent form outside
// 1e-5 <= |x| < 1e16 ("1e-7", "1.5e20"). Non-finite values give "null".
std::string json_float(double value);
std::string json_float(float value);

}  // namespace runtime
