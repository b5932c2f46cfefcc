// The transport bar under the waveform detail view: play and pause, the
// playhead's time and the recording's length, the switch that makes playback
// skip what the export leaves out, the A/B comparison's state, and the zoom
// buttons around the viewport's width.
//
// Threads: UI thread only.
#pragma once

#include "app/views/waveform.hpp"
#include "webui/dom.hpp"

namespace velmorin::views {

// Which side of an A/B comparison sounds, or that its preview is encoded.
webui::dom::Element AbStatus();

}  // namespace velmorin::views

namespace velmorin::views::waveform {

struct TransportProps {
  ScanRef scan;
  friend bool operator==(const TransportProps&, const TransportProps&) = default;
};
webui::dom::Element Transport(const TransportProps& props);

}  // namespace velmorin::views::waveform
