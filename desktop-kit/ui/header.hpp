// The header bar every application of the family shows at the top of its
// window (settings, the assistant button, the feedback link and room for the
// application's own controls) and the optional toolbar below it. Both carry
// the kit stylesheet, whose colours come from `--kit-*` variables that the
// application sets on `body`, each with a dark fallback.
//
// Threads: UI thread only (components render there).
#pragma once

#include <optional>
#include <string_view>

#include "webui/dom.hpp"

namespace desktop_kit::ui::header {

struct HeaderProps {
  // Shown instead of the gear button when given.
  std::optional<webui::dom::Element> settings;
  // The application's own controls, at the right end after the feedback link.
  std::optional<webui::dom::Element> children;
  webui::dom::Callback<> on_settings;
  // When given, the "MCP" button is shown and calls it.
  std::optional<webui::dom::Callback<>> on_mcp;

  // Only whether `on_mcp` is there counts: the button looks the same
  // whichever callback it calls.
  friend bool operator==(const HeaderProps& a, const HeaderProps& b) {
    return a.settings == b.settings && a.children == b.children && a.on_settings == b.on_settings &&
           a.on_mcp.has_value() == b.on_mcp.has_value();
  }
};

struct ToolbarProps {
  webui::dom::Element children;
  friend bool operator==(const ToolbarProps&, const ToolbarProps&) = default;
};

webui::dom::Element Header(const HeaderProps& props);
webui::dom::Element Toolbar(const ToolbarProps& props);

// The whole kit stylesheet, which every kit component places in a `style`
// element of its own so it is styled wherever it is placed. It is "header.css"
// beside this header, carried in the program byte for byte (cmake/embed.cmake).
std::string_view stylesheet();

}  // namespace desktop_kit::ui::header
