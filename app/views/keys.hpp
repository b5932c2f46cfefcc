// The keyboard map of the main window: key presses on the root element, by
// physical key position (UI Events "code"), turned into operations of the
// editor state, so a whole review can be done from the keyboard. Which key
// asks for what, how it reads and whether it repeats is the table of
// `velmorin::shortcuts`; this performs its commands.
//
// Threads: UI thread only.
#pragma once

#include "app/shortcuts.hpp"
#include "app/state.hpp"
#include "app/views/app.hpp"
#include "webui/dom.hpp"

namespace velmorin::views::keys {

using shortcuts::Binding;
using shortcuts::bindings;
using shortcuts::find;
using shortcuts::Held;
using shortcuts::label;

// Whether the map listens at all: the Tracks page is shown and no dialog, title
// editor or file-name editor takes the keys.
bool listening(const state::App& app, Pane pane);

// Performs the key's command; true when a row of the map took the press (its
// default action is then to be prevented). A press a held key repeats is
// taken without acting unless its binding repeats, so that neither the map
// nor the page acts on it. `open_folder` starts the folder-open task.
bool on_key(state::App& app, PaneValue pane, const webui::dom::Event& event,
            const webui::dom::Callback<>& open_folder);

}  // namespace velmorin::views::keys
