// Fuzz target of the host's reading of what the page posts: the page runs web
// content, so any text is read as one message or none, without an exception,
// undefined behaviour or a node id beyond 32 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "webui/page_message.hpp"

namespace pm = webui::page_message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto message = pm::parse(text);
    if (const auto* event = std::get_if<pm::NodeEvent>(&message)) {
      // Every field the handlers read is there to read.
      (void)event->event.primary_held();
      using webui::dom::DeltaMode;
      const DeltaMode mode = event->event.delta_mode;
      if (mode != DeltaMode::Pixel && mode != DeltaMode::Line && mode != DeltaMode::Page) std::abort();
    }
    // The events the tests fire are read from any JSON value too.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_discarded()) (void)webui::dom::Event::from_page("click", json);
  } catch (...) {
    std::abort();
  }
  return 0;
}
