/*
 * Makes sound and video recordings with sox and ffmpeg and sets or reads file times, reporting a
 * failed command or system call through the return value, which the caller has to check.
 */
#include "library_fixtures.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace velmorin::testing {

bool run(const std::string& command) {
  const auto out = jobs_test::shell(command);
  return out && out->status.success();
}

bool make_recording(const std::filesystem::path& path, double seconds) {
  std::filesystem::create_directories(path.parent_path());
  // The comparison is exact, so every other extension, ".MP4" included, goes to sox, which picks
  // the format from the file name.
  if (path.extension() == ".mp4") {
    return run(fmt::format(
        "ffmpeg -nostdin -y -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=440 -t {} "
        "-c:v mpeg4 -c:a aac -shortest {}",
        seconds, jobs_test::sh_quote(path)));
  }
  return run(fmt::format("sox -n -r 44100 -c 2 {} synth {} sine 440", jobs_test::sh_quote(path), seconds));
}

bool set_mtime(const std::filesystem::path& path, long long seconds) {
  // The first entry is the access time, left as it is by UTIME_OMIT; the second is the
  // modification time, on a whole second.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

long long mtime_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The seconds are widened before multiplying: 2 s and 5 ns give 2000000005.
  return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

std::string read_bytes(const std::filesystem::path& path) { return jobs_test::read_text(path); }

}  // namespace velmorin::testing
