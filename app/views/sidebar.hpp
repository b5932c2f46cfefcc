// The left column of the main window: the open folder's recordings with how
// far each has come (analysis, review, export), the selection, the trash
// button of each row, the export of every finished recording, and the edge
// that resizes the column. Its selection effect keeps the window title and
// the list's scroll position in step with the selected recording.
//
// Threads: UI thread only.
#pragma once

#include <optional>
#include <string>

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

}  // namespace velmorin::views::sidebar
