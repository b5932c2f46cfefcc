/*
 * Checks both time texts over one table of seconds, including negative, not-a-number and infinite
 * input.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/time.hpp"

namespace {

using velmorin_core::time::fmt_precise;
using velmorin_core::time::fmt_short;

// Rounding comes first so that it carries: 59.9996 s becomes 60000 ms and reads "1:00". The short
// text then drops the milliseconds, so 59.6 stays "0:59". Infinity saturates at 2^64 - 1 ms, hence
// the ending .615.
TEST(TimeTexts, RoundToWholeMillisecondsThenSplit) {
  struct Case {
    double seconds;
    const char* short_text;
    const char* precise_text;
  } cases[] = {
      {0.0, "0:00", "00:00.000"},
      {-5.0, "0:00", "00:00.000"},
      {std::nan(""), "0:00", "00:00.000"},
      {65.4321, "1:05", "01:05.432"},
      {59.6, "0:59", "00:59.600"},
      {0.0025, "0:00", "00:00.003"},
      {0.9995, "0:01", "00:01.000"},
      {59.9996, "1:00", "01:00.000"},
      {3599.9994, "59:59", "59:59.999"},
      {3599.9995, "1:00:00", "1:00:00.000"},
      {36000.0, "10:00:00", "10:00:00.000"},
      {3723.004, "1:02:03", "1:02:03.004"},
      {std::numeric_limits<double>::infinity(), "5124095576030:25:51", "5124095576030:25:51.615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_short(c.seconds), c.short_text) << c.seconds;
    EXPECT_EQ(fmt_precise(c.seconds), c.precise_text) << c.seconds;
  }
}

}  // namespace
