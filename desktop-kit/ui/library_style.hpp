// The one stylesheet of the library view, its rows and the pipeline calendar.
// Each of those components places the whole text in a `style` element of its
// own just before its root, so the look travels with it; colours come from the
// application's `--kit-*` variables with the dark values as fallbacks, and the
// status colours are fixed, so a status reads the same in every application
// and both looks. The text is "library_style.css" beside this header, carried in
// the program byte for byte (cmake/embed.cmake).
//
// Threads: any (the text is constant); the element is built for the UI thread.
#pragma once

#include <string_view>

#include "webui/dom.hpp"

namespace desktop_kit::ui::library {

std::string_view stylesheet();

// A `style` element holding the stylesheet.
webui::dom::Element style();

}  // namespace desktop_kit::ui::library
