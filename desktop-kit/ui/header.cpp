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

constexpr std::string_view kStylesheet = R"css(
:root { --kit-header-h: 44px; --kit-toolbar-h: 38px; }
:root:has(.kit-toolbar) { --kit-header-h: calc(44px + var(--kit-toolbar-h)); }
.kit-header, .kit-toolbar {
  display: flex; align-items: center; box-sizing: border-box;
  background: var(--kit-bar, #1a1d24); border-bottom: 1px solid var(--kit-line, #2a2f3a);
  color: var(--kit-text, #e6e8ec);
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif;
  font-size: 13px; line-height: 1; flex-shrink: 0; position: sticky; user-select: none; -webkit-user-select: none;
}
.kit-header { justify-content: flex-end; gap: 14px; height: 44px; padding: 0 10px 0 16px; top: 0; z-index: 30; }
.kit-toolbar { gap: 10px; height: var(--kit-toolbar-h); padding: 0 10px; overflow: hidden; top: 44px; z-index: 29; }
.kit-toolbar .kit-spacer { flex: 1; }
.kit-right { display: flex; align-items: center; gap: 4px; flex-shrink: 0; }
.kit-header .kit-btn, .kit-toolbar .kit-btn {
  display: inline-flex; align-items: center; justify-content: center; gap: 5px; height: 28px; padding: 0 10px;
  margin: 0; border: 1px solid transparent; border-radius: 6px; background: transparent;
  color: var(--kit-text, #e6e8ec); font: inherit; font-size: 12.5px; font-weight: 500;
  white-space: nowrap; text-decoration: none; cursor: pointer;
}
.kit-header .kit-btn:hover:not(:disabled), .kit-toolbar .kit-btn:hover:not(:disabled) {
  background: var(--kit-hover, rgba(255, 255, 255, 0.06)); border-color: var(--kit-line, #2a2f3a);
}
.kit-header .kit-btn:disabled, .kit-toolbar .kit-btn:disabled { opacity: 0.5; cursor: default; }
.kit-header .kit-btn.kit-on, .kit-toolbar .kit-btn.kit-on {
  color: var(--kit-accent, #6ea8fe); border-color: var(--kit-accent, #6ea8fe);
}
.kit-tabs { display: flex; align-items: center; gap: 2px; }
.kit-header .kit-tab, .kit-toolbar .kit-tab {
  display: inline-flex; align-items: center; gap: 6px; height: 28px; padding: 0 11px; border: none; border-radius: 6px;
  background: transparent; color: var(--kit-muted, #8a909c); font: inherit; font-size: 12.5px; font-weight: 500;
  cursor: pointer; white-space: nowrap;
}
.kit-header .kit-tab:hover, .kit-toolbar .kit-tab:hover {
  color: var(--kit-text, #e6e8ec); background: var(--kit-hover, rgba(255, 255, 255, 0.06));
}
.kit-header .kit-tab.kit-on, .kit-toolbar .kit-tab.kit-on {
  color: var(--kit-text, #e6e8ec); background: var(--kit-hover, rgba(255, 255, 255, 0.06));
  box-shadow: inset 0 -2px 0 var(--kit-accent, #6ea8fe);
}
.kit-header .kit-icon, .kit-toolbar .kit-icon { width: 30px; padding: 0; }
.kit-icon svg {
  width: 16px; height: 16px; fill: none; stroke: currentColor; stroke-width: 1.75;
  stroke-linecap: round; stroke-linejoin: round;
}
.kit-detail {
  font-size: 11.5px; color: var(--kit-muted, #8a909c); white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
}
.kit-model { gap: 0; }
.kit-flag { width: 18px; height: 12px; border-radius: 2px; }
.kit-set-window {
  outline: none; width: 100%; max-width: 480px; max-height: calc(100vh - 48px); overflow-y: auto;
  box-sizing: border-box; padding: 16px 18px 18px; background: var(--kit-bar, #1a1d24);
  color: var(--kit-text, #e6e8ec); border: 1px solid var(--kit-line, #2a2f3a); border-radius: 12px;
  box-shadow: 0 16px 48px rgba(0, 0, 0, 0.4);
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif; font-size: 13.5px; line-height: 1.5;
}
.kit-set-head { display: flex; align-items: center; justify-content: space-between; margin-bottom: 8px; }
.kit-set-head h2 { margin: 0; font-size: 17px; font-weight: 700; }
.kit-set-close {
  padding: 0 4px; margin: 0; border: none; background: transparent; color: var(--kit-muted, #8a909c);
  font-size: 22px; line-height: 1; cursor: pointer;
}
.kit-set-close:hover { color: var(--kit-text, #e6e8ec); }
.kit-set-general { display: flex; flex-direction: column; gap: 10px; padding: 8px 0; }
.kit-set-row { display: flex; align-items: center; justify-content: space-between; gap: 12px; }
.kit-set-label { font-weight: 500; }
.kit-set-muted { color: var(--kit-muted, #8a909c); font-size: 12.5px; font-variant-numeric: tabular-nums; }
.kit-set-seg {
  display: inline-flex; border: 1px solid var(--kit-line, #2a2f3a); border-radius: 6px; overflow: hidden;
}
.kit-set-seg button {
  height: 28px; padding: 0 12px; margin: 0; border: none; background: transparent; color: var(--kit-muted, #8a909c);
  font: inherit; font-size: 12.5px; cursor: pointer;
}
.kit-set-seg button.kit-on { background: var(--kit-hover, rgba(255, 255, 255, 0.06)); color: var(--kit-text, #e6e8ec); }
.kit-set-actions { display: flex; flex-wrap: wrap; gap: 8px; padding: 8px 0; }
.kit-set-btn {
  display: inline-flex; align-items: center; height: 30px; padding: 0 12px; border: 1px solid var(--kit-line, #2a2f3a);
  border-radius: 6px; background: transparent; color: var(--kit-text, #e6e8ec); font-size: 12.5px; font-weight: 500;
  white-space: nowrap; cursor: pointer;
}
.kit-set-btn:hover:not(:disabled) { background: var(--kit-hover, rgba(255, 255, 255, 0.06)); }
.kit-set-btn:disabled { opacity: 0.5; cursor: default; }
.kit-set-btn.kit-on { color: var(--kit-accent, #6ea8fe); }
)css";

// Eight teeth around a small centre circle, drawn as strokes.
constexpr std::string_view kGear =
    "M19.1 10.9 L21.6 11.5 L21.5 13.4 L19.0 13.7 L17.8 16.3 L19.2 18.4 L17.7 19.7 L15.7 18.2 L13.1 19.1 "
    "L12.5 21.6 L10.6 21.5 L10.3 19.0 L7.7 17.8 L5.6 19.2 L4.3 17.7 L5.8 15.7 L4.9 13.1 L2.4 12.5 L2.5 10.6 "
    "L5.0 10.3 L6.2 7.7 L4.8 5.6 L6.3 4.3 L8.3 5.8 L10.9 4.9 L11.5 2.4 L13.4 2.5 L13.7 5.0 L16.3 6.2 "
    "L18.4 4.8 L19.7 6.3 L18.2 8.3 Z";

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

std::string display_name() {
  const app::App* identity = app::app();
  return identity ? identity->name : std::string();
}

Element style() { return el("style").text(std::string(kStylesheet)); }

}  // namespace

std::string_view stylesheet() { return kStylesheet; }

Element Header(const HeaderProps& props) {
  const std::string name = display_name();
  auto right = el("div").cls("kit-right");
  right.child(props.settings ? *props.settings : gear_button(props.on_settings));
  if (props.on_mcp) {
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
