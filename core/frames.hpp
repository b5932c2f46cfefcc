// A stretch of a recording's frames, as the cutlist's model, the loudness map,
// the player and the writers of kept audio pass it between them.
// A plain value; safe from any thread.
#pragma once

#include <cstdint>
#include <utility>

namespace velmorin_core {

// First frame and end frame (exclusive), at the recording's own rate.
using FrameRange = std::pair<std::uint64_t, std::uint64_t>;

}  // namespace velmorin_core
