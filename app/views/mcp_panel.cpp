#include "app/views/mcp_panel.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "desktop-kit/ui/connect.hpp"
#include "webui/render.hpp"

namespace velmorin::mcp_panel {

namespace {

// What the window says the assistant can do here, and what to ask it.
constexpr std::string_view kPitch =
    "Ask Claude to split your recordings: find the tracks, confirm or move splits, name the tracks from a tracklist, "
    "leave out the talk between songs, export, or download a recording from a link. It edits the same cutlists as "
    "this window, and what it changes shows up here within a second.";
constexpr std::string_view kTryIt =
    "“What’s in my recordings folder?”, or “Split live.mp3, name the tracks from this setlist and export them as "
    "MP3.”";

}  // namespace

webui::dom::Element McpDialog() {
  using namespace webui::render;
  auto& app = use_context<state::App>();
  // The same callback at every render, so an open window is not rendered
  // again for nothing.
  auto close = use_callback<>([app]() mutable {
    app.close_mcp_dialog();
    // The window's buttons had the focus; the single-key shortcuts want it.
    app.focus_root();
  });
  if (!app.mcp_dialog.get()) return webui::dom::empty();
  return webui::dom::component(desktop_kit::ui::connect::ConnectWindow,
                               desktop_kit::ui::connect::ConnectWindowProps{
                                   .pitch = std::string(kPitch),
                                   .try_it = std::string(kTryIt),
                                   .note = std::nullopt,
                                   .children = std::nullopt,
                                   .on_close = close,
                               });
}

}  // namespace velmorin::mcp_panel
