// The review of the selected recording. `app/review.cpp` defines the editor's
// `App` operations for it (declared in `app/state.hpp`, UI thread only):
// seeking, the viewport and the tick's following of the playhead, the splits,
// their dragging and undo, tracks, titles and silences, and detection run again.
// Declared here is what the editor shares with the assistant's recording tools,
// silence detection on a recording's edit from its analysis (the first
// detection when an analysis becomes available, and a detection run again on
// request): pure functions of their arguments, for any thread.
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
