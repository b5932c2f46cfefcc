// The strips of the editor page about getting tracks out of the recording:
// the review bar, which counts the splits, describes the selected one and
// tunes the silence detection.
//
// Threads: UI thread only.
#pragma once

#include <memory>

#include "audio/scan.hpp"
#include "webui/dom.hpp"

namespace velmorin::views::export_ {

// Where the review of the selected recording stands, the selected split, and
// the detection's threshold and minimum silence with their steppers and
// Re-detect. Renders nothing while the recording has no edit.
struct ReviewBarProps {
  std::shared_ptr<const velmorin_audio::scan::Scan> scan;
  // The same shared analysis.
  friend bool operator==(const ReviewBarProps&, const ReviewBarProps&) = default;
};
webui::dom::Element ReviewBar(const ReviewBarProps& props);

}  // namespace velmorin::views::export_
