// What keeps the window's editor alive without any user action: the tick that
// takes in the workers' results, the folder loop that mirrors the open folder
// into the shared library and takes "open" requests handed over by the sister
// applications, the one-time opening at start, the word that the window has
// painted its first frame, and the hand-over of the
// ranges that preview playback skips to the player.
//
// Threads: UI thread only; file work runs on the blocking pool and is awaited.
#pragma once

#include <string>
#include <vector>

#include "app/state.hpp"
#include "webui/dom.hpp"

namespace velmorin::views::background {

// Hooks of the root view, in this order: the folder loop, the initial open of
// `arguments` (the program's name first) or of the last folder, the question
// to the page whether it painted that first render, the tick loop,
// the skip ranges and their hand-over. `open_request` takes a handed-over path.
void use_background(state::App app, webui::dom::Callback<std::string> open_request,
                    const std::vector<std::string>& arguments);

}  // namespace velmorin::views::background
