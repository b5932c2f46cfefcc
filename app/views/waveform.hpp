// The two waveform views of the editor page: the overview of the whole
// recording with the window of what the detail view shows, and the detail
// view of the viewport with its time ruler. Both draw the envelope and lay
// the overlays (silences, track parts, the A/B band, split markers, track
// labels, the playhead) and the interaction layer over it. Every position is
// written in per cent of the frame range a view shows, so one overlay serves
// both views.
//
// Threads: UI thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/scan.hpp"
#include "webui/dom.hpp"

namespace velmorin::views {

using ScanRef = std::shared_ptr<const velmorin_audio::scan::Scan>;

// The envelope over the frames [start, end), stretched to its element.
struct WaveProps {
  ScanRef scan;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const WaveProps&, const WaveProps&) = default;
};
webui::dom::Element Wave(const WaveProps& props);

// The player's position, when it lies in [start, end].
struct PlayheadProps {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const PlayheadProps&, const PlayheadProps&) = default;
};
webui::dom::Element Playhead(const PlayheadProps& props);

// The frames an A/B comparison renders or loops, clipped to [start, end).
struct AbBandProps {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const AbBandProps&, const AbBandProps&) = default;
};
webui::dom::Element AbBand(const AbBandProps& props);

}  // namespace velmorin::views

namespace velmorin::views::waveform {

using views::ScanRef;

struct OverviewProps {
  ScanRef scan;
  friend bool operator==(const OverviewProps&, const OverviewProps&) = default;
};
webui::dom::Element Overview(const OverviewProps& props);

struct DetailProps {
  ScanRef scan;
  friend bool operator==(const DetailProps&, const DetailProps&) = default;
};
webui::dom::Element Detail(const DetailProps& props);

// The selected recording's splits in [start, end].
struct MarkersProps {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const MarkersProps&, const MarkersProps&) = default;
};
webui::dom::Element Markers(const MarkersProps& props);

// The detected silences reaching into [start, end), clipped at `total`, the
// recording's length.
struct SilencesProps {
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SilencesProps&, const SilencesProps&) = default;
};
webui::dom::Element Silences(const SilencesProps& props);

// The tracks left out of the export and the focused track, with their labels
// when `labels` is set.
struct PartsProps {
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool labels = false;
  friend bool operator==(const PartsProps&, const PartsProps&) = default;
};
webui::dom::Element Parts(const PartsProps& props);

// A numbered tag at the start of every track in [start, end).
struct TrackLabelsProps {
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const TrackLabelsProps&, const TrackLabelsProps&) = default;
};
webui::dom::Element TrackLabels(const TrackLabelsProps& props);

// The transparent layer on top of a view that turns the mouse into seeking,
// split dragging, scrolling and zooming. It measures its own rectangle in the
// page to map a pointer to a frame.
struct InteractProps {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // A seek also centres the viewport on the new position.
  bool recentre = false;
  // Split markers can be grabbed and dragged.
  bool draggable = false;
  friend bool operator==(const InteractProps&, const InteractProps&) = default;
};
webui::dom::Element Interact(const InteractProps& props);

}  // namespace velmorin::views::waveform
