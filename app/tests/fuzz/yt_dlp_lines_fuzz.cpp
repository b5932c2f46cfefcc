// Fuzz target of the readers of yt-dlp's output lines (progress, saved file,
// errors): any line is read or passed over, a progress fraction is a number
// from 0 to 1, and what is taken from a marker line carries no white space at
// its ends.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/tool_text.hpp"
#include "runtime/text.hpp"

namespace {

void check_trimmed(const std::string& s) {
  if (runtime::text::trim(s) != s) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tt = velmorin::tool_text;
  // The lines arrive as the download reads them: made valid UTF-8 first.
  const std::string line = runtime::text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto p = tt::yt_dlp_progress(line)) {
    if (!line.starts_with("VELMORIN-PROGRESS")) std::abort();
    if (p->fraction && !(*p->fraction >= 0.0f && *p->fraction <= 1.0f)) std::abort();
    if (p->finished && p->fraction) std::abort();
  }
  if (auto file = tt::yt_dlp_saved_file(line)) check_trimmed(*file);
  if (auto error = tt::yt_dlp_error(line)) {
    check_trimmed(*error);
    if (!line.starts_with("ERROR:")) std::abort();
  }
  return 0;
}
