#include "app/mcp.hpp"

#include <fmt/format.h>

namespace velmorin::mcp {

using nlohmann::json;

const std::string_view kInstructions =
    "Velmorin splits long recordings (MP3, WAV, or the sound of an MP4/MOV video) into tracks at silences, then "
    "exports one file per track. A recording is named by its absolute path. Start with list_recordings, which "
    "defaults to the folder open in the Velmorin window. Suggested splits are unreviewed: tell the user where they "
    "fall and let them confirm, or confirm them when asked (edit_splits). Times are in seconds. Recordings are the "
    "user's files: ask before exporting into their folders or downloading. Before calling these tools, read the "
    "velmorin skill if one is available: it has the confirmation rules, defaults and report layouts that these "
    "instructions leave out.";

const desktop_kit::mcp::Server& server() {
  static const desktop_kit::mcp::Server record{
      .name = "velmorin",
      .version = VELMORIN_VERSION,
      .instructions = std::string(kInstructions),
      .tools = tools,
      .library = true,
  };
  return record;
}

json tools() { return json::array(); }

desktop_kit::mcp::Outcome call(std::string_view name, const json& arguments) {
  (void)arguments;
  return std::unexpected(fmt::format("no tool {}", name));
}

}  // namespace velmorin::mcp
