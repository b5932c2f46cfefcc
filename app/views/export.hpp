// The strips of the editor page about getting tracks out of the recording:
// the review bar, which counts the splits, describes the selected one and
// tunes the silence detection; the export bar (format, loudness, noise and
// video choices with what the export will produce, its loudness, its
// progress and the format's warnings); and the track list with its inline
// title editor. The namespace carries a trailing underscore because `export`
// is a C++ keyword.
//
// Threads: UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/scan.hpp"
#include "core/export.hpp"
#include "webui/dom.hpp"

namespace velmorin::views::export_ {

// ---- Review bar

// Where the review of the selected recording stands, the selected split, and
// the detection's threshold and minimum silence with their steppers and
// Re-detect. Renders nothing while the recording has no edit.
struct ReviewBarProps {
  std::shared_ptr<const velmorin_audio::scan::Scan> scan;
  // The same shared analysis.
  friend bool operator==(const ReviewBarProps&, const ReviewBarProps&) = default;
};
webui::dom::Element ReviewBar(const ReviewBarProps& props);

// ---- Export bar

struct ExportBarProps {
  std::shared_ptr<const velmorin_audio::scan::Scan> scan;
  // The same analysis, not an equal one.
  friend bool operator==(const ExportBarProps& a, const ExportBarProps& b) { return a.scan == b.scan; }
};

webui::dom::Element ExportBar(const ExportBarProps& props);

// The option rows, in table order: each row's position is its value.
inline constexpr std::size_t kProfileRows = velmorin_core::export_::kOfferedProfiles.size();
inline constexpr std::size_t kNormalizeRows = velmorin_core::export_::kOfferedNormalizes.size();
inline constexpr std::size_t kDenoiseRows = velmorin_core::export_::kOfferedDenoises.size();
inline constexpr std::size_t kVideoRows = velmorin_core::export_::kOfferedVideos.size();
velmorin_core::export_::Profile profile_row(std::size_t row);
velmorin_core::export_::Normalize normalize_row(std::size_t row);
velmorin_core::export_::Denoise denoise_row(std::size_t row);
velmorin_core::export_::VideoProfile video_row(std::size_t row);

// The row of a stored setting; none for a setting that matches no row (the
// select then shows the setting itself as one more option). Every noise
// setting has its row.
std::optional<std::size_t> row_of(const velmorin_core::export_::Profile& profile);
std::optional<std::size_t> row_of(const velmorin_core::export_::Normalize& normalize);
std::size_t row_of(velmorin_core::export_::Denoise denoise);
std::optional<std::size_t> row_of(const velmorin_core::export_::VideoProfile& video);

// A select's form value as a row number: an unsigned decimal, a leading "+"
// allowed; none for anything else.
std::optional<std::size_t> parse_row(std::string_view value);

// The size estimate in decimal units: "1.0 GB", "12 MB", "1000 kB".
std::string size_text(std::uint64_t bytes);

// What the size estimate and the warnings know of the recording's audio.
velmorin_core::export_::SourceFacts source_facts(const std::filesystem::path& path,
                                                 const velmorin_audio::scan::Scan& scan);

// ---- Track list and title editor

struct TrackListProps {
  std::shared_ptr<const velmorin_audio::scan::Scan> scan;
  friend bool operator==(const TrackListProps& a, const TrackListProps& b) { return a.scan == b.scan; }
};

webui::dom::Element TrackList(const TrackListProps& props);

struct TitleEditorProps {
  std::size_t index = 0;
  std::size_t rows = 0;
  // The stored title when the editor opened, and the name Tab takes for a
  // blank one.
  std::string title;
  std::string suggested;
  friend bool operator==(const TitleEditorProps&, const TitleEditorProps&) = default;
};

webui::dom::Element TitleEditor(const TitleEditorProps& props);

}  // namespace velmorin::views::export_
