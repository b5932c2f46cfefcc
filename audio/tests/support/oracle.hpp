// Test helpers that make fixtures with real tools (sox, lame, ffmpeg) and ask
// independent tools (ffprobe, ffmpeg's meter, python3) for their answers, inside a
// temporary folder per test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/tests/support/scratch.hpp"

namespace velmorin_audio::oracle {

struct Ran {
  int status = -1;      // exit status, -1 when the command could not run
  std::string output;   // standard output, with standard error when asked for
};

// Runs `command` through /bin/sh; stderr joins stdout when `with_stderr`.
Ran run(const std::string& command, bool with_stderr = false);

// The path as one single-quoted shell word.
std::string quote(const std::filesystem::path& path);

// Runs a fixture-making command and fails the calling test, showing what the
// command printed, when it does not succeed.
void must(const std::string& command);

// Whether a program is on PATH, so a test can skip cleanly without its oracle.
bool have(std::string_view program);
// Whether every one of `programs` is.
bool have_all(std::initializer_list<std::string_view> programs);

using Scratch = runtime::testing::ScratchDir;

// `size` bytes of a fixed pseudo-random sequence started from `seed`: a file
// that holds no frames of any format, only what may look like one by chance.
std::string noise_bytes(std::size_t size, std::uint32_t seed);

// Points the user's cache folder at a folder of the test for its lifetime.
class CacheHome {
 public:
  explicit CacheHome(const std::filesystem::path& dir) : env_("XDG_CACHE_HOME", dir.string()) {}

 private:
  runtime::testing::EnvScope env_;
};

}  // namespace velmorin_audio::oracle
