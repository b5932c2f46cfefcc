// The review bar of the editor page: how many splits of the selected
// recording are confirmed and how many are left to review, what the selected
// split is, and the silence detection's threshold and minimum silence with
// their steppers and Re-detect. Its namespace is that of the export strips
// (`export_`, with the trailing underscore because `export` is a C++ keyword).
//
// Threads: UI thread only.
#pragma once

#include <memory>

#include "audio/scan.hpp"
#include "webui/dom.hpp"

namespace velmorin::views::export_ {

// Renders nothing while the recording has no edit.
struct ReviewBarProps {
  std::shared_ptr<const velmorin_audio::scan::Scan> scan;
  // The same shared analysis.
  friend bool operator==(const ReviewBarProps&, const ReviewBarProps&) = default;
};
webui::dom::Element ReviewBar(const ReviewBarProps& props);

}  // namespace velmorin::views::export_
