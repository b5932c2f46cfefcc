// Fuzz target of the assistant server's line reader: every line an assistant
// sends is outside input. Any line is answered, ignored or handed on as a call,
// and whatever the server sends back is one line of JSON that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop-kit/mcp.hpp"

namespace mcp = desktop_kit::mcp;
using nlohmann::json;

namespace {

void check_line(const json& message) {
  const std::string text = mcp::compact(message);
  if (text.find('\n') != std::string::npos) std::abort();
  json again = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (again.is_discarded()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The library's tools read files: they are left out, so the run stays pure.
  static const mcp::Server server{
      .name = "fuzz",
      .version = "0",
      .instructions = "Fuzzing.",
      .tools = [] { return json::array(); },
      .library = false,
  };
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  mcp::Reading reading = server.read(line);
  if (auto* message = std::get_if<json>(&reading)) {
    check_line(*message);
  } else if (auto* call = std::get_if<mcp::Call>(&reading)) {
    // The arguments come back inside a result, as an echoing tool would send them.
    check_line(server.answer(*call, json{{"name", call->name}, {"arguments", call->arguments}}));
    check_line(server.answer(*call, std::unexpected(call->name)));
  }
  return 0;
}
