/*
 * Checks the PCM sources against ffmpeg's decode of files that sox, lame and ffmpeg make on the
 * spot. A decoding test takes ffmpeg's untrimmed samples as the reference, reads the source to its
 * end and compares, then seeks on the same source and compares what follows. Seeks count frames
 * while the buffers hold interleaved samples, so a stereo target of frame n is found at index 2n
 * of the reference. The last tests need no tools and check silence, samples in memory, a window of
 * a file and error messages against fixed values.
 */
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/mp3index.hpp"
#include "audio/source.hpp"
#include "audio/tests/support/oracle.hpp"
#include "runtime/fs.hpp"

namespace {

using velmorin_audio::mp3index::Mp3Index;
using namespace velmorin_audio::source;
namespace oracle = velmorin_audio::oracle;

// A sample decoded after a seek against the same sample of a whole decode:
// AAC's overlapping frames leave the two apart by their rounding.
constexpr double kAfterSeekTolerance = 1e-4;

bool have_tools() { return oracle::have_all({"ffmpeg", "sox", "lame"}); }

using velmorin_audio::oracle::must;

// What ffmpeg decodes of a file without trimming anything, as interleaved f32.
std::vector<float> ffmpeg_f32(const oracle::Scratch& dir, const std::filesystem::path& in, const std::string& extra = "") {
  // Each call writes the same scratch file, which -y lets ffmpeg replace. The samples are in
  // memory before the function returns, so a later case cannot disturb them.
  const auto out = dir / "oracle.f32";
  // The extra options stand before -i because ffmpeg applies them to the input that follows. The
  // skip_manual flag keeps the encoder delay and padding that ffmpeg would otherwise cut from the
  // decode.
  auto r = oracle::run("ffmpeg -v error -y -flags2 +skip_manual " + extra + " -i " + oracle::quote(in) +
                       " -f f32le " + oracle::quote(out) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  auto bytes = runtime::fs::read_file(out);
  EXPECT_TRUE(bytes.has_value());
  // A file that could not be read gives an empty vector next to the recorded failure, and bytes
  // short of a whole float at the end are dropped.
  std::vector<float> v(bytes ? bytes->size() / 4 : 0);
  if (!v.empty()) std::memcpy(v.data(), bytes->data(), v.size() * 4);
  return v;
}

// Relies on read() appending to the vector, so its size is the running total. The limit counts
// samples, not frames, and is checked only between reads, so the result may run past it by part of
// a block. An error is recorded as a failure and ends the loop like the end of the stream.
std::vector<float> read_all(PcmSource& src, std::size_t limit = SIZE_MAX) {
  std::vector<float> out;
  while (out.size() < limit) {
    auto more = src.read(out);
    EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().full());
    if (!more || !*more) break;
  }
  return out;
}

// First mismatching sample index of `got` against `want` starting at `from`, or -1.
long first_mismatch(const std::vector<float>& want, std::size_t from, const std::vector<float>& got) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (from + i >= want.size()) return static_cast<long>(i);
    // Comparing bytes is stricter than ==, since 0.0 and -0.0 count as different.
    if (std::memcmp(&want[from + i], &got[i], 4) != 0) return static_cast<long>(i);
  }
  return -1;
}

TEST(Mp3Source, DecodesAndSeeksSampleIdenticalToFfmpegWithoutTrimming) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox or lame missing";
  oracle::Scratch dir;
  const auto wav = dir / "in.wav", mp3 = dir / "in.mp3";
  // Music-like content with a varying bit rate so frames borrow from the reservoir.
  must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) +
       " synth 4 pinknoise synth 4 sine amod 3 tremolo 2 60 gain -6");
  must("lame --silent -V2 " + oracle::quote(wav) + " " + oracle::quote(mp3));
  auto index = Mp3Index::build(mp3);
  ASSERT_TRUE(index) << index.error().full();
  auto shared = std::make_shared<const Mp3Index>(*index);
  const std::vector<float> want = ffmpeg_f32(dir, mp3);
  // An MP3 frame at 44100 Hz holds 1152 samples per channel, here for two channels. This ties the
  // index to ffmpeg's frame count, and the seek targets below are computed from it.
  ASSERT_EQ(want.size(), index->offsets.size() * 1152 * 2);

  auto src = open_source(mp3, shared);
  ASSERT_TRUE(src) << src.error().full();
  EXPECT_EQ((*src)->channels(), 2u);
  EXPECT_EQ((*src)->sample_rate(), 44100u);
  const std::vector<float> all = read_all(**src);
  EXPECT_EQ(all.size(), want.size());
  EXPECT_EQ(first_mismatch(want, 0, all), -1);

  const std::uint64_t last = (index->offsets.size() - 1) * 1152;
  // The targets cover the start, two frame borders (1152 and 10 * 1152), the middle of a frame
  // (123457 = 107 * 1152 + 193), the last MP3 frame and the very last sample frame. After that
  // last one only two floats remain, so the check below asks for some samples and not for a full
  // 8192.
  for (std::uint64_t frame : {std::uint64_t{0}, std::uint64_t{1152}, std::uint64_t{11520}, std::uint64_t{123457}, last,
                              last + 1151}) {
    ASSERT_TRUE((*src)->seek(frame));
    const std::vector<float> got = read_all(**src, 8192);
    ASSERT_FALSE(got.empty()) << frame;
    EXPECT_EQ(first_mismatch(want, frame * 2, got), -1) << "after a seek to " << frame;
  }
  // At or past the end of the indexed frames nothing comes any more.
  ASSERT_TRUE((*src)->seek(index->offsets.size() * 1152));
  std::vector<float> none;
  // An error turns into true through value_or and fails the check, so only a proper end of stream
  // passes. The second read makes sure that the end stays the end.
  EXPECT_EQ((*src)->read(none).value_or(true), false);
  EXPECT_EQ((*src)->read(none).value_or(true), false);
}

TEST(GenericSource, WavDecodesLikeFfmpegAndSeeksToTheFrame) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox or lame missing";
  oracle::Scratch dir;
  // Plain PCM can be entered at any frame, while the two ADPCM codecs pack samples in blocks that
  // decode only from their start, so a target inside a block needs the samples before it decoded
  // and dropped.
  struct Case {
    const char* name;
    const char* sox_args;
  } cases[] = {
      {"pcm16.wav", "-b 16"},
      {"pcm24.wav", "-b 24"},
      {"float.wav", "-e floating-point -b 32"},
      {"ima.wav", "-e ima-adpcm"},
      {"ms.wav", "-e ms-adpcm"},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    must(std::string("sox -n -r 22050 -c 2 ") + c.sox_args + " " + oracle::quote(path) +
         " synth 3 sine 300-3000 sine 440");
    const std::vector<float> want = ffmpeg_f32(dir, path);
    auto src = open_source(path, nullptr);
    ASSERT_TRUE(src) << c.name << ": " << src.error().full();
    EXPECT_EQ((*src)->channels(), 2u);
    EXPECT_EQ((*src)->sample_rate(), 22050u);
    const std::vector<float> all = read_all(**src);
    EXPECT_EQ(all.size(), want.size()) << c.name;
    EXPECT_EQ(first_mismatch(want, 0, all), -1) << c.name;
    // All targets lie inside the 3 * 22050 = 66150 frames. The final 0 makes the source go
    // backwards after it has read far into the file.
    for (std::uint64_t frame : {std::uint64_t{1000}, std::uint64_t{5000}, std::uint64_t{33333}, std::uint64_t{0}}) {
      ASSERT_TRUE((*src)->seek(frame)) << c.name;
      const std::vector<float> got = read_all(**src, 4096);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(first_mismatch(want, frame * 2, got), -1) << c.name << " after a seek to " << frame;
    }
  }
}

TEST(GenericSource, AacInMp4DecodesUntrimmedAndSeeks) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox or lame missing";
  oracle::Scratch dir;
  const auto m4a = dir / "in.m4a";
  must("ffmpeg -v error -y -f lavfi -i sine=frequency=500:duration=3:sample_rate=48000 -c:a aac -b:a 128k " +
       oracle::quote(m4a));
  // The edit list of an MP4 file can also cut the encoder's leading samples, separately from what
  // skip_manual governs, so the reference must ignore it to stay untrimmed.
  const std::vector<float> want = ffmpeg_f32(dir, m4a, "-ignore_editlist 1");
  auto src = open_source(m4a, nullptr);
  ASSERT_TRUE(src) << src.error().full();
  EXPECT_EQ((*src)->channels(), 1u);
  EXPECT_EQ((*src)->sample_rate(), 48000u);
  const std::vector<float> all = read_all(**src);
  EXPECT_EQ(all.size(), want.size());
  EXPECT_EQ(first_mismatch(want, 0, all), -1);
  // AAC frames overlap, so a seek lands exactly only after the back-off decoded
  // enough before the target; the samples then agree with a full decode closely.
  ASSERT_TRUE((*src)->seek(100000));
  const std::vector<float> got = read_all(**src, 4096);
  ASSERT_GE(got.size(), 1024u);
  // The file is mono, so the frame number is the sample index without a factor. The target lies
  // inside an AAC frame (100000 = 97 * 1024 + 672), and the 1024 samples compared reach into the
  // next one.
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_NEAR(got[i], want[100000 + i], kAfterSeekTolerance) << i;
}

// One file of the seek sweep. The command names its input and output as IN and OUT, and a
// tolerance of 0 asks for equal samples after a seek.
struct SeekCase {
  const char* name;
  std::string make;       // the command that makes the file from the sweep
  const char* flags;      // ffmpeg's input options for its untrimmed decode
  float tolerance;        // after a seek, against that decode
};

// Each file decodes like ffmpeg's untrimmed decode, and after a seek the
// samples are that decode's from the frame on.
void expect_seeks_land_on_the_frame(std::span<const SeekCase> cases) {
  oracle::Scratch dir;
  const auto wav = dir / "sweep.wav";
  // The rising tone makes a shifted position show up as a large difference, which a steady tone
  // could hide when the shift is near a whole period. Six seconds give 288000 frames.
  must("sox -n -r 48000 -c 2 -b 16 " + oracle::quote(wav) + " synth 6 sine 300-3000 sine 440 gain -3");
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    std::string make = c.make;
    // Each placeholder must be in the command, because replace() throws when find() returns npos.
    // Only the first match is replaced, and OUT is searched for after the input path went in, so
    // that path must not contain OUT itself.
    make.replace(make.find("IN"), 2, oracle::quote(wav));
    make.replace(make.find("OUT"), 3, oracle::quote(path));
    must(make);
    const std::vector<float> want = ffmpeg_f32(dir, path, c.flags);
    auto src = open_source(path, nullptr);
    ASSERT_TRUE(src) << c.name << ": " << src.error().full();
    const std::vector<float> all = read_all(**src);
    EXPECT_EQ(all.size(), want.size()) << c.name;
    EXPECT_EQ(first_mismatch(want, 0, all), -1) << c.name;
    // The targets go forward, back to 0 and forward again on one source. The furthest, 240001,
    // leaves 47999 frames, so the 8192 frames demanded below are there for each of them.
    for (std::uint64_t frame : {std::uint64_t{1000}, std::uint64_t{48000 + 123}, std::uint64_t{3 * 48000 + 777},
                                std::uint64_t{4 * 48000 + 160}, std::uint64_t{5 * 48000 + 1}, std::uint64_t{0},
                                std::uint64_t{9000}}) {
      ASSERT_TRUE((*src)->seek(frame)) << c.name;
      const std::vector<float> got = read_all(**src, 8192 * 2);
      ASSERT_GE(got.size(), 8192u * 2) << c.name;
      float worst = 0.0f;
      // Keeps the largest difference over the whole window, so a failure reports how far off the
      // seek was. The second bound keeps the index inside the reference.
      for (std::size_t i = 0; i < got.size() && frame * 2 + i < want.size(); ++i)
        worst = std::max(worst, std::fabs(got[i] - want[frame * 2 + i]));
      EXPECT_LE(worst, c.tolerance) << c.name << " after a seek to " << frame;
    }
  }
}

// Every container and codec the decoding library reads seeks to the frame.
// Lossy decoders start from a fresh state a little before the target, so
// their first samples may differ slightly; a frame off would differ by far
// more on this sweep.
TEST(GenericSource, SeeksLandOnTheFrameInEveryContainer) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox or lame missing";
  // The .bin names give no hint of MP3, so those files must be recognised by their content. They
  // are opened without an Mp3Index, unlike in the first test.
  const SeekCase cases[] = {
      {"pcm.wav", "cp IN OUT", "", 0.0f},
      {"adpcm.wav", "sox IN -e ima-adpcm OUT", "", 0.0f},
      {"sweep.flac", "ffmpeg -v error -i IN -c:a flac OUT", "", 0.0f},
      {"vorbis.ogg", "ffmpeg -v error -i IN -c:a libvorbis OUT", "", 2e-3f},
      {"opus.opus", "ffmpeg -v error -i IN -c:a libopus OUT", "", 2e-3f},
      {"opus.webm", "ffmpeg -v error -i IN -c:a libopus OUT", "", 2e-3f},
      {"mp3.mka", "ffmpeg -v error -i IN -c:a libmp3lame OUT", "", 2e-3f},
      {"mp3.bin", "lame --quiet IN OUT", "", 2e-3f},
      {"vbr.mp3.bin", "lame --quiet -V2 IN OUT", "", 2e-3f},
      {"aac.m4a", "ffmpeg -v error -i IN -c:a aac OUT", "-ignore_editlist 1", 2e-3f},
  };
  expect_seeks_land_on_the_frame(cases);
}

// A recording is opened by what it holds, whatever its name says, so every
// container the decoding library reads reaches the sources with every codec
// it carries. Decoders without state beyond a frame's overlap (Vorbis, the
// lossless ones) give exactly the samples of the decode from the start.
TEST(GenericSource, SeeksLandOnTheFrameWhereTimestampsAreCoarseOrFramesDiffer) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox or lame missing";
  // At 44100 Hz a millisecond is 44.1 frames, so a rounded stamp does not even name a whole frame,
  // while at 48000 Hz it is 48. The two files whose names disagree with their -f format follow the
  // format: Matroska data named .mp4 needs no edit list option.
  const SeekCase cases[] = {
      // Matroska and WebM stamp packets in milliseconds, longer than a frame,
      // and Vorbis frames differ in length; MP4 and MOV stamp them exactly.
      {"vorbis.mka", "ffmpeg -v error -i IN -c:a libvorbis OUT", "", 0.0f},
      {"vorbis44.mka", "ffmpeg -v error -i IN -ar 44100 -c:a libvorbis OUT", "", 0.0f},
      {"vorbis.webm", "ffmpeg -v error -i IN -c:a libvorbis OUT", "", 0.0f},
      {"vorbis.mp4", "ffmpeg -v error -i IN -c:a libvorbis -strict -2 OUT", "-ignore_editlist 1", 0.0f},
      {"vorbis.mov", "ffmpeg -v error -i IN -c:a libvorbis -strict -2 OUT", "-ignore_editlist 1", 0.0f},
      {"matroska-vorbis.mp4", "ffmpeg -v error -i IN -c:a libvorbis -f matroska OUT", "", 0.0f},
      {"ogg-vorbis.mov", "ffmpeg -v error -i IN -c:a libvorbis -f ogg OUT", "", 0.0f},
      {"opus.mp4", "ffmpeg -v error -i IN -c:a libopus OUT", "-ignore_editlist 1", 2e-3f},
      {"opus.mka", "ffmpeg -v error -i IN -c:a libopus OUT", "", 2e-3f},
      {"flac.mp4", "ffmpeg -v error -i IN -c:a flac -strict -2 OUT", "-ignore_editlist 1", 0.0f},
      {"flac.mka", "ffmpeg -v error -i IN -c:a flac OUT", "", 0.0f},
      {"alac.mov", "ffmpeg -v error -i IN -c:a alac OUT", "-ignore_editlist 1", 0.0f},
      {"alac.mka", "ffmpeg -v error -i IN -c:a alac OUT", "", 0.0f},
      {"pcm.mov", "ffmpeg -v error -i IN -c:a pcm_s16le OUT", "-ignore_editlist 1", 0.0f},
      {"pcm.mka", "ffmpeg -v error -i IN -c:a pcm_s16le OUT", "", 0.0f},
      {"ac3.mp4", "ffmpeg -v error -i IN -c:a ac3 OUT", "-ignore_editlist 1", 2e-3f},
      {"ac3.mka", "ffmpeg -v error -i IN -c:a ac3 OUT", "", 2e-3f},
      {"aac.mka", "ffmpeg -v error -i IN -c:a aac OUT", "", 2e-3f},
      {"mp3.mp4", "ffmpeg -v error -i IN -c:a libmp3lame OUT", "-ignore_editlist 1", 2e-3f},
  };
  expect_seeks_land_on_the_frame(cases);
}

TEST(OpenSource, SilentVideoIsMono48kSilenceOfItsDuration) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox or lame missing";
  oracle::Scratch dir;
  const auto mp4 = dir / "pic.mp4";
  // Only a picture is generated, two seconds of it, so the file has no audio stream to take a rate
  // or a channel count from.
  must("ffmpeg -v error -y -f lavfi -i color=c=blue:s=64x64:r=25:d=2 -c:v mpeg4 " + oracle::quote(mp4));
  auto src = open_source(mp4, nullptr);
  ASSERT_TRUE(src) << src.error().full();
  EXPECT_EQ((*src)->channels(), 1u);
  EXPECT_EQ((*src)->sample_rate(), 48000u);
  std::uint64_t total = 0;
  std::vector<float> block;
  for (;;) {
    // read() appends, so emptying the block first makes its size that of a single read. The total
    // of 2 * 48000 = 96000 comes as 23 blocks of 4096 and a last one of 1792.
    block.clear();
    auto more = (*src)->read(block);
    ASSERT_TRUE(more);
    if (!*more) break;
    ASSERT_LE(block.size(), 4096u);
    for (float v : block) ASSERT_EQ(v, 0.0f);
    total += block.size();
  }
  EXPECT_EQ(total, 96000u);
}

TEST(OpenSource, ErrorsNameTheirCause) {
  oracle::Scratch dir;
  const auto junk = dir / "junk.mp3";
  std::string bytes(20000, '\0');
  // A fixed seed makes the same junk on every run. The top byte of the state is used because the
  // low bits of such a generator repeat after short periods.
  std::uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  ASSERT_TRUE(runtime::fs::write_file(junk, bytes));
  auto r = open_source(junk, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported or corrupt audio file");

  auto missing = open_source(dir / "gone.wav", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "opening " + (dir / "gone.wav").string());
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST(Silence, ReadsZerosInBlocksAndClampsSeeks) {
  // The 5000 frames come as 4096 and then 904, added to the same vector. The seek to 99999 stops
  // at the end, so nothing follows, and the one to 4999 leaves a single frame, which brings the
  // vector to 5001.
  Silence s(5000);
  std::vector<float> out;
  ASSERT_TRUE(s.read(out).value());
  EXPECT_EQ(out.size(), 4096u);
  ASSERT_TRUE(s.read(out).value());
  EXPECT_EQ(out.size(), 5000u);
  EXPECT_FALSE(s.read(out).value());
  ASSERT_TRUE(s.seek(99999));
  EXPECT_FALSE(s.read(out).value());
  ASSERT_TRUE(s.seek(4999));
  EXPECT_TRUE(s.read(out).value());
  EXPECT_EQ(out.size(), 5001u);
  // 2.5 seconds at 48000 Hz are 120000 frames. Negative durations give 0 and huge ones the largest
  // count, since converting a double outside the range of the integer type is undefined.
  EXPECT_EQ(silence_frames(2.5), 120000u);
  EXPECT_EQ(silence_frames(-1.0), 0u);
  EXPECT_EQ(silence_frames(1e300), UINT64_MAX);
}

TEST(MemPcm, PlaysSilenceBeforeItsStartThenItsSamples) {
  auto samples = std::make_shared<const std::vector<float>>(std::vector<float>{1, 2, 3, 4, 5, 6});
  // Six floats in two channels are three frames, placed from frame 100 on. The lead-in is
  // therefore 100 * 2 = 200 zeros, and the read that returns it stops at the border instead of
  // running on into the samples.
  MemPcm m(samples, 2, 100, 8000);
  ASSERT_TRUE(m.seek(0));
  std::vector<float> out;
  ASSERT_TRUE(m.read(out).value());
  EXPECT_EQ(out, std::vector<float>(200, 0.0f));
  out.clear();
  ASSERT_TRUE(m.read(out).value());
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(m.read(out).value());
  // Frame 101 is the second stored frame, so the first two floats are skipped.
  ASSERT_TRUE(m.seek(101));
  out.clear();
  ASSERT_TRUE(m.read(out).value());
  EXPECT_EQ(out, (std::vector<float>{3, 4, 5, 6}));
}

TEST(FileSlice, IsAWindowOfItsFile) {
  oracle::Scratch dir;
  ASSERT_TRUE(runtime::fs::write_file(dir / "f", "0123456789"));
  auto f = velmorin_audio::file::File::open(dir / "f");
  ASSERT_TRUE(f);
  // The window covers bytes 2 to 6 of the file. Reads stop at its end although the buffer is
  // larger and the file goes on.
  FileSlice s(std::move(*f), 2, 5);
  std::uint8_t buf[16];
  EXPECT_EQ(s.read(buf).value(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "23456");
  EXPECT_EQ(s.read(buf).value(), 0u);
  // Positions count from the start of the window: 5 - 2 = 3, which is byte 5 of the file.
  EXPECT_EQ(s.seek(-2, SEEK_END).value(), 3u);
  EXPECT_EQ(s.read(buf).value(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "56");
  auto neg = s.seek(-1, SEEK_SET);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "seek before start");
  // A seek past the end succeeds and keeps its position, and the read after it reports the end
  // with 0 bytes.
  EXPECT_EQ(s.seek(50, SEEK_SET).value(), 50u);
  EXPECT_EQ(s.read(buf).value(), 0u);
}

}  // namespace
