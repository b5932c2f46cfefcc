// Helpers of the playback, output and transcoding tests: a scratch folder per
// test, fixtures made with sox, ALSA configurations through $HOME/.asoundrc,
// and reading WAV files back with python as an independent reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/tests/support/scratch.hpp"

namespace playback_test {

using ScratchDir = runtime::testing::ScratchDir;

// Runs a shell command line of the test's own making through oracle::run
// (what it writes to standard error shows; the line may end in a here-document);
// fails the test when it exits with another status than 0. Returns its
// standard output.
std::string run(const std::string& command);

// Points ALSA at `home`/.asoundrc holding `config` for the rest of the test
// (and restores $HOME when dropped).
class AlsaHome {
 public:
  AlsaHome(const std::filesystem::path& home, const std::string& config);
  ~AlsaHome();

 private:
  runtime::testing::EnvScope home_;
};

// A PulseAudio server of the test's own with one null sink: a device that
// takes samples at the pace of real time, reached through ALSA's pulse plugin
// (`alsa_config`). Stopped when dropped.
class PulseNullSink {
 public:
  explicit PulseNullSink(const std::filesystem::path& dir);
  ~PulseNullSink();
  PulseNullSink(const PulseNullSink&) = delete;
  PulseNullSink& operator=(const PulseNullSink&) = delete;
  bool running() const { return ready_; }
  std::string alsa_config() const;

 private:
  std::filesystem::path socket_;
  int pid_ = -1;
  bool ready_ = false;
};

// Interleaved float samples of a file as ffmpeg decodes it without gapless
// trimming: the independent view of what a recording holds.
std::vector<float> decode_with_ffmpeg(const std::filesystem::path& file);

// Raw little-endian floats of a file.
std::vector<float> read_f32(const std::filesystem::path& file);

}  // namespace playback_test
