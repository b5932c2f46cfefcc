// Escape for the kit's windows: while a component that uses the hook is
// mounted, a key listener on the whole page calls its callback for every
// Escape press, wherever the keyboard focus is. The settings window, the
// assistant connect window and the file picker close this way, and so do the
// application's dialogs whose box takes no keys of its own.
//
// Threads: UI thread only (hooks run in a component's render).
#pragma once

#include <atomic>
#include <cstddef>

#include "webui/dom.hpp"

namespace desktop_kit::ui::escape {

// Numbers the listeners of the process, so that two hooks (or a window opened
// again) never share the page property that holds a listener.
extern std::atomic<std::size_t> NEXT;

// Calls `on_escape` once per key press whose logical key is "Escape" (not the
// physical position: another layout's Escape counts, a remapped key does not)
// for as long as the calling component is mounted.
void use_escape(webui::dom::Callback<> on_escape);

}  // namespace desktop_kit::ui::escape
