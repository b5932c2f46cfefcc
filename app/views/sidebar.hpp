// The left column of the main window: the open folder's recordings with how
// far each has come (analysis, review, export), the selection, the trash
// button of each row, the export of every finished recording, and the edge
// that resizes the column. Its selection effect keeps the window title and
// the list's scroll position in step with the selected recording. Also the
// side pieces of the editor page: the file-name header, the media facts and
// the shortcut table.
//
// Threads: UI thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "webui/dom.hpp"

namespace velmorin::views::sidebar {

// A row's meta text, its classes and its tooltip.
struct Meta {
  std::string text;
  std::string cls;
  std::optional<std::string> title;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// The meta text of the recording at `path` as the editor state has it now.
Meta meta_of(const state::App& app, const velmorin_core::Recording& recording);

webui::dom::Element Sidebar();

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

// The reminder of the keyboard and mouse shortcuts under the page.
webui::dom::Element Keys();

}  // namespace velmorin::views::sidebar
