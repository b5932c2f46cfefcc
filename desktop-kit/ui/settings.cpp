/*
 * Builds the settings window by handing the modal frame two pieces of content: the application's
 * section, then the general section as a component of its own. Both public components place the
 * header's stylesheet before their elements. The look buttons act on the theme passed down through
 * the props, while closing is left to the owner's callback.
 */
#include "desktop-kit/ui/settings.hpp"

#include <string>

#include <fmt/format.h>

#include "desktop-kit/app.hpp"
#include "desktop-kit/ui/escape.hpp"
#include "desktop-kit/ui/header.hpp"
#include "desktop-kit/ui/modal.hpp"

namespace desktop_kit::ui::settings {

namespace {

using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

Element style() { return el("style").text(std::string(header::stylesheet())); }

// A look button: pressing the look already shown changes nothing, so that
// the theme keeps following the system until the user picks the other one.
Element look_button(theme::Theme theme, bool light, const char* label) {
  const bool on = theme.light.get() == light;
  return el("button")
      .cls(on ? "kit-on" : "")
      .on("click",
          [theme, light](Event&) mutable {
            // toggle() names no target look, so the current one is read at the press instead of
            // taken from `on`: once light is false, a second press on "Dark" does nothing, even
            // before a redraw.
            if (theme.light.peek() != light) theme.toggle();
          })
      .text(label);
}

}  // namespace

Element SettingsWindow(const SettingsWindowProps& props) {
  // Escape reaches on_close through this hook, so the "×" below needs no key handler.
  escape::use_escape(props.on_close);
  auto hooks = modal::use_modal();
  return webui::dom::fragment({
      style(),
      modal::frame(hooks, {
                              .classes = {"kit-set-backdrop", "kit-set-window", "kit-set-head", "kit-set-close"},
                              .title = "Settings",
                              .close_title = "Close (Esc)",
                              .content = {props.children,
                                          webui::dom::component(SettingsGeneral, SettingsGeneralProps{props.theme})},
                              .on_close = props.on_close,
                              .close_keys = {},
                          }),
  });
}

Element SettingsGeneral(const SettingsGeneralProps& props) {
  const app::App* identity = app::app();
  const std::string name = identity ? identity->name : std::string();
  const std::string version = identity ? identity->version : std::string();
  auto general = el("div").cls("kit-set-general");
  general.child(el("div").cls("kit-set-row").add(
      el("span").cls("kit-set-label").text("Appearance"),
      el("div").cls("kit-set-seg").add(look_button(props.theme, false, "Dark"),
                                       look_button(props.theme, true, "Light"))));
  // Without an identity both texts stay empty and the row is left out; "Velmorin" with "0.1.67"
  // reads "Velmorin v0.1.67".
  if (!version.empty()) {
    general.child(el("div").cls("kit-set-row").add(el("span").cls("kit-set-label").text("Version"),
                                                   el("span").cls("kit-set-muted").text(fmt::format("{} v{}", name, version))));
  }
  // The section brings the stylesheet itself, so it keeps its look when mounted outside
  // SettingsWindow.
  return webui::dom::fragment({style(), general});
}

}  // namespace desktop_kit::ui::settings
