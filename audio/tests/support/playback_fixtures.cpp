/*
 * Sets up what playback tests run against: an ALSA configuration in a home folder of their own, a
 * private PulseAudio server, and float samples decoded by ffmpeg. The server listens on a socket
 * in the test's folder, and the ALSA text that names this socket leads playback to it. Both
 * fixtures undo their work when destroyed, so they must outlive the playback that uses them.
 */
#include "playback_fixtures.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/tests/support/oracle.hpp"

namespace playback_test {

std::string run(const std::string& command) {
  const velmorin_audio::oracle::Ran ran = velmorin_audio::oracle::run(command);
  if (ran.status != 0) ADD_FAILURE() << "command failed (" << ran.status << "): " << command;
  return ran.output;
}

// HOME is changed by the member initialiser, before the body drops the cached configuration, so
// the next parse already finds the new folder.
AlsaHome::AlsaHome(const std::filesystem::path& home, const std::string& config) : home_("HOME", home.string()) {
  std::filesystem::create_directories(home);
  std::ofstream(home / ".asoundrc") << config << "\n";
  // alsa-lib keeps the configuration it parsed first; make it read ours.
  snd_config_update_free_global();
}

// The body runs before home_ puts HOME back. Dropping the cache here is enough, because alsa-lib
// parses again only when next asked.
AlsaHome::~AlsaHome() { snd_config_update_free_global(); }

PulseNullSink::PulseNullSink(const std::filesystem::path& dir) {
  const auto run_dir = dir / "run";
  const auto home = dir / "home";
  std::filesystem::create_directories(run_dir);
  std::filesystem::create_directories(home);
  socket_ = run_dir / "native";
  const std::string module = "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1";
  const std::string log = (dir / "pulse.log").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    std::freopen(log.c_str(), "w", stdout);
    // Opened for appending, so that it does not empty the log that stdout has just started.
    std::freopen(log.c_str(), "a", stderr);
    ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
             "--use-pid-file=no", "-L", "module-null-sink", "-L", module.c_str(), "--log-target=stderr",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  // The socket file appearing is the sign that the server is up, polled every 20 ms for up to 10
  // seconds. On a timeout pid_ stays set, so the destructor still stops the process.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(socket_)) {
      ready_ = true;
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has already been reaped, so its number may be given to another process and the
      // destructor must not signal it.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the PulseAudio server did not start; see " << log;
}

PulseNullSink::~PulseNullSink() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting after the signal reaps the child and makes sure that the server is gone before the
    // test's folder is used further.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string PulseNullSink::alsa_config() const {
  // Doubled braces are fmt's way to write single ones; only the {} after unix: takes the socket
  // path.
  return fmt::format("pcm.!default {{ type pulse server \"unix:{}\" }}", socket_.string());
}

std::vector<float> read_f32(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops a tail shorter than one float, and the copy below takes just the whole
  // ones.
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
