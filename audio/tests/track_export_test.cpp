/*
 * Exports tracks from generated recordings and checks the files byte for byte, or against what
 * ffmpeg, mpg123, flac and similar tools read from them. A test builds jobs with frame ranges,
 * passes them with a scan of the source to export_with, and then looks at the error, the progress
 * counts and the folder. WAV copies come first, then MP3 copies, encodings, damaged MP3s, and
 * exports with several writers. The fixtures build their recording in SetUp, and the byte offsets
 * in the tests depend on its layout.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "audio/denoise.hpp"
#include "audio/export.hpp"
#include "audio/loudness.hpp"
#include "audio/mp3index.hpp"
#include "audio/scan.hpp"
#include "audio/source.hpp"
#include "audio/tests/support/oracle.hpp"
#include "audio/tests/support/samples.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/disk.hpp"
#include "runtime/tests/support/planted.hpp"

namespace velmorin_audio::export_ {
namespace {

using testing::ffmpeg_s16;
using testing::must_run;
using testing::read_bytes;
using testing::write_bytes;
using velmorin_core::export_::Denoise;
using velmorin_core::export_::Profile;

const Profile kOriginal = Profile::original();

// The range is half-open and counted in frames, not in samples or bytes. The other fields keep
// their defaults, so tests that need tags or a gain set them on the returned job.
ExportJob job_for(const std::filesystem::path& path, std::uint64_t start, std::uint64_t end) {
  ExportJob job;
  job.path = path;
  job.range = {start, end};
  return job;
}

// Wraps the single job in a span over the caller's object, which has to live only until the call
// returns. No noise print, noise reduction or progress callback is passed, so a result depends on
// source, scan, range and profile.
runtime::Result<void> export_one(const std::filesystem::path& source, const scan::Scan& scan, const ExportJob& job,
                                 const Profile& p = kOriginal) {
  return export_with(source, scan, std::span<const ExportJob>(&job, 1), p, nullptr, Denoise::Off, {});
}

// Needs four bytes from `at` on and does not check for them. The top byte is widened to unsigned
// before its shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int. The
// bytes F0 FF FF 7F give 0x7FFFFFF0.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// Overwrites four bytes that must already exist; it does not grow the vector, so riff makes room
// before calling it.
void put_le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Chunk {
  std::string id;
  std::vector<std::uint8_t> body;
};

// The chunks of a RIFF/WAVE file, read independently of the code under test.
std::vector<Chunk> chunks_of(const std::vector<std::uint8_t>& wav) {
  std::vector<Chunk> out;
  // Chunks start after the 12 bytes of "RIFF", size and "WAVE". The walk ends when fewer than 8
  // bytes are left, too few for another chunk header.
  for (std::size_t pos = 12; pos + 8 <= wav.size();) {
    const std::uint32_t len = le32(wav, pos + 4);
    // A stated length that runs past the file is cut to the bytes present, so a header with an
    // overstated size still yields a body.
    const std::size_t end = std::min<std::size_t>(pos + 8 + len, wav.size());
    out.push_back({std::string(reinterpret_cast<const char*>(wav.data() + pos), 4),
                   std::vector<std::uint8_t>(wav.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                                             wav.begin() + static_cast<std::ptrdiff_t>(end))});
    // Chunks start at even offsets, so an odd body is followed by a pad byte that its length
    // doesn't count: a 17-byte body takes 8 + 17 + 1 = 26 bytes.
    pos += 8 + len + (len & 1);
  }
  return out;
}

// Builds a file from chunks in the order given, right or wrong, which lets tests put them in an
// order or of a size that a reader must refuse. Size fields are filled in from the real bodies;
// tests that need a false size overwrite it afterwards.
std::vector<std::uint8_t> riff(const std::vector<Chunk>& chunks) {
  std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const auto& c : chunks) {
    out.insert(out.end(), c.id.begin(), c.id.end());
    out.resize(out.size() + 4);
    // The stated length is that of the body alone, taken before the pad byte is added.
    put_le32(out, out.size() - 4, static_cast<std::uint32_t>(c.body.size()));
    out.insert(out.end(), c.body.begin(), c.body.end());
    if (c.body.size() % 2 == 1) out.push_back(0);
  }
  // The RIFF size leaves out its own 8 leading bytes but counts pad bytes. A 16-byte format and an
  // empty data chunk make 44 bytes, so 36 is stored.
  put_le32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

// A default scan without an MP3 index. The WAV copies made with it still have to come out right,
// so their layout must come from the header of the file itself.
scan::Scan wav_scan() { return scan::Scan{}; }

// Two seconds of 16-bit stereo, kept as the whole file and as its format and data bodies. A frame
// is 4 bytes, so frame n starts at byte 4n of `data`; the expected slices in the tests are built
// on that.
class WavCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two tones go to the two channels, so that swapped or shifted channels would change the
    // samples.
    must_run("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(dir / "src.wav") + " synth 2 sine 440 sine 660");
    source = read_bytes(dir / "src.wav");
    // The chunks are looked up by name instead of at fixed offsets, so the fixture doesn't depend
    // on what else the file holds.
    for (auto& c : chunks_of(source)) {
      if (c.id == "fmt ") fmt = c.body;
      if (c.id == "data") data = c.body;
    }
    // Later tests patch format fields and the data size at fixed offsets, which holds only for a
    // 16-byte format. A failed assertion here keeps the test body from running.
    ASSERT_EQ(fmt.size(), 16u);
    ASSERT_EQ(data.size(), 2u * 44100 * 4);
  }
  oracle::Scratch dir;
  std::vector<std::uint8_t> source, fmt, data;
};

TEST_F(WavCopy, KeepsOnlyFormatAndDataWithTheSameSampleBytes) {
  // This body has 15 bytes, so riff pads it. A reader that forgot the pad would look for the
  // format chunk one byte too early.
  const std::vector<std::uint8_t> list = {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'b', 0};
  write_bytes(dir / "Live.WAV", riff({{"LIST", list}, {"fmt ", fmt}, {"data", data}, {"LIST", list}}));
  // The folder "Live" doesn't exist yet, so the export has to create it. The source's upper-case
  // extension must be accepted as well.
  const auto out = dir / "Live" / "02 - Song.wav";
  auto ok = export_one(dir / "Live.WAV", wav_scan(), job_for(out, 1000, 30000));
  ASSERT_TRUE(ok.has_value()) << ok.error().full();
  const auto copy = read_bytes(out);
  const auto parts = chunks_of(copy);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].id, "fmt ");
  EXPECT_EQ(parts[0].body, fmt);
  EXPECT_EQ(parts[1].id, "data");
  // At 4 bytes per frame, frames 1000 to 30000 are bytes 4000 to 120000.
  EXPECT_EQ(parts[1].body, std::vector<std::uint8_t>(data.begin() + 4000, data.begin() + 120000));
  EXPECT_EQ(le32(copy, 4), copy.size() - 8);
  // No temporary file may stay behind under its usual name once the track is in place.
  EXPECT_FALSE(std::filesystem::exists(runtime::fs::part_path(out)));

  // ffmpeg hears exactly the range.
  const auto all = ffmpeg_s16(dir / "src.wav");
  const auto part = ffmpeg_s16(out);
  // ffmpeg_s16 returns interleaved values, two per frame, so the same range is 2000 to 60000 here.
  EXPECT_EQ(part, std::vector<std::int16_t>(all.begin() + 2000, all.begin() + 60000));
}

TEST_F(WavCopy, OddLengthsArePaddedAndCounted) {
  // A 17-byte format (one extra byte) and a mono 8-bit body of odd length.
  std::vector<std::uint8_t> odd_fmt = fmt;
  // Offsets are within the format body: channels at 2, bytes per second at 8, block alignment at
  // 12 and bits per sample at 14. One-byte writes are enough where the high byte is already zero.
  odd_fmt[2] = 1;                   // mono
  put_le32(odd_fmt, 8, 8000);       // bytes per second
  odd_fmt[12] = 1;                  // block align
  odd_fmt[14] = 8;                  // bits
  odd_fmt.push_back(0x5A);
  std::vector<std::uint8_t> body(1001);
  // Multiples of 7 taken modulo 256 repeat only after 256 bytes, so a copy shifted by a byte or
  // cut at the wrong place would not match.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  write_bytes(dir / "odd.wav", riff({{"fmt ", odd_fmt}, {"data", body}}));
  // With one byte per frame, 1001 frames are exactly the 1001 bytes of the body.
  auto ok = export_one(dir / "odd.wav", wav_scan(), job_for(dir / "o.wav", 0, 1001));
  ASSERT_TRUE(ok.has_value()) << ok.error().full();
  const auto copy = read_bytes(dir / "o.wav");
  // The terms are the file header, the format chunk with header and pad, and the data chunk with
  // header and pad: 12 + 26 + 1010 = 1048 bytes.
  ASSERT_EQ(copy.size(), 12u + 8 + 17 + 1 + 8 + 1001 + 1);
  EXPECT_EQ(le32(copy, 4), copy.size() - 8);
  // The format chunk's header starts at 12, so its length is at 16 and its body at 20. The 17-byte
  // body ends at 37, the pad takes that byte, and the data chunk starts at 38 with its samples at
  // 46.
  EXPECT_EQ(le32(copy, 16), 17u);
  EXPECT_EQ(copy[20 + 16], 0x5A);
  EXPECT_EQ(copy[20 + 17], 0);  // the pad after the odd format
  EXPECT_EQ(std::string(copy.begin() + 38, copy.begin() + 42), "data");
  EXPECT_EQ(le32(copy, 42), 1001u);
  // The final byte is left out of the comparison because it is the pad after 1001 sample bytes,
  // checked on its own next.
  EXPECT_EQ(std::vector<std::uint8_t>(copy.begin() + 46, copy.end() - 1), body);
  EXPECT_EQ(copy.back(), 0);
  EXPECT_EQ(must_run("ffprobe -v error -show_entries stream=channels -of csv=p=0 " + oracle::quote(dir / "o.wav")),
            "1\n");
}

TEST_F(WavCopy, DataSizeBeyondTheFileCopiesWhatIsThere) {
  auto bytes = riff({{"fmt ", fmt}, {"data", data}});
  // In a file made of a 16-byte format and a data chunk, the data size is at 12 + 8 + 16 + 4 = 40.
  put_le32(bytes, 40, 0x7FFFFFF0);
  write_bytes(dir / "cut.wav", bytes);
  // The end lies far beyond the 88200 frames present, so both the header's size and the job's
  // range have to be clipped. What remains is 44200 frames, or 176800 bytes.
  auto ok = export_one(dir / "cut.wav", wav_scan(), job_for(dir / "c.wav", 44000, 1u << 30));
  ASSERT_TRUE(ok.has_value()) << ok.error().full();
  const auto parts = chunks_of(read_bytes(dir / "c.wav"));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].body, std::vector<std::uint8_t>(data.begin() + 44000 * 4, data.end()));
}

// A recorder stopped mid-recording leaves the data chunk's size at 0 (or at
// one it never reached): the analysis, the source and the byte copy all take
// the samples to the end of the file, which is what the recording holds.
TEST(UnfinishedWav, AnalysisSourceAndCopyAllReadToTheEndOfTheFile) {
  oracle::Scratch dir;
  // Seventeen frames more than three seconds, so that a reader which rounds to whole seconds or
  // blocks would miss the count.
  constexpr std::uint64_t kFrames = 132317;
  const auto made = dir / "made.wav";
  must_run("ffmpeg -v error -y -f lavfi -i anoisesrc=color=pink:sample_rate=44100:amplitude=0.3 -ac 2 "
           "-af atrim=end_sample=" + std::to_string(kFrames) + " -c:a pcm_s16le " + oracle::quote(made));
  const auto bytes = read_bytes(made);
  const std::vector<std::int16_t> want = ffmpeg_s16(made);
  ASSERT_EQ(want.size(), 2 * kFrames);
  std::size_t size_at = 0;
  // The data chunk is searched for, since the encoder may write other chunks before it. The walk
  // uses the sizes of the finished file, before the cases below spoil them.
  for (std::size_t pos = 12; pos + 8 <= bytes.size(); pos += 8 + le32(bytes, pos + 4) + (le32(bytes, pos + 4) & 1)) {
    if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
      size_at = pos + 4;
      break;
    }
  }
  ASSERT_NE(size_at, 0u);
  // The unspoiled header states the true size, so the cases differ from a finished recording in
  // their size fields alone.
  ASSERT_EQ(le32(bytes, size_at), 4 * kFrames);
  // The first track ends where the second begins. A frame lost or repeated at the split would show
  // in one of the two comparisons.
  constexpr std::uint64_t kSplit = 60000;

  struct Case {
    const char* name;
    std::uint32_t stated;  // the data chunk's size in the header
  } cases[] = {{"size 0", 0}, {"size past the end", 0x7FFFFFF0}, {"largest size", 0xFFFFFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spoiled = bytes;
    put_le32(spoiled, size_at, c.stated);
    // The file's overall size at byte 4 is spoiled with the same value, so a reader can't recover
    // the length from it.
    put_le32(spoiled, 4, c.stated);
    const auto rec = dir / "rec.wav";
    write_bytes(rec, spoiled);

    auto scanned = scan::scan(rec, {});
    ASSERT_TRUE(scanned.has_value()) << scanned.error().full();
    EXPECT_EQ(scanned->info.frames, kFrames);

    auto src = source::open_source(rec, nullptr);
    ASSERT_TRUE(src.has_value()) << src.error().full();
    std::vector<float> heard;
    // Reads append to `heard` until the source answers false, so the vector ends up with the whole
    // recording.
    for (;;) {
      auto more = (*src)->read(heard);
      ASSERT_TRUE(more.has_value()) << more.error().full();
      if (!*more) break;
    }
    ASSERT_EQ(heard.size(), want.size());
    // A 16-bit value divided by 32768 is exact in a float, so scaling and rounding must give back
    // the same integer, without a tolerance.
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(static_cast<std::int16_t>(std::lrint(heard[i] * 32768.0f)), want[i]) << i;

    const std::vector<ExportJob> jobs = {job_for(dir / "Live" / "01 - Track 1.wav", 0, kSplit),
                                         job_for(dir / "Live" / "02 - Track 2.wav", kSplit, kFrames)};
    auto ok = export_with(rec, *scanned, jobs, kOriginal, nullptr, Denoise::Off, {});
    ASSERT_TRUE(ok.has_value()) << ok.error().full();
    // `want` holds two values per frame, so the split at frame 60000 is at element 120000.
    EXPECT_EQ(ffmpeg_s16(jobs[0].path), std::vector<std::int16_t>(want.begin(), want.begin() + 2 * kSplit));
    EXPECT_EQ(ffmpeg_s16(jobs[1].path), std::vector<std::int16_t>(want.begin() + 2 * kSplit, want.end()));
  }
}

TEST_F(WavCopy, EmptyRangeFailsAndLeavesTheOldFileAndNoPart) {
  write_bytes(dir / "src2.wav", source);
  const auto out = dir / "t.wav";
  write_bytes(out, {'o', 'l', 'd'});
  // The recording has exactly 88200 frames, so a range starting there is empty once its end is
  // clipped. The old content must survive, which rules out opening the target before the track is
  // known to hold something.
  auto ok = export_one(dir / "src2.wav", wav_scan(), job_for(out, 88200, 99999));
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().full(), fmt::format("writing {}: empty track", out.string()));
  EXPECT_FALSE(std::filesystem::exists(runtime::fs::part_path(out)));
  EXPECT_EQ(read_bytes(out), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
}

TEST_F(WavCopy, RefusesTracksBeyondFourGigabytes) {
  // A sparse file whose data chunk really holds more than 4 GB.
  auto head = riff({{"fmt ", fmt}, {"data", {}}});
  // Stated are 4,294,967,280 bytes of samples. With the 36 further bytes that the RIFF size
  // counts, that is 4,294,967,316, more than the 4,294,967,295 a 32-bit field can hold.
  put_le32(head, 40, 0xFFFFFFF0);
  write_bytes(dir / "big.wav", head);
  // Growing the file by resizing needs no samples written; on file systems with sparse files it
  // takes hardly any disk space. The header has to be in place first.
  std::filesystem::resize_file(dir / "big.wav", (1ull << 32) + 4096);
  auto ok = export_one(dir / "big.wav", wav_scan(), job_for(dir / "b.wav", 0, 1ull << 40));
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().full(),
            fmt::format("writing {}: track is larger than 4 GB, which WAV can't hold", (dir / "b.wav").string()));
  EXPECT_FALSE(std::filesystem::exists(runtime::fs::part_path(dir / "b.wav")));
}

TEST_F(WavCopy, BrokenStructuresSayWhy) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  } cases[] = {
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'R', 'F', '6', '4'}, "not a RIFF/WAVE file (RF64 and others aren't supported yet)"},
      {riff({{"fmt ", fmt}}), "no data chunk"},
      {riff({{"data", data}, {"fmt ", fmt}}), "data chunk before fmt chunk"},
      {riff({{"fmt ", std::vector<std::uint8_t>(fmt.begin(), fmt.begin() + 12)}, {"data", data}}),
       "the fmt chunk is too short to describe the samples"},
  };
  std::vector<std::uint8_t> zero_align = fmt;
  // Both bytes of the 16-bit block alignment are cleared. Without a frame size, frame numbers
  // can't be turned into byte offsets, so the value must be refused before it is used.
  zero_align[12] = zero_align[13] = 0;
  for (auto& c : cases) {
    write_bytes(dir / "bad.wav", c.bytes);
    auto ok = export_one(dir / "bad.wav", wav_scan(), job_for(dir / "x.wav", 0, 10));
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().full(), std::string("reading the WAV structure: ") + c.message);
  }
  write_bytes(dir / "bad.wav", riff({{"fmt ", zero_align}, {"data", data}}));
  auto ok = export_one(dir / "bad.wav", wav_scan(), job_for(dir / "x.wav", 0, 10));
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().full(), "reading the WAV structure: invalid block alignment");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.wav"));
}

// Two adjoining tracks go into a folder two levels deep that doesn't exist. Progress is the number
// of tracks done so far, so the callback sees 1 and then 2.
TEST_F(WavCopy, JobsInOrderWithProgressAndNewFolders) {
  std::vector<ExportJob> jobs = {job_for(dir / "a" / "b" / "01.wav", 0, 100), job_for(dir / "a" / "b" / "02.wav", 100, 200)};
  std::vector<std::size_t> seen;
  auto ok = export_with(dir / "src.wav", wav_scan(), jobs, kOriginal, nullptr, Denoise::Off,
                        [&](std::size_t done) { seen.push_back(done); });
  ASSERT_TRUE(ok.has_value()) << ok.error().full();
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
  // Chunk 1 is the data chunk, after the format. Frames 100 to 200 are bytes 400 to 800.
  EXPECT_EQ(chunks_of(read_bytes(dir / "a" / "b" / "02.wav"))[1].body,
            std::vector<std::uint8_t>(data.begin() + 400, data.begin() + 800));
}

TEST_F(WavCopy, FailuresNameTheirPathAndTouchOnlyWhatTheExportMade) {
  // A user's empty folder that happens to carry the temporary name stays as
  // it is: the track is written under another temporary name.
  const auto t_part = runtime::fs::part_path(dir / "t.wav");
  std::filesystem::create_directory(t_part);
  auto beside = export_one(dir / "src.wav", wav_scan(), job_for(dir / "t.wav", 0, 100));
  ASSERT_TRUE(beside.has_value()) << beside.error().full();
  EXPECT_EQ(chunks_of(read_bytes(dir / "t.wav"))[1].body, std::vector<std::uint8_t>(data.begin(), data.begin() + 400));
  EXPECT_TRUE(std::filesystem::is_directory(t_part));
  EXPECT_TRUE(std::filesystem::is_empty(t_part));

  // A folder where the track goes: the finished temporary file stays for the
  // user, and the rename names its target.
  std::filesystem::create_directories(dir / "u.wav" / "inside");
  auto renamed = export_one(dir / "src.wav", wav_scan(), job_for(dir / "u.wav", 0, 100));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().full(), fmt::format("renaming to {}: Is a directory (os error 21)", (dir / "u.wav").string()));
  EXPECT_TRUE(std::filesystem::is_regular_file(runtime::fs::part_path(dir / "u.wav")));

  // A file where the export folder goes.
  write_bytes(dir / "plain", {'x'});
  auto folder = export_one(dir / "src.wav", wav_scan(), job_for(dir / "plain" / "01.wav", 0, 100));
  ASSERT_FALSE(folder.has_value());
  // Only the start is compared: it names the folder that couldn't be created and leaves the
  // system's own reason open.
  EXPECT_TRUE(folder.error().full().starts_with(fmt::format("creating {}: ", (dir / "plain").string())))
      << folder.error().full();

  // A job that names the recording itself is refused before anything is
  // written, also when only its temporary name would be the recording.
  const auto before = read_bytes(dir / "src.wav");
  // The first job is a valid one. Its file being absent afterwards shows that the whole list is
  // checked before the first track is written.
  const std::vector<ExportJob> jobs = {job_for(dir / "first.wav", 0, 100), job_for(dir / "src.wav", 0, 100)};
  auto itself = export_with(dir / "src.wav", wav_scan(), jobs, kOriginal, nullptr, Denoise::Off, {});
  ASSERT_FALSE(itself.has_value());
  EXPECT_EQ(itself.error().full(), fmt::format("writing {}: that is the recording itself", (dir / "src.wav").string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "first.wav"));
  // The recording itself is put at the temporary name of src.flac. Writing that track would
  // overwrite its own source, so the export must refuse it, with an error that names the target
  // and not the temporary file.
  const auto src_part = runtime::fs::part_path(dir / "src.flac");
  write_bytes(src_part, before);
  auto by_temp = export_one(src_part, wav_scan(), job_for(dir / "src.flac", 0, 100), Profile::flac());
  ASSERT_FALSE(by_temp.has_value());
  EXPECT_EQ(by_temp.error().full(), fmt::format("writing {}: that is the recording itself", (dir / "src.flac").string()));
  EXPECT_EQ(read_bytes(src_part), before);
  EXPECT_EQ(read_bytes(dir / "src.wav"), before);
}

// A killed export leaves its temporary files; the next export of those tracks
// removes them, and only them. Whatever a stranger put at the temporary name
// a track is about to take is left as it was.
TEST_F(WavCopy, AnExportRemovesWhatAKilledExportOfItsTracksLeftAndNothingElse) {
  const std::vector<ExportJob> jobs = {job_for(dir / "01 - First.wav", 0, 100), job_for(dir / "02 - Second.wav", 100, 200)};
  const pid_t dead = runtime::testing::dead_pid();
  // Both forms of temporary name carry the process number from dead_pid and belong to tracks of
  // this export, so both must go.
  const std::vector<std::string> stale = {fmt::format("01 - First.{}.part", dead),
                                          fmt::format(".02 - Second.wav.{}.0.tmp", dead)};
  // These stay for three different reasons: the first has no process number in its name, the
  // second carries the number of the parent process, which is still running, and the third belongs
  // to a track that isn't exported here.
  const std::vector<std::string> kept = {"02 - Second.part", fmt::format("01 - First.{}.part", ::getppid()),
                                         fmt::format("03 - Third.{}.part", dead)};
  for (const auto& name : stale) dir.write(name, "half");
  for (const auto& name : kept) dir.write(name, "keep");
  // Planted before the export, at the temporary names that the two tracks would take first; asked
  // for damage after it, where an empty answer means that nothing was touched.
  const runtime::testing::Planted planted(dir, {runtime::fs::part_path(jobs[0].path)},
                                          {runtime::fs::part_path(jobs[1].path)});
  auto ok = export_with(dir / "src.wav", wav_scan(), jobs, kOriginal, nullptr, Denoise::Off, {});
  ASSERT_TRUE(ok.has_value()) << ok.error().full();
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_EQ(planted.damage(), "");
  for (const auto& job : jobs) {
    EXPECT_TRUE(runtime::testing::is_plain_file(job.path));
    // The tracks must be complete despite the occupied names, with bytes at four times their frame
    // range.
    EXPECT_EQ(chunks_of(read_bytes(job.path))[1].body,
              std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(job.range.first * 4),
                                        data.begin() + static_cast<std::ptrdiff_t>(job.range.second * 4)));
  }
}

TEST(CanCopy, UncompressedWavsAndIndexedMp3sOnly) {
  oracle::Scratch dir;
  const oracle::CacheHome cache(dir / "cache");
  struct Case {
    const char* name;
    const char* make;  // ffmpeg output options
    bool copyable;
  } cases[] = {
      {"LIVE.WAV", "-c:a pcm_s16le", true},
      {"float.wav", "-c:a pcm_f32le", true},
      {"deep.wav", "-c:a pcm_s24le -ac 6", true},  // written as WAVE_FORMAT_EXTENSIBLE
      {"ima.wav", "-c:a adpcm_ima_wav", false},
      {"ms.wav", "-c:a adpcm_ms", false},
      {"clip.mp4", "-c:a aac", false},
  };
  for (const auto& c : cases) {
    must_run("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=1 " + std::string(c.make) + " " +
             oracle::quote(dir / c.name));
    auto analysed = scan::scan(dir / c.name, {});
    ASSERT_TRUE(analysed) << c.name << ": " << analysed.error().full();
    EXPECT_EQ(analysed->copyable, c.copyable) << c.name;
    EXPECT_EQ(can_copy(*analysed), c.copyable) << c.name;
    // The cache does not hold the answer: the file's header gives it again.
    ASSERT_TRUE(scan::load_or_scan(dir / c.name).has_value()) << c.name;
    auto cached = scan::load_or_scan(dir / c.name, [&](float) { ADD_FAILURE() << c.name << " analysed again"; });
    ASSERT_TRUE(cached) << c.name;
    EXPECT_EQ(cached->copyable, c.copyable) << c.name;
  }
  // The extensible 24-bit file really is extensible.
  const auto deep = read_bytes(dir / "deep.wav");
  // The format tag is the first field of the format body, at byte 20 when that chunk comes first.
  // The value 0xFFFE marks the extensible layout; without this check the case could pass with a
  // plain header.
  EXPECT_EQ(deep[20] | (deep[21] << 8), 0xFFFE);

  must_run("ffmpeg -nostdin -v error -f lavfi -i sine=duration=1 -c:a libmp3lame " + oracle::quote(dir / "a.mp3"));
  // The index is built on its own first, so that a failure to index is told apart from a scan that
  // leaves the index out.
  auto index = mp3index::Mp3Index::build(dir / "a.mp3");
  ASSERT_TRUE(index.has_value());
  auto mp3 = scan::scan(dir / "a.mp3", {});
  ASSERT_TRUE(mp3) << mp3.error().full();
  ASSERT_TRUE(mp3->mp3);
  EXPECT_TRUE(mp3->copyable);
}

TEST(CanCopy, AnAdpcmWavIsNotCopiedAsIs) {
  oracle::Scratch dir;
  must_run("ffmpeg -nostdin -v error -f lavfi -i sine=duration=2 -c:a adpcm_ima_wav " + oracle::quote(dir / "a.wav"));
  // The scan is a default one, as for the WAVs that do get copied, so the refusal has to come from
  // the encoding named in the file's header.
  auto ok = export_one(dir / "a.wav", scan::Scan{}, job_for(dir / "t.wav", 0, 1000));
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().full(), "the audio of this file can't be copied as is; pick another format");
  EXPECT_FALSE(std::filesystem::exists(dir / "t.wav"));
  EXPECT_FALSE(std::filesystem::exists(runtime::fs::part_path(dir / "t.wav")));

  // Neither is a file of another kind, and that is said before it is opened.
  auto other = export_one(dir / "missing.mp4", scan::Scan{}, job_for(dir / "t.wav", 0, 1000));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().full(), "the audio of this file can't be copied as is; pick another format");
  auto missing = export_one(dir / "missing.wav", scan::Scan{}, job_for(dir / "t.wav", 0, 1000));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().full(),
            fmt::format("opening {}: No such file or directory (os error 2)", (dir / "missing.wav").string()));
}

// A frame must hold 4 header bytes, the side information and the payload. In the first case that
// is 4 + 32 + 156 = 192 bytes: 56 kbit/s gives 144 * 56000 / 44100 = 182, too few, and 64 kbit/s
// gives 208. MPEG-2 frames use 72 instead of 144, so 255 bytes of payload need 268: 80 kbit/s
// gives 261 and 96 kbit/s gives 313.
TEST(RoomyHeader, LowestBitRateThatHoldsThePayload) {
  struct Case {
    std::array<std::uint8_t, 4> header;
    std::size_t payload;
    std::size_t size;
    std::size_t side;
  } cases[] = {
      {{0xFF, 0xFA, 0x92, 0x00}, 156, 208, 32},  // MPEG-1 44.1 kHz stereo with CRC and padding: 64 kbit/s
      {{0xFF, 0xFB, 0x90, 0x00}, 511, 626, 32},  // 192 kbit/s
      {{0xFF, 0xF3, 0x80, 0xC0}, 156, 182, 9},   // MPEG-2 22.05 kHz mono: 56 kbit/s
      {{0xFF, 0xF3, 0x80, 0xC0}, 255, 313, 9},   // 96 kbit/s
      {{0xFF, 0xE3, 0x80, 0xC0}, 255, 313, 9},   // MPEG-2.5 11.025 kHz mono: 48 kbit/s
  };
  for (const auto& c : cases) {
    auto r = roomy_header(c.header, c.payload);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->side, c.side);
    const auto parsed = mp3index::parse_header(r->header);
    ASSERT_TRUE(parsed.has_value());
    // The size must agree with what the header parser computes, because decoders find the next
    // frame by that length.
    EXPECT_EQ(r->size, parsed->frame_len);
    EXPECT_GE(r->size, c.payload + c.side + 4);
    // A set bit here means that no checksum follows the header. The first case starts with it
    // cleared, so the header can't just be passed through; the same case also has the padding bit
    // set.
    EXPECT_EQ(r->header[1] & 1, 1);  // no CRC
    EXPECT_EQ(r->header[2] & 2, 0);  // no padding
  }
  // The frame would need 4 + 9 + 511 = 524 bytes, but the highest MPEG-2 rate, 160 kbit/s, gives
  // 72 * 160000 / 22050 = 522. The second header lacks the set bits that mark the start of a
  // frame.
  EXPECT_EQ(roomy_header({0xFF, 0xF3, 0x80, 0xC0}, 511).error().full(), "no MP3 bitrate is large enough");
  EXPECT_EQ(roomy_header({0x12, 0x34, 0x56, 0x78}, 10).error().full(), "unexpected MP3 header");
}

// ---- MP3 byte copies ----

struct Mp3Fixture {
  std::string name;
  std::string lame;  // encoder options
  std::uint32_t rate;
  int channels;
  const char* marker;
  std::size_t info_size;
  std::size_t carry_size;
};

// Encodes six seconds with the setting under test and indexes the result. The scan is filled by
// hand with the index alone, and `reference` holds the full decode, so the value at r * channels
// belongs to frame r as the index counts.
class Mp3Copy : public ::testing::TestWithParam<Mp3Fixture> {
 protected:
  void SetUp() override {
    const auto& f = GetParam();
    must_run(fmt::format("sox -n -r {} -c {} -b 16 {} synth 6 sine 300-3000 sine 500 gain -3", f.rate, f.channels,
                         oracle::quote(dir / "src.wav")));
    must_run("lame --quiet " + f.lame + " " + oracle::quote(dir / "src.wav") + " " + oracle::quote(src()));
    auto index = mp3index::Mp3Index::build(src());
    ASSERT_TRUE(index.has_value()) << index.error().full();
    scan.mp3 = std::make_shared<const mp3index::Mp3Index>(*index);
    // With this flag ffmpeg doesn't drop the encoder's delay and padding, so its output lines up
    // with the indexed frames from the first one. The size check below confirms that before a test
    // relies on it.
    reference = ffmpeg_s16(src(), "-flags2 +skip_manual");
    ASSERT_EQ(reference.size(), index->offsets.size() * index->samples_per_frame * GetParam().channels);
  }
  std::filesystem::path src() const { return dir / "src.mp3"; }
  // The frame count is multiplied in 64 bits, so long files don't overflow a narrower type.
  std::uint64_t frames() const { return scan.mp3->offsets.size() * std::uint64_t{scan.mp3->samples_per_frame}; }

  oracle::Scratch dir;
  scan::Scan scan;
  std::vector<std::int16_t> reference;
};

// Decodes to a WAV and counts 16-bit values over all channels, so callers compare with frames
// times channels. Without a data chunk it returns 0, which makes their length check fail.
std::uint64_t mpg123_samples(const std::filesystem::path& mp3, const std::filesystem::path& wav) {
  must_run("mpg123 -q -w " + oracle::quote(wav) + " " + oracle::quote(mp3));
  for (const auto& c : chunks_of(read_bytes(wav)))
    if (c.id == "data") return c.body.size() / 2;
  return 0;
}

// Two independent decoders must give the requested length, and ffmpeg's samples must equal the
// same stretch of the full decode. That holds only if enough earlier data is copied for the first
// frame and the skip counts in the information frame are right.
TEST_P(Mp3Copy, GaplessDecodersPlayExactlyTheTrack) {
  const std::uint64_t spf = scan.mp3->samples_per_frame;
  const int ch = GetParam().channels;
  struct Range {
    std::uint64_t start, end;
  } ranges[] = {
      {600, 30000},                        // frame 0
      {spf + 100, 20 * spf + 7},           // frame 1
      {2 * spf + 500, 40 * spf},           // frame 2
      {10 * spf + 37, 60 * spf + 1000},    // frame 10: behind a carry frame
      {30 * spf + 1, frames() + 5000},     // ends past the last frame
  };
  for (const auto& r : ranges) {
    const auto out = dir / fmt::format("{}.mp3", r.start);
    auto ok = export_one(src(), scan, job_for(out, r.start, r.end));
    ASSERT_TRUE(ok.has_value()) << ok.error().full();
    // The last range asks for 5000 frames more than there are, so its expected end is clipped as
    // the export should clip it.
    const std::uint64_t end = std::min(r.end, frames());
    const auto got = ffmpeg_s16(out);
    ASSERT_EQ(got.size(), (end - r.start) * ch) << r.start;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), reference.begin() + static_cast<std::ptrdiff_t>(r.start * ch)))
        << "samples differ for the track from " << r.start;
    EXPECT_EQ(mpg123_samples(out, dir / "m.wav"), (end - r.start) * ch) << r.start;
  }
}

// The CRC-16/ARC of the LAME tag, recomputed in python.
const char* kCrcCheck = R"(
import sys
def crc(data):
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return c
d = open(sys.argv[1], 'rb').read()
tag = 10 + ((d[6] & 127) << 21 | (d[7] & 127) << 14 | (d[8] & 127) << 7 | (d[9] & 127))
size, side = int(sys.argv[2]), int(sys.argv[3])
info, body = d[tag:tag + size], d[tag + size:]
t = 4 + side
print(info[t:t + 4].decode(), crc(body) == int.from_bytes(info[t + 152:t + 154], 'big'),
      crc(info[:t + 154]) == int.from_bytes(info[t + 154:t + 156], 'big'),
      int.from_bytes(info[t + 8:t + 12], 'big'), int.from_bytes(info[t + 12:t + 16], 'big') == size + len(body),
      info[t + 16], info[t + 120:t + 129].decode())
)";

// Walks through a copied file in its order: ID3 tag, information frame, carry frame, frames of the
// source. The track starts in frame 10, but the copy starts at frame 8, which gives the decoder
// two frames to settle before the first one that is heard.
TEST_P(Mp3Copy, InformationFrameCarryFrameAndTheirChecksums) {
  const auto& f = GetParam();
  const std::uint64_t spf = scan.mp3->samples_per_frame;
  ExportJob job = job_for(dir / "t.mp3", 10 * spf + 37, 60 * spf + 1000);
  job.title = "Tenth";
  job.number = 2;
  job.total = 5;
  ASSERT_TRUE(export_one(src(), scan, job).has_value());
  const auto copy = read_bytes(job.path);
  // The tag is built again from the same job, so its length gives the position of the information
  // frame.
  const auto tag = id3v2(job);
  ASSERT_TRUE(std::equal(tag.begin(), tag.end(), copy.begin()));
  // The side information's length depends on MPEG version and channels: rates of 32000 Hz and up
  // are passed as 0, the lower ones as 1.
  const std::size_t side = mp3index::side_info_len(f.rate >= 32000 ? 0 : 1, static_cast<std::uint16_t>(f.channels));
  const std::size_t info_at = tag.size();
  const std::size_t carry_at = info_at + f.info_size;
  auto header_at = [&](std::size_t at) { return mp3index::parse_header({copy.data() + at, 4}); };
  ASSERT_TRUE(header_at(info_at).has_value());
  EXPECT_EQ(header_at(info_at)->frame_len, f.info_size);
  ASSERT_TRUE(header_at(carry_at).has_value());
  EXPECT_EQ(header_at(carry_at)->frame_len, f.carry_size);

  // The carry frame is silent (zero side information) and ends with the
  // reservoir that the first copied frame reaches back into; then the frames
  // of the source follow byte for byte.
  const std::size_t reach = spf == 1152 ? 511 : 255;
  for (std::size_t i = carry_at + 4; i < carry_at + 4 + side; ++i) ASSERT_EQ(copy[i], 0);
  const int fd = ::open(src().c_str(), O_RDONLY);
  auto reservoir = scan.mp3->reservoir_before(fd, 8, reach);
  ::close(fd);
  ASSERT_TRUE(reservoir.has_value());
  // Back pointers count from the start of the frame that uses them, so the reservoir has to sit at
  // the very end of the carry frame; any bytes between the two would shift what the decoder reads.
  EXPECT_TRUE(std::equal(reservoir->begin(), reservoir->end(), copy.begin() + static_cast<std::ptrdiff_t>(carry_at + f.carry_size - reach)));
  const auto original = read_bytes(src());
  const std::size_t from = scan.mp3->offsets[8];
  // Rounds up to the first frame that isn't copied. With 1152 samples per frame, the end 60 * 1152
  // + 1000 gives 61; with 576, the 1000 extra samples span two frames and it gives 62.
  const std::uint64_t f1 = (job.range.second + spf - 1) / spf;  // the frame holding the end is copied whole
  const std::size_t to = scan.mp3->offsets[f1];
  EXPECT_TRUE(std::equal(original.begin() + static_cast<std::ptrdiff_t>(from), original.begin() + static_cast<std::ptrdiff_t>(to),
                         copy.begin() + static_cast<std::ptrdiff_t>(carry_at + f.carry_size)));
  // The lengths add up exactly, so nothing is appended after the last copied frame.
  EXPECT_EQ(copy.size(), carry_at + f.carry_size + (to - from));

  write_bytes(dir / "crc.py", std::vector<std::uint8_t>(kCrcCheck, kCrcCheck + std::strlen(kCrcCheck)));
  const std::string bytes_total = std::to_string(copy.size() - tag.size());
  // The first entry of the seek table is a position in 256ths of the file without its ID3 tag, and
  // should point just behind the information frame.
  const std::size_t toc0 = f.info_size * 256 / (copy.size() - tag.size());
  // The stated frame count is the carry frame plus the copied ones, for example 1 + (61 - 8) = 54;
  // the information frame doesn't count itself. The byte total does include it. The two True
  // values before the count are the checksums of the audio and of the information frame.
  EXPECT_EQ(must_run(fmt::format("python3 {} {} {} {}", oracle::quote(dir / "crc.py"), oracle::quote(job.path),
                                 f.info_size, side)),
            fmt::format("{} True True {} True {} LAME3.100\n", f.marker, 1 + (f1 - 8), toc0));
}

INSTANTIATE_TEST_SUITE_P(
    Lame, Mp3Copy,
    ::testing::Values(Mp3Fixture{"cbr_44k_stereo", "-b 128", 44100, 2, "Info", 208, 626},
                      Mp3Fixture{"vbr_44k_stereo", "-V 2", 44100, 2, "Xing", 208, 626},
                      Mp3Fixture{"cbr_22k_mono", "-b 64", 22050, 1, "Info", 182, 313},
                      Mp3Fixture{"vbr_22k_mono", "-V 4", 22050, 1, "Xing", 182, 313}),
    [](const auto& info) { return info.param.name; });

TEST(Mp3CopyEdges, EmptyTracksAndTheFirstFrames) {
  oracle::Scratch dir;
  must_run("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(dir / "s.wav") + " synth 1 sine 440");
  must_run("lame --quiet -b 128 " + oracle::quote(dir / "s.wav") + " " + oracle::quote(dir / "s.mp3"));
  scan::Scan scan;
  scan.mp3 = std::make_shared<const mp3index::Mp3Index>(*mp3index::Mp3Index::build(dir / "s.mp3"));
  const std::uint64_t total = scan.mp3->offsets.size() * 1152;
  // Three ways to be empty: starting at the end of the recording, starting where it ends, and
  // ending before it starts. In the last, an unsigned length of end minus start would wrap to a
  // huge number.
  for (const auto& r : {std::pair<std::uint64_t, std::uint64_t>{total, total + 10}, {500, 500}, {900, 100}}) {
    auto ok = export_one(dir / "s.mp3", scan, job_for(dir / "e.mp3", r.first, r.second));
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().full(), fmt::format("writing {}: empty track", (dir / "e.mp3").string()));
    EXPECT_FALSE(std::filesystem::exists(runtime::fs::part_path(dir / "e.mp3")));
  }
  // A track in the first three frames copies from the first frame, without a
  // carry frame; before sample 529 there is nothing to skip.
  ASSERT_TRUE(export_one(dir / "s.mp3", scan, job_for(dir / "f.mp3", 100, 5000)).has_value());
  const auto copy = read_bytes(dir / "f.mp3");
  const auto original = read_bytes(dir / "s.mp3");
  // A job without tag texts gets just the 10-byte tag header, and the information frame of 208
  // bytes follows it. The first copied frame must come directly after.
  const std::size_t body = 10 + 208;
  EXPECT_TRUE(std::equal(copy.begin() + body, copy.begin() + body + 100,
                         original.begin() + static_cast<std::ptrdiff_t>(scan.mp3->offsets[0])));
  // Skips the tag, then 4 header and 32 side information bytes, to the marker. The delay and
  // padding are stored 141 bytes behind it as two 12-bit numbers that share the middle byte.
  const std::uint8_t* gapless = copy.data() + 10 + 36 + 141;
  EXPECT_EQ((gapless[0] << 4) | (gapless[1] >> 4), 0);  // delay
  const std::uint32_t padding = ((gapless[1] & 15) << 8) | gapless[2];
  // Gapless decoders drop 529 samples of their own delay at the front besides the stored delay,
  // which is 0 here. Five frames hold 5760 samples and 5000 - 529 = 4471 are left to play, so the
  // padding is 1289.
  EXPECT_EQ(padding, 5u * 1152 - (5000 - 529));
}


// ---- encodings of real files ----

scan::Scan pcm_scan(std::uint32_t bits) {
  scan::Scan s;
  s.info.bitrate.value = scan::Bitrate::Pcm{bits, 0};
  return s;
}

std::string metaflac(const std::filesystem::path& file, const std::string& what) {
  // The tool ends its output with a newline, which is stripped so that tests can compare the bare
  // value.
  std::string out = must_run("metaflac " + what + " " + oracle::quote(file));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(EncodedExport, TwentyFourBitWavToFlacIsExact) {
  oracle::Scratch dir;
  must_run("sox -n -r 48000 -c 2 -b 24 " + oracle::quote(dir / "deep.wav") + " synth 3 sine 300-3000 pinknoise gain -4");
  // Neither end falls on a multiple of the 4096-sample block: 12345 is 3 * 4096 + 57. The
  // encoder's blocks must therefore count from the track's start, and the last one is short.
  ExportJob job = job_for(dir / "out" / "01 - Deep.flac", 12345, 120000);
  job.title = "Deep";
  ASSERT_TRUE(export_one(dir / "deep.wav", pcm_scan(24), job, Profile::flac()).has_value());
  const auto flac = job.path;
  // Run through oracle::run because only the status counts here. `flac -t` decodes the file and
  // compares the audio with the stored MD5.
  EXPECT_EQ(oracle::run("flac -s -t " + oracle::quote(flac) + " 2>&1").status, 0);
  EXPECT_EQ(metaflac(flac, "--show-bps"), "24");
  EXPECT_EQ(metaflac(flac, "--show-min-blocksize"), "4096");
  EXPECT_EQ(metaflac(flac, "--show-max-blocksize"), "4096");
  EXPECT_EQ(metaflac(flac, "--show-vendor-tag"), "velmorin");
  // An MD5 of zeros means that none was stored, which would leave the decoder's test above with
  // nothing to compare.
  EXPECT_NE(metaflac(flac, "--show-md5sum"), std::string(32, '0'));
  EXPECT_EQ(metaflac(flac, "--show-total-samples"), std::to_string(120000 - 12345));
  EXPECT_EQ(metaflac(flac, "--show-tag=TITLE"), "TITLE=Deep");
  // Decoded to 32 bits so that the low 8 bits of the 24-bit samples take part in the comparison;
  // 16-bit output would hide an error in them.
  const auto source = testing::ffmpeg_s32(dir / "deep.wav");
  const auto decoded = testing::ffmpeg_s32(flac);
  ASSERT_EQ(decoded.size(), (120000u - 12345u) * 2);
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), source.begin() + 12345 * 2));
}

// The FLAC files an export writes from PCM WAVs, pinned by their MD5: what
// feeds the encoders may get faster, but a listener's file must not change by
// a byte. The recordings are sox's with its random generator seeded; the sums
// were taken of files that `flac -t` passes, as the first of each must.
TEST(EncodedExport, FlacFilesFromWavsKeepTheirBytes) {
  struct Case {
    const char* name;
    const char* sox;  // the recording after "sox -R -n"
    std::uint32_t bits;
    double gain_db;
    const char* md5s[2];  // of the two tracks
  } cases[] = {
      {"stereo16", "-r 44100 -c 2 -b 16 {} synth 4 pinknoise synth 4 sine amod 3 gain -6", 16, 0.0,
       {"c85e71958b4eaf1796a1ba4c1d3f3435", "9246ea76411d1e3c909ebf62111e5c35"}},
      {"mono16", "-r 22050 -c 1 -b 16 {} synth 4 whitenoise gain -9", 16, 0.0,
       {"3604e5fd35d75211049bb48bac6fcf36", "85fc7d899bfe668f297b8d9247411123"}},
      {"stereo24", "-r 48000 -c 2 -b 24 {} synth 4 sine 300-3000 pinknoise gain -4", 24, 0.0,
       {"d7f67c87f4d1eed5d05b35b25ba2ce60", "e0b3da02339ad07deedfad7e496f31f0"}},
      {"stereo16_gain", "-r 44100 -c 2 -b 16 {} synth 4 pinknoise gain -6", 16, -2.5,
       {"f0b0cd1738d48663b19aafbf10582557", "18ce21bf78b47751454f5a67fe035793"}},
  };
  oracle::Scratch dir;
  for (const Case& c : cases) {
    const auto wav = dir / fmt::format("{}.wav", c.name);
    // `-R` makes sox's noise the same on each run, without which the pinned sums could not match.
    // The format text comes from the table, so it is marked as a runtime format.
    must_run("sox -R -n " + fmt::format(fmt::runtime(c.sox), oracle::quote(wav)));
    auto scanned = scan::scan(wav, {});
    ASSERT_TRUE(scanned.has_value()) << scanned.error().full();
    const auto* pcm = std::get_if<scan::Bitrate::Pcm>(&scanned->info.bitrate.value);
    ASSERT_NE(pcm, nullptr) << c.name;
    ASSERT_EQ(pcm->bits, c.bits) << c.name;
    const std::uint64_t frames = scanned->info.frames;
    // The cut is moved 77 frames off a third: for the 4-second 44.1 kHz recordings, 176400 / 3 +
    // 77 = 58877, which isn't on a block boundary. The second track starts there and runs to the
    // end.
    std::vector<ExportJob> jobs = {job_for(dir / c.name / "1.flac", 0, frames / 3 + 77),
                                   job_for(dir / c.name / "2.flac", frames / 3 + 77, frames)};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      // Titles and numbers are written into the file as tags, so they are part of the pinned
      // bytes; changing them changes the sums.
      jobs[i].title = fmt::format("{} {}", c.name, i + 1);
      jobs[i].number = i + 1;
      jobs[i].total = jobs.size();
      jobs[i].gain = c.gain_db;
    }
    // The last argument is the number of writers: the two tracks may be written at the same time,
    // and the bytes must not depend on it.
    auto ok = export_with(wav, *scanned, jobs, Profile::flac(), nullptr, Denoise::Off, {}, {}, 2);
    ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().full();
    EXPECT_EQ(oracle::run("flac -s -t " + oracle::quote(jobs[0].path) + " 2>&1").status, 0) << c.name;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      // md5sum prints 32 hexadecimal digits and then the file name, which differs from run to run.
      const std::string sum = must_run("md5sum " + oracle::quote(jobs[i].path)).substr(0, 32);
      EXPECT_EQ(sum, c.md5s[i]) << c.name << " track " << i + 1;
    }
  }
}

TEST(EncodedExport, AnAdpcmWavBecomesFlacOfTheDecodedAudio) {
  oracle::Scratch dir;
  must_run("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=500:duration=3 -ac 2 -c:a adpcm_ima_wav " +
           oracle::quote(dir / "ima.wav"));
  auto analysed = scan::scan(dir / "ima.wav", {});
  ASSERT_TRUE(analysed) << analysed.error().full();
  ASSERT_FALSE(analysed->copyable);
  const auto job = job_for(dir / "t.flac", 0, 100000);
  // The source stores 4 bits per sample, but the decoder yields 16-bit audio, and that is the
  // depth the FLAC file must have. The 100000 stereo frames make 200000 values.
  auto ok = export_one(dir / "ima.wav", pcm_scan(4), job, Profile::flac());
  ASSERT_TRUE(ok.has_value()) << ok.error().full();
  EXPECT_EQ(oracle::run("flac -s -t " + oracle::quote(job.path) + " 2>&1").status, 0);
  EXPECT_EQ(metaflac(job.path, "--show-bps"), "16");
  const auto source = ffmpeg_s16(dir / "ima.wav");
  const auto decoded = ffmpeg_s16(job.path);
  ASSERT_EQ(decoded.size(), 200000u);
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), source.begin()));
}

std::uint64_t mpg123_samples(const std::filesystem::path& mp3, const std::filesystem::path& wav);

TEST(EncodedExport, Mp3FilesOfTheExactLength) {
  oracle::Scratch dir;
  must_run("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(dir / "s.wav") + " synth 4 sine 200-2000 gain -3");
  must_run("sox -n -r 96000 -c 2 -b 24 " + oracle::quote(dir / "hi.wav") + " synth 1 sine 200-2000 gain -3");
  // The expected bit rate is empty for the variable-rate case, which skips that check. The last
  // case shows two adjustments: 96000 Hz is above what MP3 allows and becomes 48000, and 100
  // kbit/s isn't an MP3 rate and becomes 112.
  struct Case {
    const char* source;
    Profile profile;
    std::uint64_t start, end;
    const char* marker;
    const char* rate;
    const char* bit_rate;
  } cases[] = {
      {"s.wav", Profile::mp3_vbr(2), 4321, 100000, "Xing", "44100", ""},
      {"s.wav", Profile::mp3_cbr(192), 0, 44100, "Info", "44100", "192000"},
      {"hi.wav", Profile::mp3_cbr(100), 1000, 90000, "Info", "48000", "112000"},
  };
  for (const auto& c : cases) {
    ExportJob job = job_for(dir / "t.mp3", c.start, c.end);
    job.title = "Song";
    job.number = 1;
    job.total = 1;
    auto ok = export_one(dir / c.source, pcm_scan(16), job, c.profile);
    ASSERT_TRUE(ok.has_value()) << ok.error().full();
    const auto bytes = read_bytes(job.path);
    const auto tag = id3v2(job);
    ASSERT_TRUE(std::equal(tag.begin(), tag.end(), bytes.begin()));
    // The marker's place depends on the side information's length, so the text is searched for in
    // the first 200 bytes after the tag, which lie within the first frame.
    const std::string info(bytes.begin() + static_cast<std::ptrdiff_t>(tag.size()),
                           bytes.begin() + static_cast<std::ptrdiff_t>(tag.size() + 200));
    EXPECT_EQ(std::uint8_t(info[0]), 0xFF);
    EXPECT_NE(info.find(c.marker), std::string::npos);
    EXPECT_NE(info.find("LAME3.100"), std::string::npos);
    const std::string probe = must_run(
        "ffprobe -v error -show_entries stream=sample_rate,bit_rate -of default=nw=1:nk=1 " + oracle::quote(job.path));
    // ffprobe prints the sample rate on the first line and the bit rate on the second, as values
    // without their names.
    EXPECT_EQ(probe.substr(0, probe.find('\n')), c.rate);
    if (*c.bit_rate != 0) {
      EXPECT_EQ(probe.substr(probe.find('\n') + 1), std::string(c.bit_rate) + "\n");
    }
    // Gapless decoders give exactly the range, resampled where the rate changed.
    const std::uint64_t in_rate = std::string(c.source) == "hi.wav" ? 96000 : 44100;
    // The range is counted at the source's rate and converted to the output's: 89000 frames at
    // 96000 Hz become 44500 at 48000 Hz, or 89000 stereo values.
    const std::uint64_t frames = (c.end - c.start) * std::stoull(c.rate) / in_rate;
    const double slack = in_rate == std::stoull(c.rate) ? 0.0 : 2.0;  // resampling may round the length
    EXPECT_NEAR(double(ffmpeg_s16(job.path).size()), double(frames * 2), slack) << c.source;
    EXPECT_NEAR(double(mpg123_samples(job.path, dir / "m.wav")), double(frames * 2), slack) << c.source;
  }
}

// The recording has 8000 frames and the track asks for 9000. A byte copy clips such a range, but
// an encoding must fail, count the 1000 missing samples at the source's rate, and leave neither
// the temporary nor the finished file.
TEST(EncodedExport, AFailedEncodingRemovesItsPartFile) {
  oracle::Scratch dir;
  must_run("sox -n -r 8000 -c 1 -b 16 " + oracle::quote(dir / "s.wav") + " synth 1 sine 440");
  for (const auto& p : {Profile::wav16(), Profile::mp3_cbr(128)}) {
    const auto job = job_for(dir / "t.x", 0, 9000);
    auto ok = export_one(dir / "s.wav", pcm_scan(16), job, p);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().full(), fmt::format("writing {}: the recording ended 1000 samples early", job.path.string()));
    EXPECT_FALSE(std::filesystem::exists(runtime::fs::part_path(job.path)));
    EXPECT_FALSE(std::filesystem::exists(job.path));
  }
}

}  // namespace
}  // namespace velmorin_audio::export_

namespace velmorin_audio::export_ {
namespace {

// ---- one count of MP3 frames everywhere ----

using testing::Spoil;

// One way of damaging the input, with the name that labels the test case.
struct FrameRuleCase {
  const char* name;
  Spoil spoil;
};

class Mp3FrameRule : public ::testing::TestWithParam<FrameRuleCase> {};

// |a − b| in steps of 16-bit samples, for comparing decoded floats with 16-bit outputs.
bool within_one_step(const std::vector<float>& want, std::size_t from, const std::vector<std::int16_t>& got) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    // An MP3 decoder may yield floats beyond full scale, while the 16-bit file stops at its
    // limits: 1.2 scales to about 39322 but is stored as 32767. Clamping the expected value keeps
    // such peaks from counting as errors.
    const float w = std::clamp(want[from + i] * 32768.0f, -32768.0f, 32767.0f);
    // Half a step for rounding plus one more step. The first sample beyond that is reported and
    // ends the comparison, so a shifted track gives one message and not thousands.
    if (std::abs(w - static_cast<float>(got[i])) > 1.5f) {
      ADD_FAILURE() << "sample " << i << ": " << w << " against " << got[i];
      return false;
    }
  }
  return true;
}

// The index's frame count is the yardstick, and the scan, the straight read, seeks, the copy and
// the encoding are each held to it. If one of them counted a damaged frame differently, tracks
// behind the damage would start at the wrong place.
TEST_P(Mp3FrameRule, AnalysisPlaybackCopyAndEncodingCountTheIndexedFrames) {
  const Spoil spoil = GetParam().spoil;
  oracle::Scratch dir;
  const auto mp3 = dir / "in.mp3";
  testing::make_frame_rule_mp3(mp3, spoil);

  auto scanned = scan::scan(mp3, {});
  ASSERT_TRUE(scanned.has_value()) << scanned.error().full();
  const scan::Scan& s = *scanned;
  ASSERT_TRUE(s.mp3);
  const std::uint64_t spf = s.mp3->samples_per_frame;
  const std::uint64_t frames = s.mp3->offsets.size() * spf;
  EXPECT_EQ(s.info.frames, frames);

  auto src = source::open_source(mp3, s.mp3);
  ASSERT_TRUE(src.has_value()) << src.error().full();
  std::vector<float> straight;
  for (;;) {
    auto more = (*src)->read(straight);
    ASSERT_TRUE(more.has_value()) << more.error().full();
    if (!*more) break;
  }
  ASSERT_EQ(straight.size(), frames * 2);
  // Where ffmpeg decodes the same frames its samples are ours exactly; it also
  // decodes what is left of a truncated frame, which the index leaves out.
  if (spoil != Spoil::Dent) {
    // The flag keeps the encoder's delay in the output, so both decodes start with the same
    // sample.
    const std::vector<float> ffmpeg = testing::ffmpeg_f32(mp3, "-flags2 +skip_manual");
    ASSERT_GE(ffmpeg.size(), straight.size());
    if (spoil != Spoil::TruncatedTail) {
      EXPECT_EQ(ffmpeg.size(), straight.size());
    }
    EXPECT_TRUE(std::equal(straight.begin(), straight.end(), ffmpeg.begin()));
  }
  // Seeks land on the frames of the straight read, after the damage too.
  for (std::uint64_t f : {std::uint64_t{0}, 3 * spf + 5, frames / 2 + 3 * spf + 77, frames - 1000}) {
    ASSERT_TRUE((*src)->seek(f).has_value());
    std::vector<float> got;
    // One read may deliver fewer than 2000 values, so reads are repeated until there are enough or
    // the source ends.
    while (got.size() < 2000) {
      auto more = (*src)->read(got);
      ASSERT_TRUE(more.has_value());
      if (!*more) break;
    }
    ASSERT_GE(got.size(), 2000u) << f;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2000, straight.begin() + static_cast<std::ptrdiff_t>(f * 2)))
        << "after a seek to " << f;
  }

  // The last track, behind the damage, copied and encoded to its exact length.
  const std::uint64_t start = frames - 40 * spf + 123;
  for (const auto& [profile, name] : {std::pair{Profile::original(), "copy.mp3"}, std::pair{Profile::wav16(), "enc.wav"}}) {
    const auto out = dir / name;
    auto ok = export_one(mp3, s, job_for(out, start, frames), profile);
    ASSERT_TRUE(ok.has_value()) << name << ": " << ok.error().full();
    const std::vector<std::int16_t> got = ffmpeg_s16(out);
    ASSERT_EQ(got.size(), (frames - start) * 2) << name;
    EXPECT_TRUE(within_one_step(straight, start * 2, got)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Mp3FrameRule,
                         ::testing::Values(FrameRuleCase{"plain", Spoil::None}, FrameRuleCase{"crc", Spoil::Crc},
                                           FrameRuleCase{"truncated_tail", Spoil::TruncatedTail},
                                           FrameRuleCase{"dent", Spoil::Dent}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmorin_audio::export_

namespace velmorin_audio::export_ {
namespace {

// ---- tracks written side by side ----

// Every file of a folder with its bytes, by name.
std::map<std::string, std::vector<std::uint8_t>> folder_bytes(const std::filesystem::path& folder) {
  // The map sorts by file name, so lists taken from it can be compared with names in track order.
  // Leftover temporary files appear in it too, which is how the tests below notice them.
  std::map<std::string, std::vector<std::uint8_t>> out;
  // An export that failed before creating its folder counts as having left no files.
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    out[entry.path().filename().string()] = read_bytes(entry.path());
  return out;
}

// `count` tracks over [0, frames), of uneven lengths and cut off the MP3
// frame grid, each with its tags, in `folder`.
std::vector<ExportJob> uneven_tracks(const std::filesystem::path& folder, std::uint64_t frames, std::size_t count,
                                     const char* ext) {
  std::vector<std::uint64_t> cuts{0};
  std::uint64_t weights = 0;
  // The weights repeat as 1, 4, 3, 2, so neighbouring tracks differ in length and writers finish
  // out of order.
  for (std::size_t i = 0; i < count; ++i) weights += 1 + (i * 7) % 4;
  std::uint64_t at = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    // `at` follows the weighted positions without the offsets, so they don't add up. For 441000
    // frames and 8 tracks the weights sum to 20: the first cut is 22050 + 333 = 22383 and the
    // second 110250 + 434 = 110684. `frames` has to be large enough for the cuts to stay below it.
    at += frames * (1 + (i * 7) % 4) / weights;
    cuts.push_back(at + 333 + 101 * i);
  }
  cuts.push_back(frames);
  std::vector<ExportJob> jobs;
  for (std::size_t i = 0; i < count; ++i) {
    ExportJob job = job_for(folder / fmt::format("{:02} - Part {}.{}", i + 1, i + 1, ext), cuts[i], cuts[i + 1]);
    job.title = fmt::format("Part {}", i + 1);
    job.album = "Side by side";
    job.number = i + 1;
    job.total = count;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

struct SideBySideCase {
  const char* name;
  Spoil spoil;      // of the MP3 source; WAV sources are never spoiled
  bool wav_source;  // a sox WAV instead of a lame MP3
  Profile profile;
  bool normalise_and_denoise;
};

class SideBySide : public ::testing::TestWithParam<SideBySideCase> {};

// Every file of an export written side by side, by four writers and by one
// per core, is byte for byte the file of the same export written one track
// after the other: the copies of damaged and CRC-protected MP3s with their
// LAME tags, and the encodings with their gains, ReplayGain tags and noise
// reduction.
TEST_P(SideBySide, FilesAreThoseOfTheOneByOneExport) {
  const SideBySideCase& c = GetParam();
  oracle::Scratch dir;
  // Three seconds of faint hiss to learn the noise from, then the programme.
  const auto quiet = dir / "quiet.wav", loud = dir / "loud.wav", wav = dir / "in.wav", mp3 = dir / "in.mp3";
  must_run("sox -R -n -r 44100 -c 2 -b 16 " + oracle::quote(quiet) + " synth 3 whitenoise gain -55");
  must_run("sox -R -n -r 44100 -c 2 -b 16 " + oracle::quote(loud) +
           " synth 9 pinknoise synth 9 sine amod 3 gain -6");
  // sox joins its inputs one after the other, so the recording is 3 + 9 = 12 seconds with the hiss
  // in front.
  must_run("sox " + oracle::quote(quiet) + " " + oracle::quote(loud) + " " + oracle::quote(wav));
  std::filesystem::path source = wav;
  if (!c.wav_source) {
    must_run(std::string("lame --quiet -V2 ") + (c.spoil == Spoil::Crc ? "-p " : "") + oracle::quote(wav) + " " +
             oracle::quote(mp3));
    std::vector<std::uint8_t> bytes = read_bytes(mp3);
    if (c.spoil == Spoil::TruncatedTail) bytes.resize(bytes.size() - 150);
    if (c.spoil == Spoil::Dent) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), 700, 0);
    write_bytes(mp3, bytes);
    source = mp3;
  }
  auto scanned = scan::scan(source, {});
  ASSERT_TRUE(scanned.has_value()) << scanned.error().full();
  const scan::Scan& s = *scanned;

  const char* ext = c.profile.kind == Profile::Kind::Flac    ? "flac"
                    : c.profile.kind == Profile::Kind::Wav16 ? "wav"
                    : c.profile.kind == Profile::Kind::Original && c.wav_source ? "wav"
                                                                               : "mp3";
  // Both stay empty unless the case asks for them; the export then gets a null noise print, noise
  // reduction off and jobs without gains.
  std::optional<denoise::NoisePrint> print;
  std::optional<velmorin_core::loudness::LoudnessMap> map;
  if (c.normalise_and_denoise) {
    auto learned = denoise::learn(source, s);
    ASSERT_TRUE(learned.has_value()) << learned.error().full();
    // The outer result tells whether learning failed, the inner optional whether a quiet stretch
    // was found. Without one the noise reduction would go untested, so that counts as a failure.
    ASSERT_TRUE(learned->has_value()) << "no quiet stretch found";
    print = std::move(**learned);
    auto measured = loudness::analyze(source, s, [](float) {});
    ASSERT_TRUE(measured.has_value()) << measured.error().full();
    map = std::move(*measured);
  }
  // Writes the nine tracks into a folder named after the number of writers and returns its files.
  // The jobs are built anew on each call, since their paths differ and apply_to_jobs changes them.
  // EXPECT is used because ASSERT can't leave a lambda that returns a value.
  auto export_by = [&](std::size_t workers) {
    const auto folder = dir / fmt::format("by{}", workers);
    auto jobs = uneven_tracks(folder, s.info.frames, 9, ext);
    if (map) loudness::apply_to_jobs(jobs, *map, velmorin_core::export_::Normalize::track(-14.0f), true);
    std::vector<std::size_t> counts;
    auto ok = export_with(source, s, jobs, c.profile, print ? &*print : nullptr,
                          print ? Denoise::Medium : Denoise::Off,
                          [&](std::size_t done) { counts.push_back(done); }, {}, workers);
    EXPECT_TRUE(ok.has_value()) << workers << ": " << ok.error().full();
    // Progress must count up without gaps or repeats even when a later track is finished first.
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9})) << workers;
    if (map) {
      // The gains differ from track to track, or they would prove little.
      EXPECT_NE(jobs[0].gain, jobs[5].gain);
      EXPECT_TRUE(jobs[0].replay_gain.has_value());
    }
    return folder_bytes(folder);
  };
  const auto one_by_one = export_by(1);
  ASSERT_EQ(one_by_one.size(), 9u);
  for (const auto& [name, bytes] : one_by_one) EXPECT_GT(bytes.size(), 1000u) << name;
  // The value 0 asks for one writer per core.
  for (const std::size_t workers : {std::size_t{4}, std::size_t{0}}) {
    const auto side_by_side = export_by(workers);
    ASSERT_EQ(side_by_side.size(), one_by_one.size()) << workers;
    for (const auto& [name, bytes] : one_by_one) {
      const auto it = side_by_side.find(name);
      ASSERT_NE(it, side_by_side.end()) << name;
      // Compared as a plain condition, so a mismatch reports the file's name instead of printing
      // both files in full.
      EXPECT_TRUE(it->second == bytes) << workers << " writers: " << name << " differs";
    }
  }
  // An independent decoder reads the last file whole.
  const auto last = dir / "by1" / fmt::format("09 - Part 9.{}", ext);
  must_run("ffmpeg -v error -nostdin -i " + oracle::quote(last) + " -f null -");
}

INSTANTIATE_TEST_SUITE_P(
    Exports, SideBySide,
    ::testing::Values(SideBySideCase{"copy_vbr", Spoil::None, false, Profile::original(), false},
                      SideBySideCase{"copy_crc", Spoil::Crc, false, Profile::original(), false},
                      SideBySideCase{"copy_truncated_tail", Spoil::TruncatedTail, false, Profile::original(), false},
                      SideBySideCase{"copy_dent", Spoil::Dent, false, Profile::original(), false},
                      SideBySideCase{"copy_wav", Spoil::None, true, Profile::original(), false},
                      SideBySideCase{"mp3_from_mp3", Spoil::None, false, Profile::mp3_vbr(2), true},
                      SideBySideCase{"flac_from_truncated_mp3", Spoil::TruncatedTail, false, Profile::flac(), true},
                      SideBySideCase{"wav_from_crc_mp3", Spoil::Crc, false, Profile::wav16(), true},
                      SideBySideCase{"mp3_cbr_from_wav", Spoil::None, true, Profile::mp3_cbr(192), true},
                      SideBySideCase{"flac_from_wav", Spoil::None, true, Profile::flac(), true}),
    [](const auto& info) { return std::string(info.param.name); });

// A failing track ends the export as it would one track after the other: the
// tracks before it in place, none after it, no temporary file anywhere, and
// its own error reported, however many tracks are written side by side.
TEST(SideBySideExport, AFailingTrackLeavesTheTracksBeforeItOnly) {
  oracle::Scratch dir;
  const auto wav = dir / "src.wav";
  must_run("sox -R -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) + " synth 10 pinknoise gain -6");
  for (const auto& profile : {Profile::original(), Profile::flac()}) {
    for (const std::size_t workers : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
      SCOPED_TRACE(fmt::format("{} writers", workers));
      const auto folder = dir / fmt::format("out{}", workers);
      // The folder's name holds the number of writers but not the profile, so the second profile
      // would find the first one's files and they would hide a missing track.
      std::filesystem::remove_all(folder);
      // The names end in .wav for the FLAC profile as well, so one list of expected names serves
      // both.
      auto jobs = uneven_tracks(folder, 441000, 8, "wav");
      // The recording has 441000 frames, so the fifth track lies wholly outside it, while the
      // three after it are valid and may be finished by other writers before the failure is known.
      jobs[4].range = {500000, 600000};  // past the recording's end
      std::vector<std::size_t> counts;
      auto ok = export_with(wav, wav_scan(), jobs, profile, nullptr, Denoise::Off,
                            [&](std::size_t done) { counts.push_back(done); }, {}, workers);
      ASSERT_FALSE(ok.has_value());
      // The reason after the path may differ between copying and encoding, so just the failing
      // track's name is checked.
      EXPECT_TRUE(ok.error().full().starts_with(fmt::format("writing {}: ", jobs[4].path.string())))
          << ok.error().full();
      EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3, 4}));
      std::vector<std::string> names;
      for (const auto& [name, bytes] : folder_bytes(folder)) names.push_back(name);
      EXPECT_EQ(names, (std::vector<std::string>{"01 - Part 1.wav", "02 - Part 2.wav", "03 - Part 3.wav",
                                                 "04 - Part 4.wav"}));
    }
  }
}

// A stop ends every track being written: the call fails as cancelled, the
// files in place are the first ones, as many as were reported, and nothing
// else is left.
TEST(SideBySideExport, AStopEndsEveryTrackAndLeavesOnlyTheFinishedOnes) {
  oracle::Scratch dir;
  const auto wav = dir / "src.wav";
  must_run("sox -R -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) + " synth 60 pinknoise gain -6");
  const auto folder = dir / "out";
  const auto jobs = uneven_tracks(folder, 60 * 44100, 16, "flac");
  // Set in the progress callback and read by the stop check, which may run on other threads, hence
  // atomic.
  std::atomic<bool> stop{false};
  std::vector<std::size_t> counts;
  auto ok = export_with(wav, wav_scan(), jobs, Profile::flac(), nullptr, Denoise::Off,
                        [&](std::size_t done) {
                          counts.push_back(done);
                          if (done == 2) stop = true;
                        },
                        [&] { return stop.load(); }, 4);
  ASSERT_FALSE(ok.has_value()) << "every track was written before the stop";
  EXPECT_NE(ok.error().full().find("cancelled"), std::string::npos) << ok.error().full();
  // More tracks than two may be in place by the time the stop takes effect, so the expected names
  // are built from what was reported instead of being fixed.
  ASSERT_GE(counts.size(), 2u);
  std::vector<std::string> want;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(counts[i], i + 1);
    want.push_back(jobs[i].path.filename().string());
  }
  std::vector<std::string> names;
  for (const auto& [name, bytes] : folder_bytes(folder)) names.push_back(name);
  EXPECT_EQ(names, want);
}

// The same recording as a sox WAV and a lame MP3, with the scans that export
// them, for the cases that compare the ways of writing a track.
struct Sources {
  std::filesystem::path wav, mp3;
  scan::Scan mp3_scan;
};

// Makes the recording twice over from the same samples. Only the MP3 is scanned, because its copy
// needs the frame index; the WAV is exported with the default scan.
Sources sources_of(const oracle::Scratch& dir, int seconds) {
  Sources s{dir / "src.wav", dir / "src.mp3", {}};
  must_run(fmt::format("sox -R -n -r 44100 -c 2 -b 16 {} synth {} pinknoise synth {} sine amod 3 gain -6",
                       oracle::quote(s.wav), seconds, seconds));
  must_run("lame --quiet -b 192 " + oracle::quote(s.wav) + " " + oracle::quote(s.mp3));
  auto scanned = scan::scan(s.mp3, {});
  // EXPECT because the function returns a value. If the scan failed, the returned one stays empty
  // and the exports that use it will fail too.
  EXPECT_TRUE(scanned.has_value()) << scanned.error().full();
  if (scanned) s.mp3_scan = std::move(*scanned);
  return s;
}

struct WayCase {
  const char* name;
  bool mp3_source;
  Profile profile;
  const char* ext;
};

const WayCase kWays[] = {
    {"mp3_byte_copy", true, Profile::original(), "mp3"},
    {"wav_byte_copy", false, Profile::original(), "wav"},
    {"flac", false, Profile::flac(), "flac"},
};

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : folder_bytes(folder)) names.push_back(name);
  return names;
}

// A stop asked once K files are in place leaves exactly those K, as one
// writer does, and the export fails as cancelled: the files that later
// writers finished meanwhile are never renamed. The first tracks are long and
// the others short, so that the later ones are finished and waiting when the
// stop comes.
TEST(SideBySideExport, AStopLeavesTheFilesThatWereInPlaceWhenItWasAsked) {
  oracle::Scratch dir;
  const Sources src = sources_of(dir, 60);
  constexpr std::size_t kInPlace = 2, kTracks = 24;
  // Two tracks of 20 seconds and 22 of a quarter second take 45.5 seconds, which fits the
  // 60-second recording.
  constexpr std::uint64_t kLong = 20 * 44100, kShort = 44100 / 4;
  for (const WayCase& way : kWays) {
    for (const std::size_t workers : {std::size_t{1}, std::size_t{4}, std::size_t{8}}) {
      SCOPED_TRACE(fmt::format("{}, {} writers", way.name, workers));
      const auto folder = dir / fmt::format("{}-{}", way.name, workers);
      std::vector<ExportJob> jobs;
      std::uint64_t at = 0;
      for (std::size_t i = 0; i < kTracks; ++i) {
        const std::uint64_t len = i < kInPlace ? kLong : kShort;
        jobs.push_back(job_for(folder / fmt::format("{:02}.{}", i + 1, way.ext), at, at + len));
        at += len;
      }
      std::atomic<std::size_t> in_place{0};
      std::vector<std::size_t> counts;
      auto ok = export_with(way.mp3_source ? src.mp3 : src.wav, way.mp3_source ? src.mp3_scan : wav_scan(), jobs,
                            way.profile, nullptr, Denoise::Off,
                            [&](std::size_t done) {
                              counts.push_back(done);
                              in_place = done;
                            },
                            [&] { return in_place.load() >= kInPlace; }, workers);
      ASSERT_FALSE(ok.has_value()) << "a stopped export answered success";
      EXPECT_TRUE(ok.error().full().ends_with("cancelled")) << ok.error().full();
      EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2}));
      EXPECT_EQ(names_in(folder),
                (std::vector<std::string>{fmt::format("01.{}", way.ext), fmt::format("02.{}", way.ext)}));
    }
  }
}

// On a disk that fills, writing side by side leaves the same files as one
// writer does, byte for byte, and fails with the same error: the tracks are
// not lost to later tracks that took the space first. The disk holds about
// two thirds of the export.
TEST(SideBySideExport, AFullDiskCostsNoMoreTracksThanOneWriter) {
  oracle::Scratch dir;
  const Sources src = sources_of(dir, 24);
  constexpr std::size_t kTracks = 24;
  constexpr std::uint64_t kPage = 4096;
  for (const WayCase& way : kWays) {
    SCOPED_TRACE(way.name);
    const auto& source = way.mp3_source ? src.mp3 : src.wav;
    const scan::Scan scan = way.mp3_source ? src.mp3_scan : wav_scan();
    auto jobs_in = [&](const std::filesystem::path& folder) {
      std::vector<ExportJob> jobs;
      for (std::size_t i = 0; i < kTracks; ++i)
        jobs.push_back(job_for(folder / fmt::format("{:02}.{}", i + 1, way.ext), i * 44100, (i + 1) * 44100));
      return jobs;
    };
    // What the whole export takes, in the pages a tmpfs counts.
    const auto roomy = dir / fmt::format("{}-roomy", way.name);
    const auto whole = jobs_in(roomy);
    ASSERT_TRUE(export_with(source, scan, whole, way.profile, nullptr, Denoise::Off, {}, {}, 1));
    std::uint64_t pages = 0;
    // Each file takes whole pages: 4097 bytes count as two.
    for (const auto& [name, bytes] : folder_bytes(roomy)) pages += (bytes.size() + kPage - 1) / kPage;
    // Rounded down to whole pages before multiplying. One second of WAV is 176444 bytes or 44
    // pages, so 24 tracks take 1056 pages and the disk gets 704, room for at most 16 of them.
    const std::uint64_t disk_bytes = pages * 2 / 3 * kPage;

    // Each export gets a fresh disk of that size on the same folder, so
    // that the paths in their errors are the same.
    const auto mount_point = dir / fmt::format("{}-disk", way.name);
    // A trial mount, skipping the test where the system doesn't permit one. The probe's lifetime
    // ends with this statement, so it is gone before the exports use the same folder.
    if (runtime::testing::SmallDisk probe(mount_point, disk_bytes); !probe.mounted()) GTEST_SKIP() << probe.why();
    struct Left {
      std::string outcome;
      std::map<std::string, std::vector<std::uint8_t>> files;
    };
    // The disk lives as long as one call. The files are read into memory in the return expression,
    // before its destructor runs, so they can be compared afterwards.
    auto export_by = [&](std::size_t workers) {
      runtime::testing::SmallDisk disk(mount_point, disk_bytes);
      EXPECT_TRUE(disk.mounted()) << disk.why();
      auto ok = export_with(source, scan, jobs_in(disk / "tracks"), way.profile, nullptr, Denoise::Off, {}, {}, workers);
      return Left{ok ? std::string("success") : ok.error().full(), folder_bytes(disk / "tracks")};
    };
    const Left one = export_by(1);
    EXPECT_TRUE(one.outcome.ends_with("No space left on device (os error 28)")) << one.outcome;
    // The disk must fill in the middle of the export. With nearly no tracks or nearly the full set
    // in place, equal results would say little about the order in which space is taken.
    ASSERT_GT(one.files.size(), 2u);
    ASSERT_LT(one.files.size(), kTracks - 2);
    for (const std::size_t workers : {std::size_t{4}, std::size_t{8}}) {
      SCOPED_TRACE(fmt::format("{} writers", workers));
      const Left side_by_side = export_by(workers);
      // The error text contains the failing track's path, so equal texts mean that the same track
      // failed for the same reason.
      EXPECT_EQ(side_by_side.outcome, one.outcome);
      std::vector<std::string> names;
      for (const auto& [name, bytes] : side_by_side.files) names.push_back(name);
      EXPECT_EQ(names.size(), one.files.size()) << fmt::format("{}", fmt::join(names, ", "));
      EXPECT_TRUE(side_by_side.files == one.files) << "the files differ from one writer's";
    }
  }
}

// When the export says it has written its tracks, they are on the disk: the
// system holds none of their pages unwritten, so that a record naming them,
// written next, never outlives them on a power loss.
TEST(TrackExport, TheTracksAreOnTheDiskWhenTheExportReturns) {
  oracle::Scratch dir;
  // Without a system that can tell the two kinds of page apart, the counts below would mean
  // nothing, so the test is skipped and not passed.
  if (!runtime::testing::tells_written_pages(dir.path()))
    GTEST_SKIP() << "this system does not tell written pages from pages on the disk here";
  const Sources src = sources_of(dir, 30);
  for (const WayCase& way : kWays) {
    SCOPED_TRACE(way.name);
    const auto folder = dir / way.name;
    std::vector<ExportJob> jobs;
    // Six tracks of five seconds cover the 30-second recording.
    for (std::uint64_t i = 0; i < 6; ++i)
      jobs.push_back(job_for(folder / fmt::format("{:02}.{}", i + 1, way.ext), i * 5 * 44100, (i + 1) * 5 * 44100));
    auto ok = export_with(way.mp3_source ? src.mp3 : src.wav, way.mp3_source ? src.mp3_scan : wav_scan(), jobs,
                          way.profile, nullptr, Denoise::Off, {}, {}, 4);
    ASSERT_TRUE(ok.has_value()) << ok.error().full();
    for (const ExportJob& job : jobs) {
      // Asked straight after the export returns. A sync or a long wait in between would let the
      // system write the pages by itself and hide a missing flush.
      const auto unwritten = runtime::testing::unwritten_pages(job.path);
      ASSERT_TRUE(unwritten.has_value()) << job.path;
      EXPECT_EQ(*unwritten, 0u) << job.path.filename();
    }
  }
}

}  // namespace
}  // namespace velmorin_audio::export_
