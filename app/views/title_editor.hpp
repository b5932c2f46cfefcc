// The title editor: the field over a track's title in the track list while
// the title is being typed. Enter saves what was typed and moves on to the
// next track's title; Tab (Shift+Tab) does the same forth (back), a blank
// title taking the suggested name. Past either end, and on a blur, it saves
// and closes; Escape closes it without saving. Its namespace is that of the
// export strips (`export_`, with the trailing underscore because `export` is
// a C++ keyword).
//
// Threads: UI thread only.
#pragma once

#include <cstddef>
#include <string>

#include "webui/dom.hpp"

namespace velmorin::views::export_ {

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
