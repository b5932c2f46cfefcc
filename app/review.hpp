// Silence detection on a recording's edit from its analysis, shared by the
// editor and the assistant's recording tools: the first detection when an
// analysis becomes available, and a detection run again on request.
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>

#include "audio/scan.hpp"
#include "core/edit.hpp"

namespace velmorin::review {

// Two seconds in frames at `rate`: a suggestion this close to a confirmed split
// is dropped, and one this close to an old split takes its title.
std::uint64_t tolerance(std::uint32_t rate);

// Suggests splits when the edit has none suggested yet and tags its silences
// when it has none tagged yet; false (and nothing changed) when both were done.
// Records no undo step.
bool detect_once(velmorin_core::edit::RecordingEdit& edit, const velmorin_audio::scan::Scan& scan);

// Suggests and tags again with the edit's current settings, whatever was done
// before: confirmed splits stay, unreviewed suggestions are replaced. How
// many suggestions found no room (kMaxSplits).
std::size_t detect_again(velmorin_core::edit::RecordingEdit& edit, const velmorin_audio::scan::Scan& scan);

}  // namespace velmorin::review
