// The editor page of the Tracks tab: the selected recording's header, its
// analysis state or the whole editing layout, and the shortcut table; with the
// two pieces other views reuse, the Apply-cuts button with its progress line
// and the track the editor focuses.
//
// Threads: UI thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/async.hpp"
#include "webui/dom.hpp"
#include "webui/reactive.hpp"
#include "webui/render.hpp"

namespace velmorin::views {

// The selected recording, keyed by its display name so that selecting another
// one (or renaming this one) creates every part of the page afresh. The error
// banner is the root view's, shown on every page.
webui::dom::Element Editor();

// "✂ Apply cuts", or the running job's progress line.
webui::dom::Element ApplyCuts();

// A hook: the track the editor focuses, for the track list and the track parts
// over the waveform. The chosen track while it exists in the edit, else the
// track after the selected split, else the one under the playhead; none
// without a selected recording that has an edit.
webui::Memo<std::optional<std::size_t>> use_focus_track();

// Brings the text field that has the keyboard focus (a track's title or the
// file's name being typed) wholly into view in the page's next frame, after
// anything else scrolled there: the focus alone shows only its caret, and
// bringing the current track's row into view may scroll it away.
void reveal_focused_field(webui::render::Page& page);

// A "mounted" handler that gives a text field of the page the keyboard focus
// in the turn it is inserted, then brings it into view as above, from a task
// of `scope`. A failure is dropped: the field still takes what is typed once
// the user clicks into it.
webui::dom::Handler focus_field(runtime::async::Scope& scope, std::shared_ptr<webui::render::Page> page);

}  // namespace velmorin::views
