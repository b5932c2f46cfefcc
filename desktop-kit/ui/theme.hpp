// Light or dark for the whole page, by the class "light" on `body`: it
// follows the system's colour scheme until the user picks a look, and keeps
// that choice for the rest of the process (nothing is stored).
//
// Threads: UI thread only.
#pragma once

#include <string_view>

#include "webui/reactive.hpp"

namespace desktop_kit::ui::theme {

struct Theme {
  webui::Signal<bool> light{false};
  // The user picked the look; the system's changes are dropped from then on.
  webui::Signal<bool> chosen{false};

  void toggle();
  friend bool operator==(const Theme&, const Theme&) = default;
};

// For the application's root component, once: makes the theme, starts the
// task that follows the system's scheme and keeps the body class in step
// from the moment the scheme is heard or the user chose.
Theme use_theme();

// The script that gives the page its first look before it first paints (the
// window's first-paint script): the body class of the system's scheme, which
// `use_theme` keeps.
std::string_view first_look_script();

}  // namespace desktop_kit::ui::theme
