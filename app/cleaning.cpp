#include "app/cleaning.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "app/tools.hpp"
#include "app/video_export.hpp"
#include "audio/mp4.hpp"
#include "audio/transcode.hpp"
#include "core/export.hpp"
#include "core/recording.hpp"
#include "runtime/number.hpp"
#include "runtime/text.hpp"

namespace velmorin::cleaning {
namespace fs = std::filesystem;

fs::path cleaned_path(const fs::path& recording) {
  // A long stem is cut as the export cuts its names, so that the copy's name
  // and its temporary one still fit in a file name.
  const std::string stem = velmorin_core::export_::shorten(runtime::text::lossy_utf8(recording.stem()));
  const std::string ext = velmorin_core::is_video(recording) ? "mp4" : "wav";
  const fs::path folder = recording.parent_path();
  for (std::uint64_t n = 1;; ++n) {
    const std::string name =
        n == 1 ? fmt::format("{} (cleaned).{}", stem, ext) : fmt::format("{} (cleaned {}).{}", stem, n, ext);
    fs::path candidate = folder / name;
    // The link itself is asked, not its target: the copy's final rename would
    // replace a dangling link of the user's.
    std::error_code ec;
    (void)fs::symlink_status(candidate, ec);
    if (ec) return candidate;
  }
}

std::uint64_t delay_frames(double delay_secs, std::uint32_t rate) {
  return runtime::saturating_cast<std::uint64_t>(std::round(delay_secs * static_cast<double>(rate)));
}

runtime::Result<std::uint64_t> write_cleaned(const fs::path& source, const velmorin_audio::scan::Scan& scan,
                                             const std::vector<velmorin_core::FrameRange>& ranges,
                                             const fs::path& output, bool is_video, std::uint8_t crf,
                                             const std::function<void(float)>& progress,
                                             const runtime::cancel::Stopped& stopped) {
  if (!is_video) {
    auto written = velmorin_audio::transcode::write_ranges_to_wav(source, scan, ranges, output, progress, stopped);
    // Callers show the message as it is: the causes go into its text (a stop
    // stays `cancel::cancelled()`, which has none).
    if (!written) return runtime::fail(written.error().full());
    return 0;
  }
  auto ffmpeg = tools::ensure_ffmpeg(tools::dir(), [](float) {}, [&] { return runtime::cancel::now(stopped); });
  if (!ffmpeg) return std::unexpected(ffmpeg.error());
  const double delay = velmorin_audio::mp4::audio_delay_secs(source).value_or(0.0);
  const std::uint32_t rate = scan.info.sample_rate;
  if (auto done = video_export::write_ranges(*ffmpeg, source, rate, delay, ranges, output, crf, progress, stopped);
      !done) {
    return std::unexpected(done.error());
  }
  // The AAC encoder's priming samples come first in the new file; its splits
  // move by as many frames.
  return delay_frames(velmorin_audio::mp4::audio_delay_secs(output).value_or(0.0), rate);
}

}  // namespace velmorin::cleaning
