// A real video for the media tests and the benchmark: an H.264 MP4 made with
// ffmpeg, spread over a sparse file of a given size. The space is added at the
// end of the media data, before the movie header, as a camera leaves it: the
// web view must ask for a range near the end of the file before it can play
// anything, and a body read whole would cost the file's size in memory.
#pragma once

#include <cstdint>
#include <filesystem>

#include "runtime/error.hpp"

namespace runtime::testing {

// Writes "clip.mp4" into `dir`: `seconds` of a 320 x 240 test picture at 25
// frames per second with a key frame every second, `size` bytes long in all
// (at most 4 GiB, and more than the video itself). Its path.
runtime::Result<std::filesystem::path> sparse_video(const std::filesystem::path& dir, int seconds,
                                                    std::uint64_t size);

}  // namespace runtime::testing
