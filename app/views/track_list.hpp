// The track list of the editor page: one row per track of the selected
// recording with its start, length, title (or the title editor over it),
// loudness, split state and the button that leaves it out; a click on a row
// plays the track. A long list has in the page only the rows around what its
// box shows. Its namespace is that of the export strips (`export_`,
// with the trailing underscore because `export` is a C++ keyword).
//
// Threads: UI thread only.
#pragma once

#include <memory>

#include "audio/scan.hpp"
#include "webui/dom.hpp"

namespace velmorin::views::export_ {

struct TrackListProps {
  std::shared_ptr<const velmorin_audio::scan::Scan> scan;
  friend bool operator==(const TrackListProps& a, const TrackListProps& b) { return a.scan == b.scan; }
};

webui::dom::Element TrackList(const TrackListProps& props);

}  // namespace velmorin::views::export_
