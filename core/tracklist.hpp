// A pasted tracklist: free text with one title per line, often numbered,
// bulleted or carrying times, cleaned down to bare titles that go, in order, to
// the tracks that will be exported. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/edit.hpp"

namespace velmorin_core::tracklist {

// The non-empty cleaned lines, in order.
std::vector<std::string> parse(std::string_view text);
// The line reduced to its title, possibly empty.
std::string clean_line(std::string_view line);
// Two or three ":"-separated parts of one or two ASCII digits each.
bool is_time(std::string_view text);
// Gives the titles to the exported tracks in order; how many were set.
size_t apply(edit::RecordingEdit& edit, const std::vector<std::string>& titles);

}  // namespace velmorin_core::tracklist
