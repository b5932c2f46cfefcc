/*
 * Checks what is read from mp4 files: the audio delay, taken from a sound track's edit list, and
 * the length of a video that has no sound track. Two tests have ffmpeg make real files and compare
 * the answers with a small Python box walker or with ffprobe; they are skipped where a tool is
 * missing. The other two build boxes byte by byte, nested from the inside out, so that sizes and
 * counts can also be made to disagree with the bytes that follow.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/mp4.hpp"
#include "audio/tests/support/oracle.hpp"
#include "runtime/fs.hpp"

namespace {

namespace mp4 = velmorin_audio::mp4;
namespace oracle = velmorin_audio::oracle;

// Far less than one tick of the time scales used here: a sample at 48000 Hz lasts about 2e-5 s, so
// a delay that is one tick off fails.
constexpr double kSecondsTolerance = 1e-9;
// Seconds between our length of a video and ffprobe's, which works it out
// its own way and prints it rounded.
constexpr double kProbedLengthTolerance = 1e-3;

using velmorin_audio::oracle::must;

// Big-endian, as box fields are stored: 0x00010000 becomes the bytes 00 01 00 00.
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string be64(std::uint64_t v) { return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v)); }

// The size counts its own 8 header bytes, so an empty payload gives 8. `type` must be four
// characters: nothing here checks it, and another length would shift the payload against the size.
std::string box(const std::string& type, const std::string& payload) {
  return be32(std::uint32_t(8 + payload.size())) + type + payload;
}

// The handler code belongs at payload offset 8, the same place the Python walker reads it from.
std::string hdlr(const std::string& handler) { return box("hdlr", std::string(8, '\0') + handler + std::string(12, '\0')); }

// Version 0 layout, chosen by the leading zero byte: the time scale lies at payload offset 12 and
// the duration at 16. The length in seconds is duration / timescale, so (600, 36000) means 60 s.
std::string mvhd(std::uint32_t timescale, std::uint32_t duration) {
  return box("mvhd", std::string(12, '\0') + be32(timescale) + be32(duration) + std::string(80, '\0'));
}

// Also version 0, with the time scale at offset 12. The media times in a track's edit list count
// in this unit, not in that of `mvhd`.
std::string mdhd(std::uint32_t timescale) { return box("mdhd", std::string(12, '\0') + be32(timescale) + std::string(8, '\0')); }

// An edit list of version 0 with (duration, media time) entries.
std::string elst(const std::vector<std::pair<std::uint32_t, std::int32_t>>& entries, std::uint32_t count) {
  // `count` is written as given, not derived from `entries`, so a caller can claim more entries
  // than the payload holds. Each entry takes 12 bytes: duration, media time and a rate of 1.0 in
  // 16.16 fixed point. A media time of -1 is stored as FFFFFFFF and marks an empty edit.
  std::string p = std::string(4, '\0') + be32(count);
  for (auto [d, t] : entries) p += be32(d) + be32(std::uint32_t(t)) + be32(0x00010000);
  return box("elst", p);
}

TEST(Mp4, AudioDelayOfAnFfmpegM4aMatchesAnIndependentBoxWalker) {
  if (!oracle::have("ffmpeg") || !oracle::have("python3")) GTEST_SKIP() << "ffmpeg or python3 missing";
  oracle::Scratch dir;
  const auto m4a = dir / "a.m4a";
  must("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 -c:a aac " + oracle::quote(m4a));
  // Finds a `soun` track and prints its first media time that is not negative, then its time
  // scale. A missing box raises an exception and so gives a non-zero exit status; an edit list
  // without such an entry prints nothing, which the sscanf count below catches.
  const std::string walker = R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
def boxes(b, start, end):
    i = start
    while i + 8 <= end:
        size, kind = struct.unpack('>I4s', b[i:i+8])
        hdr = 8
        if size == 1:
            size = struct.unpack('>Q', b[i+8:i+16])[0]; hdr = 16
        elif size == 0:
            size = end - i
        yield kind.decode('latin1'), i + hdr, i + size
        i += size
def find(kind, start, end):
    return next(((s, e) for k, s, e in boxes(data, start, end) if k == kind), None)
moov = find('moov', 0, len(data))
for k, s, e in boxes(data, *moov):
    if k != 'trak': continue
    mdia = find('mdia', s, e)
    h = find('hdlr', *mdia)
    if data[h[0]+8:h[0]+12] != b'soun': continue
    m = find('mdhd', *mdia)
    scale = struct.unpack('>I', data[m[0]+12:m[0]+16])[0] if data[m[0]] == 0 else struct.unpack('>I', data[m[0]+20:m[0]+24])[0]
    el = find('elst', *find('edts', s, e))
    v, n = data[el[0]], struct.unpack('>I', data[el[0]+4:el[0]+8])[0]
    for i in range(n):
        o = el[0] + 8 + i * (20 if v == 1 else 12)
        t = struct.unpack('>q', data[o+8:o+16])[0] if v == 1 else struct.unpack('>i', data[o+4:o+8])[0]
        if t >= 0:
            print(t, scale); sys.exit(0)
)PY";
  ASSERT_TRUE(runtime::fs::write_file(dir / "walk.py", walker));
  auto r = oracle::run("python3 " + oracle::quote(dir / "walk.py") + " " + oracle::quote(m4a));
  ASSERT_EQ(r.status, 0);
  long long t = 0, scale = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "%lld %lld", &t, &scale), 2) << r.output;
  ASSERT_GT(t, 0) << "ffmpeg's AAC edit list skips the encoder delay";
  auto got = mp4::audio_delay_secs(m4a);
  ASSERT_TRUE(got);
  EXPECT_NEAR(*got, double(t) / double(scale), kSecondsTolerance);
  // The file has a duration, but also a sound track, so it must not pass for a silent video.
  EXPECT_FALSE(mp4::silent_video_secs(m4a));
}

TEST(Mp4, VideoWithoutSoundGivesItsDurationAndWithSoundNothing) {
  if (!oracle::have("ffmpeg") || !oracle::have("ffprobe")) GTEST_SKIP() << "ffmpeg or ffprobe missing";
  oracle::Scratch dir;
  const auto pic = dir / "pic.mp4", both = dir / "both.mov";
  must("ffmpeg -v error -y -f lavfi -i color=c=red:s=32x32:r=25:d=3 -c:v mpeg4 " + oracle::quote(pic));
  must("ffmpeg -v error -y -f lavfi -i color=c=red:s=32x32:r=25:d=3 -f lavfi -i sine=duration=3 -c:v mpeg4 -c:a aac " +
       oracle::quote(both));
  // `csv=p=0` leaves the bare number, which std::stod can parse.
  auto r = oracle::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + oracle::quote(pic));
  ASSERT_EQ(r.status, 0);
  auto secs = mp4::silent_video_secs(pic);
  ASSERT_TRUE(secs);
  EXPECT_NEAR(*secs, std::stod(r.output), kProbedLengthTolerance);
  // The same three-second picture with a sound track beside it gives no length.
  EXPECT_FALSE(mp4::silent_video_secs(both));
  EXPECT_FALSE(mp4::audio_delay_secs(pic));
}

TEST(Mp4, HandCraftedBoxesFollowTheWalkingRules) {
  oracle::Scratch dir;
  // The first edit is empty (-1) and must be passed over; the second gives 1024 / 44100, about
  // 0.0232 s.
  const std::string sound_trak =
      box("trak", box("mdia", hdlr("soun") + mdhd(44100)) + box("edts", elst({{100, -1}, {5000, 1024}}, 2)));
  const std::string video_trak = box("trak", box("mdia", hdlr("vide") + mdhd(600)));
  const std::string text_trak = box("trak", box("mdia", hdlr("text") + mdhd(600)));
  // A 64-bit sized media box before `moov` is stepped over.
  const std::string big_mdat = be32(1) + "mdat" + be64(16 + 1000) + std::string(1000, 'x');
  // An empty optional means that the function must answer nothing. The expected numbers follow
  // from the boxes: 36000 / 600 = 60 s for the picture, 800 / 8000 = 0.1 s for the edit list with
  // the inflated count. In the case with two sound tracks the first has no edit list, so the delay
  // and its time scale both come from the second.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<double> silent, delay;
  } cases[] = {
      {"sound", big_mdat + box("moov", mvhd(600, 36000) + sound_trak), std::nullopt, 1024.0 / 44100.0},
      {"picture", big_mdat + box("moov", mvhd(600, 36000) + video_trak), 60.0, std::nullopt},
      {"text only", box("moov", mvhd(600, 36000) + text_trak), std::nullopt, std::nullopt},
      {"sound without edts then sound with",
       box("moov", box("trak", box("mdia", hdlr("soun") + mdhd(48000))) + sound_trak), std::nullopt, 1024.0 / 44100.0},
      {"zero mvhd timescale", box("moov", mvhd(0, 36000) + video_trak), std::nullopt, std::nullopt},
      {"size 0 box ends the search", be32(0) + "free" + std::string(50, 'y') + box("moov", mvhd(600, 600) + video_trak),
       std::nullopt, std::nullopt},
      // The stored sizes are outside input: a `moov` claiming 4 GiB in a small file
      // is refused before anything is allocated, and an edit list claiming a
      // billion entries visits only those its payload holds.
      {"moov larger than the file", be32(0xFFFFFF00) + "moov" + std::string(64, '\0'), std::nullopt, std::nullopt},
      {"64-bit moov larger than the file", be32(1) + "moov" + be64(1ull << 60) + std::string(64, '\0'), std::nullopt,
       std::nullopt},
      {"edit count beyond payload",
       box("moov", box("trak", box("mdia", hdlr("soun") + mdhd(8000)) + box("edts", elst({{1, -1}, {1, 800}}, 1000000000)))),
       std::nullopt, 0.1},
      {"not a box file", std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = dir / "f.mp4";
    ASSERT_TRUE(runtime::fs::write_file(path, c.bytes));
    // Exact comparison works because 36000 / 600 has no rounding error; the delays below are
    // fractions and need a tolerance.
    EXPECT_EQ(mp4::silent_video_secs(path), c.silent) << c.name;
    auto d = mp4::audio_delay_secs(path);
    // Must be an ASSERT: it ensures that `c.delay` holds a value wherever `d` does, before both
    // are dereferenced.
    ASSERT_EQ(d.has_value(), c.delay.has_value()) << c.name;
    if (d) {
      EXPECT_NEAR(*d, *c.delay, kSecondsTolerance) << c.name;
    }
  }
  EXPECT_FALSE(mp4::read_moov(dir / "missing.mp4"));
}

TEST(Mp4, ChildrenStopAtTheFirstBoxThatDoesNotFit) {
  // The third box claims 4 bytes, less than its own 8-byte header, so the walk cannot step past
  // it. `dddd` is well formed but lies behind it and must stay unseen.
  const std::string bytes = box("aaaa", "12") + box("bbbb", "") + be32(4) + "cccc" + box("dddd", "z");
  std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
  auto kids = mp4::children(v);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(std::string(kids[0].type.data(), 4), "aaaa");
  EXPECT_EQ(kids[0].payload.size(), 2u);
  EXPECT_FALSE(mp4::child(v, "dddd"));
  // An empty payload still counts as found, which keeps it distinct from a box that is absent.
  EXPECT_TRUE(mp4::child(v, "bbbb"));
}

}  // namespace
