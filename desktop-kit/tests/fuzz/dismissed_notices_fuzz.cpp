// Fuzz target of the dismissed-notices reader: the list is shared by the maker's
// applications and may be cut or edited. Any text reads as a list of ids, and
// a list of UTF-8 ids written as the dismissal writes it reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-kit/notice.hpp"
#include "runtime/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace notice = desktop_kit::notice;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> ids = notice::ids_from_text(input);
  for (const auto& id : ids) {
    if (!runtime::text::is_valid_utf8(id)) return 0;
  }
  const std::string text = nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (notice::ids_from_text(text) != ids) std::abort();
  return 0;
}
