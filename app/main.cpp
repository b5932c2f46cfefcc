// The program: started with "mcp" it serves the assistant protocol without a
// window; otherwise it opens the main window, whose root view opens the path
// given as the first argument (or the last folder).
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/kit.hpp"
#include "app/mcp.hpp"
#include "app/views/app.hpp"
#include "app/views/icon.hpp"
#include "desktop-kit/app.hpp"
#include "desktop-kit/folders.hpp"
#include "desktop-kit/ui/theme.hpp"
#include "webui/host.hpp"

int main(int argc, char** argv) {
  desktop_kit::app::init({
      .id = "velmorin",
      .name = "Velmorin",
      .version = VELMORIN_VERSION,
      .folder = "corvanel",
      .http = velmorin::kit::http,
      .shutdown = velmorin::views::shutdown,
  });
  if (argc > 1 && std::string_view(argv[1]) == "mcp") {
    velmorin::mcp::server().serve(velmorin::mcp::call);
    return 0;
  }
  webui::host::Config config;
  config.data_dir = desktop_kit::folders::data_home().value_or(std::filesystem::path(".")) / "Corvanel";
  config.title = velmorin::views::window_title(std::nullopt);
  config.width = 1280;
  config.height = 820;
  config.icon = velmorin::views::icon::window_icon();
  // The page's own background, shown before it paints.
  config.background = {24, 24, 27, 255};
  config.first_paint_script = std::string(desktop_kit::ui::theme::first_look_script());
  auto ran = webui::host::run(std::move(config), webui::dom::component(velmorin::views::App));
  if (!ran) {
    fmt::print(stderr, "velmorin: {}\n", ran.error());
    return 1;
  }
  return 0;
}
