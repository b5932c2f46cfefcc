// A cleaned copy of a recording: a new file beside it that holds only the kept
// parts (cut silences and left-out tracks removed). Audio becomes WAV through
// the audio engine, video MP4 through FFmpeg. The editor's Apply cuts runs
// `write_cleaned` on a thread of its own and hears from it through `Event`;
// `app/cleaning.cpp` defines those `App` operations (declared in
// `app/state.hpp`, UI thread only). `cleaned_path` and `write_cleaned` hold no
// state and may run on any thread; `write_cleaned` blocks until the file is
// written or its stop is asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/scan.hpp"
#include "core/edit.hpp"
#include "core/frames.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"

namespace velmorin::cleaning {

// Messages of the Apply-cuts worker, in the order they come.
struct Progress {
  float fraction = 0;  // of the copy written, 0 to 1
};
struct Done {
  // Frames the editor adds to every split of the copy's edit: 0 for audio, the
  // new file's audio delay for a video.
  std::uint64_t offset = 0;
};
struct Failed {
  std::string message;  // "Could not apply the cuts: {}"
};
using Event = std::variant<Progress, Done, Failed>;

// The running Apply-cuts job, held by the editor state (UI thread).
struct Applying {
  runtime::channel::Receiver<Event> events;
  std::filesystem::path source;
  std::filesystem::path cleaned;
  velmorin_core::edit::RecordingEdit edit;  // the copy's edit, prepared before the copy is written
  float progress = 0;                       // the last reported fraction
};

// "{stem} (cleaned).{ext}" in the recording's folder, else "(cleaned 2)",
// "(cleaned 3)" and so on: the first name nothing answers to, not even a
// dangling link. The extension is "mp4" for a video, else "wav".
std::filesystem::path cleaned_path(const std::filesystem::path& recording);

// An audio delay in seconds as whole frames at `rate`: rounded to the nearest,
// 0 for a negative delay, the largest value for one beyond the 64-bit range.
std::uint64_t delay_frames(double delay_secs, std::uint32_t rate);

// Writes the kept frame ranges of `source` (ascending, in order) into
// `output`, which only ever receives a complete file. Gives the frame offset
// of the new file's audio; a failure carries the message for the user.
// `stopped` is asked as the copy is written (and by FFmpeg's installation and
// run); a stop fails with `cancel::cancelled()` and leaves no file behind.
runtime::Result<std::uint64_t> write_cleaned(
    const std::filesystem::path& source, const velmorin_audio::scan::Scan& scan,
    const std::vector<velmorin_core::FrameRange>& ranges, const std::filesystem::path& output,
    bool is_video, std::uint8_t crf, const std::function<void(float)>& progress,
    const runtime::cancel::Stopped& stopped = {});

}  // namespace velmorin::cleaning
