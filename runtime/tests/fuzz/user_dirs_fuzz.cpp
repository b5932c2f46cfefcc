// Fuzz target of the user-dirs file reader: the bytes are the file, read for
// the music folder with and without a home folder. What it gives is always an
// absolute folder that is not the home folder itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/user_dirs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path home = "/home/u";
  for (const auto& h : {std::optional<std::filesystem::path>(home), std::optional<std::filesystem::path>()}) {
    const auto got = runtime::user_dirs::special_in(text, "XDG_MUSIC_DIR", h);
    if (!got) continue;
    if (!got->is_absolute()) std::abort();
    std::filesystem::path folder = got->lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    if (h && folder == *h) std::abort();
  }
  return 0;
}
