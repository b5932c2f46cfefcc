#include "playback_fixtures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <alsa/asoundlib.h>
#include <fmt/format.h>

namespace playback_test {

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmorin-play-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed: " << command;
    return out;
  }
  std::array<char, 65536> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  if (status != 0) ADD_FAILURE() << "command failed (" << status << "): " << command;
  return out;
}

AlsaHome::AlsaHome(const std::filesystem::path& home, const std::string& config) {
  std::filesystem::create_directories(home);
  std::ofstream(home / ".asoundrc") << config << "\n";
  if (const char* h = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = h;
  }
  ::setenv("HOME", home.c_str(), 1);
  // alsa-lib keeps the configuration it parsed first; make it read ours.
  snd_config_update_free_global();
}

AlsaHome::~AlsaHome() {
  if (had_home_) {
    ::setenv("HOME", old_home_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  snd_config_update_free_global();
}

std::vector<float> read_f32(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::vector<float> decode_with_ffmpeg(const std::filesystem::path& file) {
  const auto raw = file.string() + ".ffmpeg.f32";
  run(fmt::format("ffmpeg -v error -y -flags2 +skip_manual -i '{}' -f f32le '{}'", file.string(), raw));
  auto samples = read_f32(raw);
  std::filesystem::remove(raw);
  return samples;
}

}  // namespace playback_test
