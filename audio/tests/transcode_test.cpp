/*
 * Encodes synthetic audio to WAV, FLAC and MP3 in memory and checks the bytes, either directly or
 * through outside tools such as ffmpeg, flac, metaflac, ffprobe and mpg123. Samples from tones go
 * through a VecSource into the encode helper, which collects the output of encode_track in a
 * MemorySink; a few tests call encode_wav16 or encode_mp3 themselves to leave that layer out.
 * Output meant for a tool is written to a Scratch folder first. Ranges are half-open and counted
 * in source frames, while sample vectors are interleaved, so an index into them is the frame times
 * the channel count.
 */
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "audio/tests/support/oracle.hpp"
#include "audio/tests/support/samples.hpp"
#include "audio/transcode.hpp"

namespace velmorin_audio::transcode {
namespace {

using testing::ffmpeg_s16;
using testing::must_run;
using testing::read_bytes;
using testing::VecSource;
using testing::write_bytes;
using velmorin_core::export_::Denoise;
using velmorin_core::export_::Profile;

// A few seconds of music-like material: two tones and a little noise.
std::vector<float> tones(std::size_t channels, std::uint32_t rate, std::uint64_t frames, float level = 0.3f) {
  // The fixed seed makes two calls with the same arguments return the same samples, which the
  // tests that compare two encodings rely on. The level scales the tones but not the noise, so the
  // peak stays within level + 0.01: at 0.7 nothing reaches full scale and clips.
  std::vector<float> x(frames * channels);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  for (std::uint64_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels; ++c)
      x[f * channels + c] = level * static_cast<float>(std::sin(2 * std::numbers::pi * (440.0 + 110.0 * double(c)) *
                                                               double(f) / rate)) +
                            noise(rng);
  return x;
}

export_::ExportJob job_titled(std::string title) {
  export_::ExportJob job;
  job.title = std::move(title);
  return job;
}

// Runs one range through encode_track and returns the collected bytes, or the encoder's error
// unchanged. The gain comes before the pcm flag here but after it in encode_track; a bool and a
// double convert into each other silently, so keep the two orders in mind when adding an argument.
runtime::Result<std::vector<std::uint8_t>> encode(const Profile& p, source::PcmSource& src, std::uint64_t start,
                                                  std::uint64_t end, double gain = 0.0, bool pcm = false,
                                                  std::uint32_t bits = 0, const export_::ExportJob& job = {}) {
  MemorySink sink;
  auto ok = encode_track(p, src, start, end, pcm, gain, bits, nullptr, Denoise::Off, job, sink);
  if (!ok) return std::unexpected(ok.error());
  return std::move(sink.bytes);
}

TEST(Wav16, HeaderOnlyForAnEmptyRange) {
  VecSource src(tones(2, 44100, 1000), 2, 44100);
  auto wav = encode(Profile::wav16(), src, 500, 500);
  ASSERT_TRUE(wav.has_value()) << wav.error().full();
  ASSERT_EQ(wav->size(), 44u);
  // The sizes are little-endian: 36 is the RIFF size with no data behind the header, 0xAC44 is
  // 44100 Hz, 0x2B110 is 176400 bytes a second (44100 frames of 4 bytes), and the data length is
  // 0.
  const std::uint8_t expected[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                     16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0,
                                     4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(wav->data(), expected, 44), 0);
}

TEST(Wav16, RoundsHalfAwayAndClampsAsFfmpegReadsIt) {
  // Values are scaled by 32768 before rounding, so 0.5 gives 16384 and 1.5/32768 gives 2, where
  // truncation would give 1. Full scale upwards would be 32768, one more than 16 bits hold, so 1.0
  // becomes 32767 while -1.0 fits exactly. NaN must come out as silence.
  struct Case {
    float sample;
    std::int16_t value;
  } cases[] = {{1.0f, 32767},        {-1.0f, -32768},      {1.5f, 32767},  {-1.5f, -32768},
               {0.5f, 16384},        {1.5f / 32768, 2},    {-1.5f / 32768, -2}, {0.4f / 32768, 0},
               {std::nanf(""), 0},   {0.0f, 0}};
  std::vector<float> x;
  for (const auto& c : cases) x.push_back(c.sample);
  VecSource src(x, 1, 8000);
  // The source is mono, so the number of samples is also the number of frames.
  auto wav = encode(Profile::wav16(), src, 0, x.size());
  ASSERT_TRUE(wav.has_value());
  oracle::Scratch dir;
  write_bytes(dir / "t.wav", *wav);
  const auto decoded = ffmpeg_s16(dir / "t.wav");
  ASSERT_EQ(decoded.size(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(decoded[i], cases[i].value) << cases[i].sample;
}

TEST(Gain, WithinAMillionthOfADecibelLeavesSamplesUntouched) {
  const std::vector<float> x = tones(2, 44100, 20000);
  // Each call builds its own source over the same samples, so the gain is the one thing that
  // differs between the results.
  auto plain = [&](double gain) {
    VecSource src(x, 2, 44100);
    auto wav = encode(Profile::wav16(), src, 100, 19000, gain);
    EXPECT_TRUE(wav.has_value());
    return *wav;
  };
  VecSource raw(x, 2, 44100);
  MemorySink direct;
  // The reference comes straight from the WAV writer, which is given no gain at all.
  ASSERT_TRUE(encode_wav16(raw, 100, 19000, direct).has_value());
  EXPECT_EQ(plain(0.0), direct.bytes);
  EXPECT_EQ(plain(0.0000009), direct.bytes);
  // 0.01 dB is a factor of about 1.00115, which moves a 16-bit sample near 9800 by some 11 steps,
  // enough to change the bytes.
  EXPECT_NE(plain(0.01), direct.bytes);

  // +6.0206 dB doubles: 0.25 becomes 0.5.
  VecSource quarter(std::vector<float>(100, 0.25f), 1, 8000);
  auto doubled = encode(Profile::wav16(), quarter, 0, 100, 20 * std::log10(2.0));
  ASSERT_TRUE(doubled.has_value());
  // The first sample follows the 44-byte header, low byte first; 0.5 * 32768 is 16384.
  EXPECT_EQ((*doubled)[44] | ((*doubled)[45] << 8), 16384);
}

TEST(Encoders, ASourceThatEndsEarlySaysBy_HowMuch) {
  const std::vector<float> x = tones(2, 44100, 9000);
  // The source holds 9000 frames and 10000 are asked for. The count in the message is in frames:
  // 1000, not the 2000 values that two channels would make. FLAC reports the same shortage without
  // a count.
  struct Case {
    Profile profile;
    const char* message;
  } cases[] = {{Profile::wav16(), "the recording ended 1000 samples early"},
               {Profile::mp3_cbr(128), "the recording ended 1000 samples early"},
               {Profile::flac(), "reading audio for FLAC: the recording ended early"}};
  for (const auto& c : cases) {
    VecSource src(x, 2, 44100);
    auto out = encode(c.profile, src, 0, 10000);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().full(), c.message);
  }
  VecSource src(x, 2, 44100);
  // Frames 0 to 10 do exist in the source, so this error comes from the profile and not from a
  // short recording.
  EXPECT_EQ(encode(Profile::original(), src, 0, 10).error().full(), "Original is copied, not encoded");
}

std::string metaflac(const std::filesystem::path& file, const std::string& what) {
  // The option text goes into the command unquoted and the file name quoted. Trailing newlines are
  // dropped so that a single value can be compared as it stands.
  std::string out = must_run("metaflac " + what + " " + oracle::quote(file));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Flac, TwentyFourBitStreamThatFlacVerifies) {
  constexpr std::uint64_t kFrames = 30000;
  // Exact 24-bit values, so the round trip can be compared bit for bit.
  std::vector<float> x = tones(2, 48000, kFrames, 0.7f);
  // Multiples of 1/8388608 below full scale fit a float exactly, and scaling by a power of two
  // adds no error, so a later difference can't be blamed on the input.
  for (auto& s : x) s = std::round(s * 8388608.0f) / 8388608.0f;
  VecSource src(x, 2, 48000);
  // Both the pcm flag and a depth above 16 are needed to get 24 bits. Starting at frame 1000
  // leaves 29000 frames and shows that the offset is honoured.
  auto flac = encode(Profile::flac(), src, 1000, kFrames, 0.0, true, 24);
  ASSERT_TRUE(flac.has_value()) << flac.error().full();
  oracle::Scratch dir;
  const auto file = dir / "t.flac";
  write_bytes(file, *flac);
  EXPECT_EQ(oracle::run("flac -s -t " + oracle::quote(file) + " 2>&1").status, 0);
  EXPECT_EQ(metaflac(file, "--show-bps"), "24");
  // 29000 frames make seven blocks of 4096 and a last one of 328. FLAC leaves the last block out
  // of the minimum, so both limits read 4096.
  EXPECT_EQ(metaflac(file, "--show-min-blocksize"), "4096");
  EXPECT_EQ(metaflac(file, "--show-max-blocksize"), "4096");
  EXPECT_EQ(metaflac(file, "--show-vendor-tag"), "velmorin");
  EXPECT_EQ(metaflac(file, "--show-total-samples"), std::to_string(kFrames - 1000));
  // In FLAC an all-zero sum means that none was stored, so a different value shows the audio was
  // hashed while encoding.
  EXPECT_NE(metaflac(file, "--show-md5sum"), std::string(32, '0'));

  const std::string raw = must_run("flac -s -d -c --force-raw-format --endian=little --sign=signed " +
                                   oracle::quote(file));
  // Two channels of 3 bytes give 174000 bytes. The size is asserted first because the loop below
  // reads the buffer without checking bounds.
  ASSERT_EQ(raw.size(), (kFrames - 1000) * 2 * 3);
  for (std::size_t i = 0; i < (kFrames - 1000) * 2; ++i) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(raw.data()) + 3 * i;
    std::int32_t v = b[0] | (b[1] << 8) | (b[2] << 16);
    // Sign-extends 24 bits to 32: 0xFFFFFF is 16777215, and taking away 16777216 gives -1.
    if (v & 0x800000) v -= 0x1000000;
    // The range began at frame 1000, which is 2000 interleaved values into x.
    ASSERT_EQ(v, static_cast<std::int32_t>(std::lround(x[2000 + i] * 8388608.0))) << i;
  }
}

// The frames are encoded by several encoders side by side and renumbered into
// one stream; the flac tool, encoding the decoded audio with the same settings
// in one run, must write the very same frames and STREAMINFO.
TEST(Flac, FramesAreThoseTheFlacToolWritesWithTheSameSettings) {
  // A start that is no multiple of 4096 makes sure blocks are counted from the start of the range
  // and not from the start of the recording.
  constexpr std::uint64_t kStart = 777;
  constexpr std::uint64_t kFrames = 20 * 44100 + 1234;  // 216 blocks, the last one short
  VecSource src(tones(2, 44100, kStart + kFrames), 2, 44100);
  auto flac = encode(Profile::flac(), src, kStart, kStart + kFrames);
  ASSERT_TRUE(flac.has_value()) << flac.error().full();
  oracle::Scratch dir;
  write_bytes(dir / "ours.flac", *flac);
  ASSERT_EQ(oracle::run("flac -s -t " + oracle::quote(dir / "ours.flac") + " 2>&1").status, 0);
  // The tool is fed the PCM decoded from our own file, not the float samples, so both encoders see
  // the same 16-bit values and the conversion to 16 bits plays no part in the comparison.
  must_run("flac -s -d -f --force-raw-format --endian=little --sign=signed -o " + oracle::quote(dir / "pcm.raw") +
           " " + oracle::quote(dir / "ours.flac"));
  // Raw input carries no header, so channels, depth and rate must be spelled out and must match
  // what the profile produced. The options after -5 override that preset; a change to the
  // encoder's settings has to be repeated here.
  must_run("flac -s -f --no-padding --no-seektable -5 -b 4096 -l 10 -q 15 -A 'tukey(0.4)' --force-raw-format "
           "--endian=little --sign=signed --channels=2 --bps=16 --sample-rate=44100 -o " +
           oracle::quote(dir / "tool.flac") + " " + oracle::quote(dir / "pcm.raw"));
  const std::vector<std::uint8_t> tool = read_bytes(dir / "tool.flac");
  // Where the frames begin: after the metadata block marked as the last.
  auto frames_at = [](const std::vector<std::uint8_t>& b) {
    // Skips the four-byte "fLaC" marker.
    std::size_t pos = 4;
    for (bool last = false; !last && pos + 4 <= b.size();) {
      last = (b[pos] & 0x80) != 0;
      // The 24-bit big-endian length leaves out the block's own 4-byte header. A STREAMINFO of 34
      // bytes at position 4 thus moves on to 4 + 4 + 34 = 42.
      pos += 4 + ((std::size_t{b[pos + 1]} << 16) | (std::size_t{b[pos + 2]} << 8) | b[pos + 3]);
    }
    // A length pointing past the end is cut back, so the iterators built from the result stay
    // inside the vector.
    return std::min(pos, b.size());
  };
  // 42 bytes cover the marker, one block header and the STREAMINFO body, which is bytes 8 to 42
  // and holds the frame size limits, the sample count and the MD5 sum.
  ASSERT_GT(tool.size(), 42u);
  EXPECT_TRUE(std::equal(flac->begin() + 8, flac->begin() + 42, tool.begin() + 8)) << "STREAMINFO";
  const std::size_t ours_at = frames_at(*flac);
  const std::size_t tool_at = frames_at(tool);
  // The metadata may differ in length between the files, so frames are compared from their own
  // starts. Equal lengths must hold before std::equal, which takes no end for the second sequence.
  ASSERT_EQ(flac->size() - ours_at, tool.size() - tool_at);
  EXPECT_TRUE(std::equal(flac->begin() + static_cast<std::ptrdiff_t>(ours_at), flac->end(),
                         tool.begin() + static_cast<std::ptrdiff_t>(tool_at)));
}

TEST(Flac, DepthIsSixteenUnlessTheRecordingIsDeepPcm) {
  // The depth counts for PCM recordings alone: 17 bits already need the 24-bit stream, while a 24
  // reported without the pcm flag still gives 16.
  struct Case {
    bool pcm;
    std::uint32_t bits;
    const char* depth;
  } cases[] = {{true, 24, "24"}, {true, 17, "24"}, {true, 16, "16"}, {false, 24, "16"}, {false, 0, "16"}};
  oracle::Scratch dir;
  for (const auto& c : cases) {
    VecSource src(tones(1, 44100, 5000), 1, 44100);
    auto flac = encode(Profile::flac(), src, 0, 5000, 0.0, c.pcm, c.bits);
    ASSERT_TRUE(flac.has_value());
    write_bytes(dir / "d.flac", *flac);
    EXPECT_EQ(metaflac(dir / "d.flac", "--show-bps"), c.depth) << c.pcm << " " << c.bits;
  }
}

TEST(Flac, CommentsInOrderAfterTheVendor) {
  export_::ExportJob job = job_titled("Señor Blues");
  job.album = "Live";
  job.number = 3;
  job.total = 12;
  // The pair is the album's gain and peak, and the two values after it are the track's. In the
  // comments the track comes first, gains carry a sign and two decimals, and peaks have six
  // decimals.
  job.replay_gain = export_::ReplayGain{std::make_pair(-3.2, 0.5), 1.5, 0.891251};
  VecSource src(tones(2, 44100, 5000), 2, 44100);
  auto flac = encode(Profile::flac(), src, 0, 5000, 0.0, false, 0, job);
  ASSERT_TRUE(flac.has_value());
  oracle::Scratch dir;
  write_bytes(dir / "c.flac", *flac);
  EXPECT_EQ(metaflac(dir / "c.flac", "--show-vendor-tag"), "velmorin");
  EXPECT_EQ(metaflac(dir / "c.flac", "--export-tags-to=-"),
            "TITLE=Señor Blues\nALBUM=Live\nTRACKNUMBER=3\nTRACKTOTAL=12\n"
            "REPLAYGAIN_TRACK_GAIN=+1.50 dB\nREPLAYGAIN_TRACK_PEAK=0.891251\n"
            "REPLAYGAIN_ALBUM_GAIN=-3.20 dB\nREPLAYGAIN_ALBUM_PEAK=0.500000");
  EXPECT_EQ(oracle::run("flac -s -t " + oracle::quote(dir / "c.flac")).status, 0);
}

TEST(Flac, BareJobAndEmptyRange) {
  VecSource src(tones(2, 44100, 5000), 2, 44100);
  auto flac = encode(Profile::flac(), src, 2000, 2000);
  ASSERT_TRUE(flac.has_value());
  oracle::Scratch dir;
  write_bytes(dir / "e.flac", *flac);
  EXPECT_EQ(metaflac(dir / "e.flac", "--show-vendor-tag"), "velmorin");
  EXPECT_EQ(metaflac(dir / "e.flac", "--export-tags-to=-"), "");
  EXPECT_EQ(metaflac(dir / "e.flac", "--show-total-samples"), "0");
  // The comment block: vendor length 8, "velmorin", no comments.
  const std::string list = must_run("metaflac --list --block-type=VORBIS_COMMENT " + oracle::quote(dir / "e.flac"));
  // 16 bytes are the 4-byte vendor length, the 8 letters and the 4-byte comment count.
  EXPECT_NE(list.find("length: 16"), std::string::npos) << list;
  EXPECT_NE(list.find("comments: 0"), std::string::npos) << list;
}

struct Probe {
  std::string rate, channels, bit_rate;
};

Probe ffprobe(const std::filesystem::path& file) {
  // With keys and wrappers switched off, ffprobe prints one bare value a line. The parsing below
  // relies on the lines coming as rate, channels, bit rate.
  const std::string out = must_run(
      "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels,bit_rate -of "
      "default=nw=1:nk=1 " +
      oracle::quote(file));
  Probe p;
  std::size_t a = out.find('\n');
  std::size_t b = out.find('\n', a + 1);
  p.rate = out.substr(0, a);
  p.channels = out.substr(a + 1, b - a - 1);
  p.bit_rate = out.substr(b + 1, out.find('\n', b + 1) - b - 1);
  return p;
}

// The length of the audio mpg123 writes to a WAV file, in samples.
std::uint64_t mpg123_samples(const std::filesystem::path& mp3, const std::filesystem::path& wav) {
  must_run("mpg123 -q -w " + oracle::quote(wav) + " " + oracle::quote(mp3));
  const auto bytes = read_bytes(wav);
  // Walks the chunks from byte 12, behind "RIFF", the size and "WAVE".
  for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
    const std::uint32_t len = bytes[pos + 4] | (bytes[pos + 5] << 8) | (bytes[pos + 6] << 16) |
                              (std::uint32_t{bytes[pos + 7]} << 24);
    // The length is capped at the bytes really present in the file. Halving it counts 16-bit
    // values over all channels, so a stereo file gives twice its frame count.
    if (std::memcmp(bytes.data() + pos, "data", 4) == 0) return std::min<std::uint64_t>(len, bytes.size() - pos - 8) / 2;
    // RIFF pads a chunk of odd length with one byte that its size doesn't include.
    pos += 8 + len + (len & 1);
  }
  return 0;
}

TEST(Mp3, TagThenInformationFrameThenExactLength) {
  struct Case {
    Profile profile;
    const char* marker;
  } cases[] = {{Profile::mp3_vbr(2), "Xing"}, {Profile::mp3_cbr(128), "Info"}};
  oracle::Scratch dir;
  for (const auto& c : cases) {
    VecSource src(tones(2, 44100, 100000), 2, 44100);
    auto mp3 = encode(c.profile, src, 3333, 90000, 0.0, false, 0, job_titled("Intro"));
    ASSERT_TRUE(mp3.has_value()) << mp3.error().full();
    // The expected tag is built from an equal job, so this test checks where the tag sits and
    // leaves its contents to id3v2.
    const auto tag = export_::id3v2(job_titled("Intro"));
    ASSERT_GT(mp3->size(), tag.size() + 200);
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), mp3->begin()));
    const std::uint8_t* frame = mp3->data() + tag.size();
    EXPECT_EQ(frame[0], 0xFF);
    const std::string first(reinterpret_cast<const char*>(frame), 400);
    // The header takes 4 bytes and the side information 32.
    EXPECT_EQ(first.find(c.marker), 36u) << c.marker;  // after a stereo MPEG-1 header and side information
    EXPECT_NE(first.find("LAME3.100"), std::string::npos);

    const auto file = dir / "t.mp3";
    write_bytes(file, *mp3);
    // 86667 frames don't fill a whole number of 1152-sample MP3 frames, so the decoders reach this
    // length just by trimming the delay and padding noted in the information frame.
    EXPECT_EQ(ffmpeg_s16(file).size(), (90000u - 3333u) * 2);
    EXPECT_EQ(mpg123_samples(file, dir / "t.wav"), (90000u - 3333u) * 2);
  }
}

TEST(Mp3, RatesChannelsAndBitRates) {
  // MP3 goes no higher than 48000 Hz: 96000 and 88200 are halved and 50000 drops to 48000. Of the
  // requested bit rates, 100 goes up to 112, 300 to 320 and 64 to 96, and six channels become two.
  struct Case {
    std::size_t channels;
    std::uint32_t rate;
    Profile profile;
    const char* out_rate;
    const char* out_channels;
    const char* bit_rate;
  } cases[] = {
      {2, 96000, Profile::mp3_cbr(100), "48000", "2", "112000"},
      {2, 88200, Profile::mp3_cbr(96), "44100", "2", "96000"},
      {2, 44100, Profile::mp3_cbr(300), "44100", "2", "320000"},
      {2, 50000, Profile::mp3_cbr(128), "48000", "2", "128000"},
      {1, 22050, Profile::mp3_cbr(64), "22050", "1", "96000"},
      {6, 48000, Profile::mp3_cbr(192), "48000", "2", "192000"},
  };
  oracle::Scratch dir;
  for (const auto& c : cases) {
    // As many frames as the rate is one second of audio, and the end of the range below counts in
    // the source's rate, not the output's.
    VecSource src(tones(c.channels, c.rate, c.rate), c.channels, c.rate);
    auto mp3 = encode(c.profile, src, 0, c.rate);
    ASSERT_TRUE(mp3.has_value()) << mp3.error().full();
    write_bytes(dir / "r.mp3", *mp3);
    const Probe p = ffprobe(dir / "r.mp3");
    EXPECT_EQ(p.rate, c.out_rate) << c.rate;
    EXPECT_EQ(p.channels, c.out_channels) << c.channels;
    EXPECT_EQ(p.bit_rate, c.bit_rate) << c.profile.kbps;
  }
}

TEST(Mp3, SixChannelsKeepTheFirstTwo) {
  // Channels 0 and 1 carry distinct tones; the others are loud noise that
  // would show up if they leaked in.
  constexpr std::uint64_t kFrames = 48000;
  std::vector<float> six(kFrames * 6);
  const std::vector<float> two = tones(2, 48000, kFrames);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
  for (std::uint64_t f = 0; f < kFrames; ++f) {
    six[f * 6] = two[f * 2];
    six[f * 6 + 1] = two[f * 2 + 1];
    for (int c = 2; c < 6; ++c) six[f * 6 + c] = noise(rng);
  }
  VecSource a(six, 6, 48000);
  VecSource b(two, 2, 48000);
  auto from_six = encode(Profile::mp3_vbr(4), a, 0, kFrames);
  auto from_two = encode(Profile::mp3_vbr(4), b, 0, kFrames);
  ASSERT_TRUE(from_six.has_value());
  ASSERT_TRUE(from_two.has_value());
  // Equal input and settings give equal bytes, so a trace of the four noisy channels would show as
  // a difference.
  EXPECT_EQ(*from_six, *from_two);
}

TEST(Mp3, VbrQualityAboveNineIsNine) {
  const std::vector<float> x = tones(2, 44100, 44100);
  VecSource a(x, 2, 44100);
  VecSource b(x, 2, 44100);
  // Calling encode_mp3 directly compares bare MP3 streams, with no tag in front.
  auto q12 = encode_mp3(Profile::mp3_vbr(12), a, 0, 44100);
  auto q9 = encode_mp3(Profile::mp3_vbr(9), b, 0, 44100);
  ASSERT_TRUE(q12.has_value());
  ASSERT_TRUE(q9.has_value());
  EXPECT_EQ(*q12, *q9);
}

TEST(Mp3, EmptyRangeIsOnlyWhatTheFlushMakes) {
  VecSource src(tones(2, 44100, 1000), 2, 44100);
  auto mp3 = encode_mp3(Profile::mp3_cbr(128), src, 10, 10);
  ASSERT_TRUE(mp3.has_value()) << mp3.error().full();
  ASSERT_GE(mp3->size(), 4u);
  EXPECT_EQ((*mp3)[0], 0xFF);
  oracle::Scratch dir;
  write_bytes(dir / "e.mp3", *mp3);
  // The information frame says one frame follows, and a gapless decoder
  // gives no samples for it.
  const std::string head(reinterpret_cast<const char*>(mp3->data()), std::min<std::size_t>(mp3->size(), 200));
  EXPECT_EQ(head.find("Info"), 36u);
  // At 128 kbit/s and 44100 Hz a frame is 144 * 128000 / 44100 = 417 bytes, rounded down: one
  // information frame and one flushed frame.
  EXPECT_EQ(mp3->size(), 2 * 417u);
  EXPECT_EQ(testing::read_bytes(dir / "e.mp3").size(), mp3->size());
  EXPECT_EQ(mpg123_samples(dir / "e.mp3", dir / "e.wav"), 0u);
}

}  // namespace
}  // namespace velmorin_audio::transcode
