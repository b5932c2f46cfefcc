/*
 * Copies the constant stylesheet text into a new `style` element on each call.
 */
#include "desktop-kit/ui/library_style.hpp"

#include <string>

namespace desktop_kit::ui::library {

webui::dom::Element style() { return webui::dom::el("style").text(std::string(stylesheet())); }

}  // namespace desktop_kit::ui::library
