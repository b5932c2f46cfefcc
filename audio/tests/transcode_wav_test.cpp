/*
 * Checks the two ways of producing a WAV file on disk: decode_to_wav for a whole recording and
 * write_ranges_to_wav for chosen frame ranges joined together. Inputs are made with sox, ffmpeg or
 * lame in a scratch folder, and the results are read back by python for their structure and by
 * ffmpeg for their samples. Output is written under a temporary name and then renamed, so many
 * tests also look at what is left under that name after success or failure. Plain PCM ranges must
 * be copied byte for byte, while compressed sources must be decoded to 16 bits.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/mp3index.hpp"
#include "audio/scan.hpp"
#include "audio/tests/support/tolerances.hpp"
#include "audio/transcode.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/planted.hpp"
#include "support/playback_fixtures.hpp"

namespace {

using namespace velmorin_audio;
using namespace velmorin_audio::tolerances;
using playback_test::run;
using playback_test::ScratchDir;

// Asks the runtime for the temporary name instead of spelling it out, so the tests look at the
// same path that the error for a missing folder names.
std::filesystem::path part_of(const std::filesystem::path& output) { return runtime::fs::part_path(output, "wav.part"); }

// python's reading of a WAV: the chunk list and the format, as one line each.
std::string python_wav(const std::filesystem::path& path) {
  // The first line also tells whether the RIFF size equals the file length less 8. The quoted 'PY'
  // keeps the shell from expanding anything in the script. An extensible WAV gives no "wave" line,
  // so expected texts for such files end after the chunks.
  return run(fmt::format(R"(python3 - '{}' <<'PY'
import struct, sys, wave
data = open(sys.argv[1], 'rb').read()
print('riff', data[:4].decode(), struct.unpack('<I', data[4:8])[0] == len(data) - 8, data[8:12].decode())
pos = 12
while pos + 8 <= len(data):
    cid, size = data[pos:pos+4].decode('latin-1'), struct.unpack('<I', data[pos+4:pos+8])[0]
    print('chunk', cid, size)
    pos += 8 + size + (size & 1)
try:
    w = wave.open(sys.argv[1])
    print('wave', w.getnchannels(), w.getsampwidth() * 8, w.getframerate(), w.getnframes())
except wave.Error:
    pass  # python reads no extensible format
PY)",
                             path.string()));
}

// The "fmt " body and the data slices [a, b) of a WAV as python cuts them,
// compared with the copy: prints "same" when the copy holds exactly those.
std::string python_same_ranges(const std::filesystem::path& source, const std::filesystem::path& copy,
                               const std::vector<transcode::FrameRange>& ranges) {
  // The ranges become a flat list of numbers on the command line, which the script pairs up again
  // as starts and ends.
  std::string list;
  for (const auto& [a, b] : ranges) list += fmt::format("{} {} ", a, b);
  // Braces meant for python are doubled because the text passes through fmt::format. Frames are
  // turned into bytes with the block size from the source's own format chunk. The copy must hold
  // the format and data chunks and no others, so a carried-over extra chunk prints "differs".
  return run(fmt::format(R"(python3 - '{}' '{}' {} <<'PY'
import struct, sys
def chunks(path):
    data = open(path, 'rb').read()
    pos, out = 12, {{}}
    while pos + 8 <= len(data):
        cid, size = data[pos:pos+4], struct.unpack('<I', data[pos+4:pos+8])[0]
        out.setdefault(cid, data[pos+8:pos+8+size])
        pos += 8 + size + (size & 1)
    return out
src, dst = chunks(sys.argv[1]), chunks(sys.argv[2])
align = struct.unpack('<H', src[b'fmt '][12:14])[0]
nums = list(map(int, sys.argv[3:]))
want = b''.join(src[b'data'][a*align:b*align] for a, b in zip(nums[::2], nums[1::2]))
print('same' if dst[b'fmt '] == src[b'fmt '] and dst[b'data'] == want and set(dst) == {{b'fmt ', b'data'}} else 'differs')
PY)",
                             source.string(), copy.string(), list));
}

// Collects the reported fractions in order. The callback keeps a pointer to this object, which
// must therefore stay in place until the call it is passed to has finished.
struct Progress {
  std::vector<float> reports;
  transcode::Progress callback() {
    return [this](float f) { reports.push_back(f); };
  }
};

TEST(DecodeToWav, AnAacFileBecomes16BitAudioOfItsDecodedLength) {
  ScratchDir dir;
  const auto m4a = dir / "song.m4a";
  run(fmt::format("ffmpeg -v error -f lavfi -i 'sine=frequency=440:duration=2.5:sample_rate=44100' -ac 2 -c:a aac '{}'",
                  m4a.string()));
  const auto out = dir / "song.wav";
  Progress progress;
  auto done = transcode::decode_to_wav(m4a, out, progress.callback());
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_FALSE(std::filesystem::exists(part_of(dir / "song.wav")));

  // ffmpeg's own decoding without trimming is the length to match.
  const auto reference = playback_test::decode_with_ffmpeg(m4a);
  const std::uint64_t frames = reference.size() / 2;
  // Two spaces follow "chunk fmt" because the chunk's name itself ends in one. A stereo 16-bit
  // frame takes 4 bytes.
  EXPECT_EQ(python_wav(out), fmt::format("riff RIFF True WAVE\nchunk fmt  16\nchunk data {}\nwave 2 16 44100 {}\n",
                                         frames * 4, frames));
  ASSERT_FALSE(progress.reports.empty());
  // Reports may repeat a value but must not go back.
  EXPECT_TRUE(std::is_sorted(progress.reports.begin(), progress.reports.end()));
  EXPECT_FLOAT_EQ(progress.reports.back(), 1.0f);

  // Every sample is ffmpeg's, rounded to 16 bits.
  const auto ours = playback_test::decode_with_ffmpeg(out);
  ASSERT_EQ(ours.size(), reference.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // The reference is put on the 16-bit grid the same way: 1.0 scales to 32768 and is clamped to
    // 32767, the highest value there is.
    const float want = std::clamp(std::round(reference[i] * 32768.0f), -32768.0f, 32767.0f) / 32768.0f;
    ASSERT_NEAR(ours[i], want, kSixteenBitStep) << "sample " << i;
  }
}

TEST(DecodeToWav, FailuresKeepTheOutputUntouched) {
  ScratchDir dir;
  const auto wav = dir / "in.wav";
  run(fmt::format("sox -n -r 8000 -c 1 -b 16 '{}' synth 0.1 sine 300", wav.string()));

  // Opening the source fails here, and no temporary file may be left behind. The empty braces pass
  // no progress callback.
  auto missing = transcode::decode_to_wav(dir / "none.m4a", dir / "x.wav", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().full().starts_with("opening ")) << missing.error().full();
  EXPECT_FALSE(std::filesystem::exists(part_of(dir / "x.wav")));

  // The output is only ever touched by the rename: a folder in its place
  // makes the rename fail and the finished temporary file stays.
  std::filesystem::create_directories(dir / "cut.wav" / "inside");
  auto blocked = transcode::decode_to_wav(wav, dir / "cut.wav", {});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().full().starts_with(fmt::format("renaming to {}: ", (dir / "cut.wav").string())))
      << blocked.error().full();
  EXPECT_TRUE(std::filesystem::exists(part_of(dir / "cut.wav")));
  EXPECT_TRUE(std::filesystem::exists(dir / "cut.wav" / "inside"));

  // The missing folder isn't created. The error names the temporary file, since creating that
  // comes before the output is touched.
  auto no_folder = transcode::decode_to_wav(wav, dir / "nowhere" / "cut.wav", {});
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().full().starts_with(fmt::format("creating {}: ", part_of(dir / "nowhere" / "cut.wav").string())));
}

TEST(WriteRangesToWav, A24BitWavIsCopiedByteForByteWithItsFormatUnchanged) {
  ScratchDir dir;
  const auto wav = dir / "rec.wav";
  run(fmt::format("sox -n -r 48000 -c 2 -b 24 '{}' synth 3 sine 300-900 sine 500", wav.string()));
  // The three ranges are equally long, 20000 frames each, so progress comes in thirds. A 24-bit
  // stereo frame takes 6 bytes, which makes 60000 * 6 = 360000 bytes of data.
  const std::vector<transcode::FrameRange> ranges = {{1000, 21000}, {40000, 60000}, {100000, 120000}};
  // An empty scan is enough for a WAV source; the MP3 test below has to supply an index.
  scan::Scan scan;
  Progress progress;
  const auto out = dir / "cut.wav";
  auto done = transcode::write_ranges_to_wav(wav, scan, ranges, out, progress.callback());
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(python_same_ranges(wav, out, ranges), "same\n");
  // sox writes 24 bits in the extensible format: its 40-byte "fmt " stays.
  EXPECT_EQ(python_wav(out), "riff RIFF True WAVE\nchunk fmt  40\nchunk data 360000\n");
  ASSERT_EQ(progress.reports.size(), 3u);
  EXPECT_FLOAT_EQ(progress.reports[0], 1.0f / 3);
  EXPECT_FLOAT_EQ(progress.reports[1], 2.0f / 3);
  EXPECT_FLOAT_EQ(progress.reports[2], 1.0f);
  EXPECT_FALSE(std::filesystem::exists(part_of(dir / "cut.wav")));
}

TEST(WriteRangesToWav, AnOddLengthCopyIsPaddedAndCounted) {
  ScratchDir dir;
  const auto wav = dir / "rec.wav";
  run(fmt::format("sox -n -r 8000 -c 1 -b 8 '{}' synth 1 sine 300", wav.string()));
  // Frames are one byte each here, so 10 + 5 frames make an odd 15 bytes.
  const std::vector<transcode::FrameRange> ranges = {{10, 20}, {100, 105}};
  const auto out = dir / "cut.wav";
  ASSERT_TRUE(transcode::write_ranges_to_wav(wav, scan::Scan{}, ranges, out, {}));
  EXPECT_EQ(python_same_ranges(wav, out, ranges), "same\n");
  // 44 bytes of header, 15 of data and one of padding. The data size stays 15, while the RIFF size
  // has to count the padding as well.
  EXPECT_EQ(std::filesystem::file_size(out), 44u + 15 + 1);
  EXPECT_EQ(python_wav(out), "riff RIFF True WAVE\nchunk fmt  16\nchunk data 15\nwave 1 8 8000 15\n");
}

TEST(WriteRangesToWav, AnMp3IsDecodedTo16BitOfExactlyTheSummedLength) {
  ScratchDir dir;
  const auto mp3 = dir / "rec.mp3";
  run(fmt::format("sox -n -r 44100 -c 2 -b 16 -t wav - synth 4 sine 300 sine 450 vol 0.5 | lame --quiet -V2 - '{}'",
                  mp3.string()));
  auto index = mp3index::Mp3Index::build(mp3);
  ASSERT_TRUE(index) << index.error().full();
  scan::Scan scan;
  // The scan shares a constant index, so the freshly built one is moved into it; its result was
  // checked above, before being taken out.
  scan.mp3 = std::make_shared<const mp3index::Mp3Index>(std::move(*index));
  // The odd last end makes a sum of 90101 frames, which a writer working in whole MP3 frames of
  // 1152 samples would miss.
  const std::vector<transcode::FrameRange> ranges = {{0, 1000}, {5000, 44100}, {100000, 150001}};
  const auto out = dir / "cut.wav";
  Progress progress;
  auto done = transcode::write_ranges_to_wav(mp3, scan, ranges, out, progress.callback());
  ASSERT_TRUE(done) << done.error().full();
  const std::uint64_t frames = 1000 + 39100 + 50001;
  EXPECT_EQ(python_wav(out), fmt::format("riff RIFF True WAVE\nchunk fmt  16\nchunk data {}\nwave 2 16 44100 {}\n",
                                         frames * 4, frames));
  ASSERT_FALSE(progress.reports.empty());
  EXPECT_FLOAT_EQ(progress.reports.back(), 1.0f);

  // The samples are ffmpeg's untrimmed decoding of those ranges.
  const auto reference = playback_test::decode_with_ffmpeg(mp3);
  const auto ours = playback_test::decode_with_ffmpeg(out);
  std::vector<float> want;
  // The reference is interleaved stereo, so frame a starts at value 2 * a.
  for (const auto& [a, b] : ranges) want.insert(want.end(), reference.begin() + 2 * a, reference.begin() + 2 * b);
  ASSERT_EQ(ours.size(), want.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_NEAR(ours[i], want[i], kSixteenBitStep) << "sample " << i;
  }
}

// An ADPCM WAV stores blocks, not frames: its ranges must be decoded, never
// copied as if each frame had its own bytes.
TEST(WriteRangesToWav, ACompressedWavIsDecodedNotCopied) {
  ScratchDir dir;
  const auto wav = dir / "adpcm.wav";
  run(fmt::format("sox -n -r 22050 -c 1 -e ima-adpcm '{}' synth 2 sine 440", wav.string()));
  // 4900 and 10000 frames join to 14900, or 29800 bytes at 16 bits mono.
  const std::vector<transcode::FrameRange> ranges = {{100, 5000}, {20000, 30000}};
  const auto out = dir / "cut.wav";
  ASSERT_TRUE(transcode::write_ranges_to_wav(wav, scan::Scan{}, ranges, out, {}));
  EXPECT_EQ(python_wav(out), "riff RIFF True WAVE\nchunk fmt  16\nchunk data 29800\nwave 1 16 22050 14900\n");
  const auto reference = playback_test::decode_with_ffmpeg(wav);
  const auto ours = playback_test::decode_with_ffmpeg(out);
  ASSERT_EQ(ours.size(), 14900u);
  for (std::size_t i = 0; i < 4900; ++i) ASSERT_NEAR(ours[i], reference[100 + i], kSixteenBitStep) << i;
  // Output index 4900 is the seam: the value there must be frame 20000 of the source, so a frame
  // lost or doubled in the first range shows up here.
  for (std::size_t i = 0; i < 10000; ++i) ASSERT_NEAR(ours[4900 + i], reference[20000 + i], kSixteenBitStep) << i;
}

TEST(WriteRangesToWav, RefusesWhatItCannotWriteAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  const auto wav = dir / "rec.wav";
  run(fmt::format("sox -n -r 8000 -c 1 -b 16 '{}' synth 1 sine 300", wav.string()));
  const auto out = dir / "cut.wav";
  struct Case {
    const char* name;
    std::vector<transcode::FrameRange> ranges;
    std::string error;
  };
  // One second at 8000 Hz gives 8000 frames. In the last case the first range is valid and the
  // second is not, and the whole request must be refused without leaving a partial file.
  const std::vector<Case> cases = {
      {"no ranges", {}, "nothing to keep"},
      {"empty ranges", {{10, 10}, {50, 50}}, "nothing to keep"},
      {"past the data", {{100, 200}, {7000, 9000}}, "the range 7000..9000 reaches past the recording's 8000 frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = transcode::write_ranges_to_wav(wav, scan::Scan{}, c.ranges, out, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().full(), c.error);
    EXPECT_FALSE(std::filesystem::exists(part_of(dir / "cut.wav")));
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // This source doesn't exist, which is a different failure from the cases above but must clean up
  // in the same way.
  auto unreadable = transcode::write_ranges_to_wav(dir / "gone.mp3", scan::Scan{}, {{{0, 10}}}, out, {});
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(std::filesystem::exists(part_of(dir / "cut.wav")));
}

// Apply cuts removes what a killed run of it left beside its copy, and only
// that; a stranger's entry at its temporary name is left as it was.
TEST(WriteRangesToWav, RemovesWhatAKilledRunLeftAndNothingElse) {
  ScratchDir dir;
  const auto wav = dir / "rec.wav";
  run(fmt::format("sox -n -r 8000 -c 1 -b 16 '{}' synth 1 sine 300", wav.string()));
  const auto out = dir / "rec (cleaned).wav";
  // Whether a leftover may go depends on the process number in its name, so the names below need
  // one that belongs to no running process.
  const pid_t dead = runtime::testing::dead_pid();
  // Two forms of temporary name count as leftovers, one ending in .wav.part and a hidden one
  // ending in .tmp.
  const std::vector<std::string> stale = {fmt::format("rec (cleaned).{}.wav.part", dead),
                                          fmt::format(".rec (cleaned).wav.{}.3.tmp", dead)};
  // Each of these misses one condition: the first has no process number, the second carries that
  // of this test's parent, which is still running, and the third lacks the "wav" before ".part".
  const std::vector<std::string> kept = {"rec (cleaned).wav.part", fmt::format("rec (cleaned).{}.wav.part", ::getppid()),
                                         fmt::format("rec (cleaned).{}.part", dead)};
  for (const auto& name : stale) dir.write(name, "half");
  for (const auto& name : kept) dir.write(name, "keep");
  // Occupies the temporary name that belongs to this process and this output. The write below must
  // succeed all the same, and damage must then report nothing.
  const runtime::testing::Planted planted(dir, {part_of(out)}, {});
  auto done = transcode::write_ranges_to_wav(wav, scan::Scan{}, {{{0, 4000}}}, out, {});
  ASSERT_TRUE(done) << done.error().full();
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_EQ(planted.damage(), "");
  EXPECT_TRUE(runtime::testing::is_plain_file(out));
  // 4000 mono frames of 2 bytes are 8000 bytes, so the result is complete in spite of the occupied
  // name.
  EXPECT_EQ(python_wav(out), "riff RIFF True WAVE\nchunk fmt  16\nchunk data 8000\nwave 1 16 8000 4000\n");
}

}  // namespace
