/*
 * Builds the application's top bar and a plain toolbar row, each bundled with the kit's stylesheet
 * so that either can be used without the other. The bar's contents follow the props: a settings
 * control, an MCP button when a callback is given, a feedback link, then the extra children.
 * Tooltips that name the application read its identity at each render.
 */
#include "desktop-kit/ui/header.hpp"

#include <fmt/format.h>

#include "desktop-kit/app.hpp"
#include "desktop-kit/feedback.hpp"

namespace desktop_kit::ui::header {

namespace {

using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;
using webui::dom::svg;

// Eight teeth around a small centre circle, drawn as strokes.
constexpr std::string_view kGear =
    "M19.1 10.9 L21.6 11.5 L21.5 13.4 L19.0 13.7 L17.8 16.3 L19.2 18.4 L17.7 19.7 L15.7 18.2 L13.1 19.1 "
    "L12.5 21.6 L10.6 21.5 L10.3 19.0 L7.7 17.8 L5.6 19.2 L4.3 17.7 L5.8 15.7 L4.9 13.1 L2.4 12.5 L2.5 10.6 "
    "L5.0 10.3 L6.2 7.7 L4.8 5.6 L6.3 4.3 L8.3 5.8 L10.9 4.9 L11.5 2.4 L13.4 2.5 L13.7 5.0 L16.3 6.2 "
    "L18.4 4.8 L19.7 6.3 L18.2 8.3 Z";

// The button shows only an icon, so `aria-label` gives screen readers its name and the drawing
// itself is hidden from them.
Element gear_button(webui::dom::Callback<> on_settings) {
  return el("button")
      .cls("kit-btn kit-icon")
      .attr("title", "Settings")
      .attr("aria-label", "Settings")
      .on("click", [on_settings](Event&) { on_settings(); })
      .child(svg("svg")
                 .attr("viewBox", "0 0 24 24")
                 .attr("aria-hidden", "true")
                 .add(svg("circle").attr("cx", "12").attr("cy", "12").attr("r", "3"),
                      svg("path").attr("d", std::string(kGear))));
}

// Without an identity the name is empty, and the tooltips simply lack it.
std::string display_name() {
  const app::App* identity = app::app();
  return identity ? identity->name : std::string();
}

Element style() { return el("style").text(std::string(stylesheet())); }

}  // namespace

Element Header(const HeaderProps& props) {
  const std::string name = display_name();
  auto right = el("div").cls("kit-right");
  // A `settings` element replaces the gear entirely, and `on_settings` is then not used here.
  right.child(props.settings ? *props.settings : gear_button(props.on_settings));
  if (props.on_mcp) {
    // Copied out of the props because a click comes after this render has returned, when the
    // reference may no longer be valid.
    auto on_mcp = *props.on_mcp;
    right.child(el("button")
                    .cls("kit-btn")
                    .attr("title", fmt::format("Use {} from Claude Desktop or Claude Code", name))
                    .on("click", [on_mcp](Event&) { on_mcp(); })
                    .text("MCP"));
  }
  right.child(el("a")
                  .cls("kit-btn")
                  .attr("href", feedback::contact_url())
                  .attr("target", "_blank")
                  .attr("title", fmt::format("Ideas, bugs, questions: send them to the person who makes {}", name))
                  .text("Feedback"));
  if (props.children) right.child(*props.children);
  return webui::dom::fragment({style(), el("header").cls("kit-header").child(right)});
}

Element Toolbar(const ToolbarProps& props) {
  return webui::dom::fragment({style(), el("div").cls("kit-toolbar").child(props.children)});
}

}  // namespace desktop_kit::ui::header
