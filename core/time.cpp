#include "core/time.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "runtime/number.hpp"

namespace velmorin_core::time {
namespace {

// Whole milliseconds, halves away from zero; not-a-number and anything not above
// zero count as zero, and what does not fit saturates.
std::uint64_t milliseconds(double seconds) {
  if (!(seconds > 0.0)) return 0;
  return runtime::saturating_cast<std::uint64_t>(std::round(seconds * 1000.0));
}

struct Parts {
  std::uint64_t ms, hours, minutes, seconds, millis;
};

Parts split(double seconds) {
  const std::uint64_t ms = milliseconds(seconds);
  return {ms, ms / 3'600'000, (ms / 60'000) % 60, (ms / 1000) % 60, ms % 1000};
}

constexpr std::uint64_t kLastShortMs = 3'599'999;

}  // namespace

std::string fmt_short(double seconds) {
  const Parts p = split(seconds);
  if (p.ms > kLastShortMs) return fmt::format("{}:{:02}:{:02}", p.hours, p.minutes, p.seconds);
  return fmt::format("{}:{:02}", p.minutes, p.seconds);
}

std::string fmt_precise(double seconds) {
  const Parts p = split(seconds);
  if (p.ms > kLastShortMs) return fmt::format("{}:{:02}:{:02}.{:03}", p.hours, p.minutes, p.seconds, p.millis);
  return fmt::format("{:02}:{:02}.{:03}", p.minutes, p.seconds, p.millis);
}

}  // namespace velmorin_core::time
