// Fuzz target of the readers of published checksum lists: the first byte
// splits the input into a file name and a list. A checksum found is 64
// lower-case hexadecimal digits; one listed for a name stands at the start of a
// line of the list, before two spaces and that name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/tool_text.hpp"
#include "runtime/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tt = velmorin::tool_text;
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view name = rest.substr(0, std::min<std::size_t>(data[0] % 32, rest.size()));
  // The lists arrive as the installer reads them: made valid UTF-8 first.
  const std::string list = runtime::text::lossy_utf8(rest.substr(name.size()));
  if (auto sum = tt::find_sha256(list)) {
    if (sum->size() != 64) std::abort();
    if (!std::all_of(sum->begin(), sum->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      std::abort();
    }
  }
  if (auto listed = tt::listed_checksum(list, name)) {
    if (listed->find('\n') != std::string::npos) std::abort();
    if (list.find(*listed + "  ") == std::string::npos) std::abort();
  }
  return 0;
}
