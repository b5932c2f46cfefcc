// The kit's settings window, opened from the header's gear: a modal window
// over a dimmed page with the application's own section, if it has one, and
// the kit's general section (light or dark look, the application's version).
// It closes on the backdrop, its "×" and Escape; the owner decides when it
// exists.
//
// Threads: UI thread only (components render there).
#pragma once

#include "desktop-kit/ui/theme.hpp"
#include "webui/dom.hpp"

namespace desktop_kit::ui::settings {

struct SettingsWindowProps {
  // The application's own section, before the general one (may be empty).
  webui::dom::Element children;
  theme::Theme theme;
  // Closes the window: the window never hides itself.
  webui::dom::Callback<> on_close;

  friend bool operator==(const SettingsWindowProps&, const SettingsWindowProps&) = default;
};

struct SettingsGeneralProps {
  theme::Theme theme;
  friend bool operator==(const SettingsGeneralProps&, const SettingsGeneralProps&) = default;
};

webui::dom::Element SettingsWindow(const SettingsWindowProps& props);
webui::dom::Element SettingsGeneral(const SettingsGeneralProps& props);

}  // namespace desktop_kit::ui::settings
