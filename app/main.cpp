// The program: started with "mcp" it serves the assistant protocol without a
// window; otherwise it opens the main window.
#include <cstdio>
#include <string_view>

#include "app/kit.hpp"
#include "app/mcp.hpp"
#include "desktop-kit/app.hpp"

int main(int argc, char** argv) {
  desktop_kit::app::init({
      .id = "velmorin",
      .name = "Velmorin",
      .version = VELMORIN_VERSION,
      .folder = "corvanel",
      .http = velmorin::kit::http,
      // Without the window nothing waits to be saved or runs in the background.
      .shutdown = {},
  });
  if (argc > 1 && std::string_view(argv[1]) == "mcp") {
    velmorin::mcp::server().serve(velmorin::mcp::call);
    return 0;
  }
  std::fprintf(stderr, "velmorin: the window is not built yet\n");
  return 1;
}
