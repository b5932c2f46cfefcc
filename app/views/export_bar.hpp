// The export bar of the editor page: the format, loudness, noise and video
// choices with what the export will produce, its loudness, its progress and
// the format's warnings; and the rows of those choices as the bar offers
// them. The namespace carries a trailing underscore because `export` is a
// C++ keyword.
//
// Threads: UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/scan.hpp"
#include "core/export.hpp"
#include "webui/dom.hpp"

namespace velmorin::views::export_ {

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
velmorin_core::export_::SourceFacts source_facts(const velmorin_audio::scan::Scan& scan);

}  // namespace velmorin::views::export_
