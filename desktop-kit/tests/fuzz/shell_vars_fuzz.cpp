// Fuzz target of the reading of the login shell's output: its start-up files
// may print anything before and around the lines the kit's script asks for.
// Only the requested names come back, each once a line, with a value that is
// not empty and has no white space at either end, in the order of the lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-kit/shell.hpp"
#include "runtime/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> names = {"DISABLE_UPDATE_CHECK", "DO_NOT_TRACK", "LUNDERBY_NO_TELEMETRY",
                                                 "VELMORIN_NO_TELEMETRY"};
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto pairs = desktop_kit::shell::parse_vars(output, names);

  std::size_t at = 0;  // where the next pair's line may begin
  for (const auto& [name, value] : pairs) {
    bool asked = false;
    for (const auto& n : names) asked = asked || n == name;
    if (!asked || value.empty() || runtime::text::trim(value) != value) std::abort();
    if (value.find('\n') != std::string::npos) std::abort();
    // Its line comes later in the output than the previous pair's.
    const auto found = output.find(value, at);
    if (found == std::string_view::npos) std::abort();
    const auto line_end = output.find('\n', found);
    at = line_end == std::string_view::npos ? output.size() : line_end + 1;
  }
  return 0;
}
