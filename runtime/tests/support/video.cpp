/*
 * Has ffmpeg make a small MP4, reads it into memory and writes it out again with a hole at the end
 * of its media data box. The box's size field is raised by the hole's length, so a reader that
 * steps from box to box still lands on the movie header.
 */
#include "runtime/tests/support/video.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/bytes.hpp"
#include "runtime/process.hpp"

namespace runtime::testing {

namespace {

// pwrite may take fewer bytes than asked, so the loop moves data, length and offset on by what was
// written. A result of 0 counts as a failure, as repeating it might never end.
runtime::Result<void> write_at(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    auto n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return runtime::fail(fmt::format("Couldn't write the video: {}", std::strerror(errno)));
    data += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

runtime::Result<std::filesystem::path> sparse_video(const std::filesystem::path& dir, int seconds,
                                                    std::uint64_t size) {
  const auto plain = dir / "plain.mp4";
  auto made = runtime::process::Command("ffmpeg")
                  .args({"-v", "error", "-nostdin", "-f", "lavfi", "-i",
                         fmt::format("testsrc2=size=320x240:rate=25:duration={}", seconds), "-c:v", "libx264",
                         "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-an", "-y", plain.string()})
                  .output();
  if (!made) return runtime::fail(made.error());
  if (!made->status.success()) return runtime::fail("ffmpeg failed: " + made->err);
  std::ifstream in(plain, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(plain);

  // ffmpeg writes the media data first and the movie header after it; the
  // space goes between them, inside the media data box, so that the offsets
  // of the samples stay as they are.
  std::size_t at = 0, mdat = 0;
  bool found = false;
  // Each box starts with its size in 4 bytes and its type in the next 4, so at least 8 bytes must
  // remain.
  while (at + 8 <= bytes.size()) {
    auto box = runtime::bytes::be32(bytes.data() + at);
    // Sizes 0 and 1 have special meanings in MP4 (up to the end of the file, and a 64-bit size)
    // and stop the search here. A size under 8 could also keep the loop from moving on.
    if (box < 8 || at + box > bytes.size()) break;
    if (std::string(reinterpret_cast<const char*>(bytes.data() + at + 4), 4) == "mdat") {
      mdat = at;
      found = true;
      break;
    }
    at += box;
  }
  if (!found) return runtime::fail("ffmpeg's video has no media data box with a 32-bit size.");
  const std::size_t mdat_end = mdat + runtime::bytes::be32(bytes.data() + mdat);
  // The limit keeps the enlarged box within its 32-bit size field, as the box is never longer than
  // the whole file.
  if (size <= bytes.size() || size > 0xffffffffull) return runtime::fail("The video can't take that size.");
  const std::uint64_t space = size - bytes.size();
  // Example: a 1500-byte file with the box at 40, 1000 bytes long, is to become 10000. The space
  // is 8500, the box size becomes 9500, and the remaining 460 bytes go to 9540, ending at 10000.
  runtime::bytes::put_be32(bytes.data() + mdat, static_cast<std::uint32_t>(mdat_end - mdat + space));

  const auto path = dir / "clip.mp4";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return runtime::fail(fmt::format("Couldn't create {}: {}", path.string(), std::strerror(errno)));
  auto written = write_at(fd, bytes.data(), mdat_end, 0);
  // Nothing is written between the two parts: the gap reads as zeros and takes no disk space where
  // the file system supports holes.
  if (written) written = write_at(fd, bytes.data() + mdat_end, bytes.size() - mdat_end, mdat_end + space);
  ::close(fd);
  if (!written) return runtime::fail(written.error());
  return path;
}

}  // namespace runtime::testing
