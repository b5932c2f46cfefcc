// The two pieces at the top of the editor page: the file-name header, which
// shows the selected recording's name, renames the file and its export
// folder in place and holds the Apply-cuts button; and the media facts, the
// recording's format as a row of chips. Their namespace is the sidebar's.
//
// Threads: UI thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/scan.hpp"
#include "webui/dom.hpp"

namespace velmorin::views::sidebar {

// The editor page's title: the recording's name with its extension, the
// rename button and the Apply-cuts button; or, in rename mode, the field that
// renames the file and its export folder.
struct FileNameProps {
  std::filesystem::path path;
  friend bool operator==(const FileNameProps&, const FileNameProps&) = default;
};
webui::dom::Element FileName(const FileNameProps& props);

// The recording's format as a row of chips: codec, bit rate, sample rate,
// channels, duration and size (a video without sound: codec, duration, size).
struct InfoProps {
  std::shared_ptr<const velmorin_audio::scan::Scan> scan;
  // The same shared analysis.
  friend bool operator==(const InfoProps&, const InfoProps&) = default;
};
webui::dom::Element Info(const InfoProps& props);

// The chip texts of `info`, in the order they show.
std::vector<std::string> facts(const velmorin_audio::scan::SourceInfo& info);

}  // namespace velmorin::views::sidebar
