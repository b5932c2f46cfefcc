// How a fraction done shows in the views: as a whole percentage in a text, as
// the exact width of a bar, and the bar itself.
//
// Threads: any thread (pure functions and markup).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webui/dom.hpp"

namespace velmorin::views::progress {

// The fraction × 100 cut toward zero: NaN and negative fractions give 0, what
// does not fit gives the largest value. 0.999 gives 99.
std::uint32_t whole_percent(float fraction);

// The fraction × 100 unrounded, as the shortest text that reads back as the
// same 32-bit float: 0.455 gives "45.5", 0.999 gives "99.9".
std::string exact_percent(float fraction);

// A `div` of class `cls` ("progress", "progress small") holding the bar, whose
// width is `percent` per cent.
webui::dom::Element bar(std::string cls, std::string_view percent);

}  // namespace velmorin::views::progress
