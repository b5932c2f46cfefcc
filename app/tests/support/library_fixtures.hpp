// Fixtures for the library mirroring tests: a folder of their own, the shared
// library folder pointed at a temporary place, and real recordings made with
// sox and ffmpeg.
#pragma once

#include <filesystem>
#include <string>

#include "jobs_fixtures.hpp"

namespace velmorin::testing {

using TempDir = jobs_test::ScratchDir;
using ScopedEnv = jobs_test::EnvScope;

// Runs a shell command quietly; true when it exits with status 0.
bool run(const std::string& command);
// A short stereo sine recording made by sox (".wav", ".mp3", ".flac") or, for
// ".mp4", a one-second video with sound made by ffmpeg.
bool make_recording(const std::filesystem::path& path, double seconds = 1.0);
// Sets a file's modification time to the given seconds since 1970.
bool set_mtime(const std::filesystem::path& path, long long seconds);
long long mtime_ns(const std::filesystem::path& path);
std::string read_bytes(const std::filesystem::path& path);

}  // namespace velmorin::testing
