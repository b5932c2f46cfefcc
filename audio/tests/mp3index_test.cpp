/*
 * Checks the MP3 header parser and frame index against ffprobe, a small Python reader and
 * hand-built bytes. Headers are parsed straight from byte arrays, while the index tests write a
 * file into a scratch folder, build the index from its path and compare frame offsets and the end
 * of the audio. Two damage tests splice bytes into an undamaged encoding and expect its frame list
 * back, shifted by a known amount. The last test uses the index with an open file to read side
 * information and the bit reservoir. Tests that encode audio are skipped when a tool is missing.
 */
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/file.hpp"
#include "audio/mp3index.hpp"
#include "audio/tests/support/oracle.hpp"
#include "runtime/fs.hpp"

namespace {

using velmorin_audio::mp3index::Mp3Index;
using velmorin_audio::mp3index::parse_header;
namespace oracle = velmorin_audio::oracle;

bool have_tools() { return oracle::have_all({"ffprobe", "sox", "lame", "python3"}); }

using velmorin_audio::oracle::must;

// Takes one number per line and passes over blank lines and "N/A", which stands where a position
// is unknown. Other text without leading digits makes std::stoull throw.
std::vector<std::uint64_t> numbers(const std::string& text) {
  std::vector<std::uint64_t> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line != "N/A") out.push_back(std::stoull(line));
  }
  return out;
}

std::vector<std::uint64_t> ffprobe_positions(const std::filesystem::path& mp3) {
  // Prints the byte position of each packet of the first audio stream, bare and one per line, as
  // numbers() expects.
  auto r = oracle::run("ffprobe -v error -select_streams a:0 -show_entries packet=pos -of csv=p=0 " + oracle::quote(mp3));
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so only compile
  // in void functions.
  EXPECT_EQ(r.status, 0);
  return numbers(r.output);
}

// The WAV is always "src.wav" in the scratch folder, so a further call overwrites it. lame_args
// goes in unquoted so that one string can carry several options.
void make_mp3(const oracle::Scratch& dir, const std::filesystem::path& mp3, const std::string& lame_args) {
  const auto wav = dir / "src.wav";
  must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) + " synth 3 pinknoise synth 3 sine amod 2 gain -6");
  must("lame --silent " + lame_args + " " + oracle::quote(wav) + " " + oracle::quote(mp3));
}

// The undamaged file the damage tests start from: "plain.mp3" at 128 kb/s,
// its index and its bytes; none when it cannot be made, indexed or read.
struct Plain {
  // The offsets are positions in the bytes below, so a test can cut the string exactly at a frame.
  Mp3Index index;
  std::string bytes;
};
std::optional<Plain> plain_mp3(const oracle::Scratch& dir) {
  const auto plain = dir / "plain.mp3";
  make_mp3(dir, plain, "-b 128");
  auto index = Mp3Index::build(plain);
  auto bytes = runtime::fs::read_file(plain);
  if (!index || !bytes) return std::nullopt;
  return Plain{std::move(*index), std::move(*bytes)};
}

// The length is 144 * bit rate / sample rate rounded down, or 72 for the 576-sample versions, plus
// one byte when the padding bit is set. 144 * 128000 / 44100 gives 417, the padded 0x92 gives 418,
// and 72 * 64000 / 22050 gives 208.
TEST(ParseHeader, ReadsTheLayerThreeTables) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t len;
    std::uint32_t rate, kbps, spf;
    std::uint16_t channels;
    std::uint8_t version;
  } cases[] = {
      {{0xFF, 0xFB, 0x90, 0x00}, 417, 44100, 128, 1152, 2, 0},
      {{0xFF, 0xFB, 0x92, 0x00}, 418, 44100, 128, 1152, 2, 0},
      {{0xFF, 0xFB, 0xE4, 0xC0}, 960, 48000, 320, 1152, 1, 0},
      {{0xFF, 0xF3, 0x80, 0x40}, 208, 22050, 64, 576, 2, 1},
      {{0xFF, 0xE3, 0x18, 0xC0}, 72, 8000, 8, 576, 1, 2},
  };
  for (const auto& c : cases) {
    auto h = parse_header(c.bytes);
    // Must stop here on failure, as the checks below dereference the header. The cast to int
    // prints the byte as a number instead of a character.
    ASSERT_TRUE(h) << int(c.bytes[1]);
    EXPECT_EQ(h->frame_len, c.len);
    EXPECT_EQ(h->sample_rate, c.rate);
    EXPECT_EQ(h->kbps, c.kbps);
    EXPECT_EQ(h->samples_per_frame, c.spf);
    EXPECT_EQ(h->channels, c.channels);
    EXPECT_EQ(h->version, c.version);
  }
  const std::vector<std::uint8_t> rejected[] = {
      {0xFF, 0xFB, 0x90},        // too short
      {0xFE, 0xFB, 0x90, 0x00},  // no sync
      {0xFF, 0xEB, 0x90, 0x00},  // reserved version
      {0xFF, 0xFD, 0x90, 0x00},  // layer II
      {0xFF, 0xFB, 0x00, 0x00},  // free format
      {0xFF, 0xFB, 0xF0, 0x00},  // bad bit rate
      {0xFF, 0xFB, 0x9C, 0x00},  // reserved sample rate
  };
  for (const auto& b : rejected) EXPECT_FALSE(parse_header(b)) << int(b[1]) << " " << int(b[2]);
}

TEST(Mp3IndexBuild, OffsetsAreFfprobesPacketPositionsAndEndExcludesTheId3v1Tag) {
  if (!have_tools()) GTEST_SKIP() << "ffprobe, sox, lame or python3 missing";
  oracle::Scratch dir;
  struct Case {
    const char* name;
    const char* lame;
    bool id3v1;
  } cases[] = {{"vbr.mp3", "-V2", false}, {"cbr.mp3", "-b 128 --id3v1-only --tt Title", true}, {"mono22.mp3", "-m m --resample 22.05 -b 48", false}};
  for (const auto& c : cases) {
    const auto mp3 = dir / c.name;
    make_mp3(dir, mp3, c.lame);
    auto idx = Mp3Index::build(mp3);
    ASSERT_TRUE(idx) << idx.error().full();
    // Comparing the whole list catches a missed, an extra and a shifted frame alike.
    EXPECT_EQ(idx->offsets, ffprobe_positions(mp3)) << c.name;
    const std::uint64_t size = std::filesystem::file_size(mp3);
    // An ID3v1 tag is a fixed 128 bytes at the very end of the file.
    EXPECT_EQ(idx->end, size - (c.id3v1 ? 128 : 0)) << c.name;
    EXPECT_LE(idx->min_kbps, idx->avg_kbps);
    EXPECT_LE(idx->avg_kbps, idx->max_kbps);
  }
  auto cbr = Mp3Index::build(dir / "cbr.mp3");
  EXPECT_EQ(cbr->min_kbps, 128u);
  EXPECT_EQ(cbr->max_kbps, 128u);
  EXPECT_EQ(cbr->avg_kbps, 128u);
  EXPECT_EQ(cbr->samples_per_frame, 1152u);
  auto mono = Mp3Index::build(dir / "mono22.mp3");
  // At 22.05 kHz lame writes MPEG-2, whose Layer III frames hold 576 samples instead of 1152.
  EXPECT_EQ(mono->samples_per_frame, 576u);
  EXPECT_EQ(mono->sample_rate, 22050u);
  EXPECT_EQ(mono->channels, 1u);
}

TEST(Mp3IndexBuild, SkipsAnId3v2TagWithFooterAndFalseSyncInside) {
  if (!have_tools()) GTEST_SKIP() << "ffprobe, sox, lame or python3 missing";
  oracle::Scratch dir;
  const auto plain = plain_mp3(dir);
  ASSERT_TRUE(plain);
  const Mp3Index& base = plain->index;
  // Tag size bytes 00 00 02 01 are 257 in 7-bit groups; with the footer flag the
  // audio starts at 10 + 257 + 10. The body is full of frame-like sync bytes.
  std::string tag = std::string("ID3\x04\x00\x10\x00\x00\x02\x01", 10);
  // Repeats FF FB 90 00, which ParseHeader accepts as a 417-byte frame, so a search that starts
  // inside the tag would meet believable headers. The last 10 bytes take the footer's place but
  // hold the same pattern.
  for (int i = 0; i < 257 + 10; ++i) tag += (i % 4 == 0) ? '\xFF' : (i % 4 == 1) ? '\xFB' : (i % 4 == 2) ? '\x90' : '\x00';
  ASSERT_TRUE(runtime::fs::write_file(dir / "tagged.mp3", tag + plain->bytes));
  auto idx = Mp3Index::build(dir / "tagged.mp3");
  ASSERT_TRUE(idx) << idx.error().full();
  ASSERT_EQ(idx->offsets.size(), base.offsets.size());
  // Measured from the plain file's first offset, which need not be zero.
  EXPECT_EQ(idx->offsets.front(), base.offsets.front() + 277);
  EXPECT_EQ(idx->end, base.end + 277);
}

TEST(Mp3IndexBuild, GarbageBetweenFramesIsSkippedByteByByte) {
  if (!have_tools()) GTEST_SKIP() << "ffprobe, sox, lame or python3 missing";
  oracle::Scratch dir;
  const auto plain = plain_mp3(dir);
  ASSERT_TRUE(plain);
  const Mp3Index& base = plain->index;
  std::string audio = plain->bytes;
  const std::size_t cut = static_cast<std::size_t>(base.offsets[20]);
  // The four header bytes and seven letters make the 11 bytes of the shift. The header alone looks
  // valid, but 417 bytes on from it lies the middle of the real frame 20, so it must not be
  // listed.
  audio.insert(cut, std::string("\xFF\xFB\x90\x00garbage", 11));
  ASSERT_TRUE(runtime::fs::write_file(dir / "junk.mp3", audio));
  auto idx = Mp3Index::build(dir / "junk.mp3");
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->offsets.size(), base.offsets.size());
  EXPECT_EQ(idx->offsets[19], base.offsets[19]);
  EXPECT_EQ(idx->offsets[20], base.offsets[20] + 11);
}

TEST(Mp3IndexBuild, FailsWithTheMessagesOfItsKind) {
  oracle::Scratch dir;
  const std::string noise = oracle::noise_bytes(30000, 7);
  ASSERT_TRUE(runtime::fs::write_file(dir / "noise.mp3", noise));
  auto r = Mp3Index::build(dir / "noise.mp3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no MPEG Layer III frames found");
  // The tag claims 127 bytes of body, but the file ends right after its ten-byte header.
  ASSERT_TRUE(runtime::fs::write_file(dir / "short.mp3", std::string("ID3\x03\x00\x00\x00\x00\x00\x7f", 10)));
  EXPECT_EQ(Mp3Index::build(dir / "short.mp3").error().message(), "no MPEG Layer III frames found");
  // Only an information frame: a 417-byte frame with zero side information and "Info".
  std::string info = std::string("\xFF\xFB\x90\x00", 4) + std::string(32, '\0') + "Info";
  // 417 is the length the header FF FB 90 00 stands for, so the frame is complete. It counts as a
  // Layer III frame but not as audio, hence the different message.
  info.resize(417, '\0');
  ASSERT_TRUE(runtime::fs::write_file(dir / "info.mp3", info));
  EXPECT_EQ(Mp3Index::build(dir / "info.mp3").error().message(), "no MPEG audio frames found");
  EXPECT_TRUE(Mp3Index::build(dir / "missing.mp3").error().is_not_found());
}

TEST(Mp3Index, SideInfoAndReservoirAgreeWithAnIndependentReader) {
  if (!have_tools()) GTEST_SKIP() << "ffprobe, sox, lame or python3 missing";
  oracle::Scratch dir;
  const auto mp3 = dir / "vbr.mp3";
  make_mp3(dir, mp3, "-V0");
  auto idx = Mp3Index::build(mp3);
  ASSERT_TRUE(idx);
  // python reads the frames at ffprobe's positions and prints, per frame,
  // main_data_begin, its own main-data byte count and the hex of the 300 bytes of
  // main data before it (zeros in front when there are fewer).
  std::string offsets;
  // Leaves a trailing comma, whose empty item the script drops.
  for (auto o : idx->offsets) offsets += std::to_string(o) + ",";
  // The end of the audio is added as a last offset so that the final frame has a length too.
  // main_data_begin is 9 bits wide in MPEG-1 and 8 bits in the later versions, and the side
  // information that follows the optional CRC varies with version and channel count.
  const std::string script = R"PY(
import sys
data = open(sys.argv[1], 'rb').read()
offs = [int(x) for x in sys.argv[2].split(',') if x] + [int(sys.argv[3])]
def hdr(o):
    b1, b3 = data[o+1], data[o+3]
    mpeg1 = ((b1 >> 3) & 3) == 3
    mono = (b3 >> 6) == 3
    side = (17 if mono else 32) if mpeg1 else (9 if mono else 17)
    crc = 2 if (b1 & 1) == 0 else 0
    return mpeg1, side, crc
md = []
for i in range(len(offs) - 1):
    mpeg1, side, crc = hdr(offs[i])
    p = offs[i] + 4 + crc
    mdb = ((data[p] << 1) | (data[p+1] >> 7)) if mpeg1 else data[p]
    md.append(data[offs[i] + 4 + crc + side:offs[i+1]])
    before = b''.join(md[:-1])[-300:]
    before = bytes(300 - len(before)) + before
    print(mdb, len(md[-1]), before.hex())
)PY";
  ASSERT_TRUE(runtime::fs::write_file(dir / "walk.py", script));
  auto r = oracle::run("python3 " + oracle::quote(dir / "walk.py") + " " + oracle::quote(mp3) + " " + offsets + " " +
                       std::to_string(idx->end));
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.output);
  auto f = velmorin_audio::file::File::open(mp3);
  ASSERT_TRUE(f);
  std::size_t borrowing = 0;
  for (std::size_t i = 0; i < idx->offsets.size(); ++i) {
    unsigned mdb;
    std::uint64_t own;
    std::string hex;
    ASSERT_TRUE(lines >> mdb >> own >> hex) << i;
    auto si = idx->side_info(f->fd(), i);
    ASSERT_TRUE(si);
    EXPECT_EQ(si->main_data_begin, mdb) << i;
    EXPECT_EQ(si->main_data_bytes, own) << i;
    borrowing += mdb > 0;
    // Asks for 300 bytes whatever main_data_begin says, so the read often spans frames and must
    // leave out their headers and side information.
    auto res = idx->reservoir_before(f->fd(), i, 300);
    ASSERT_TRUE(res);
    std::string got;
    for (std::uint8_t b : *res) got += fmt::format("{:02x}", b);
    EXPECT_EQ(got, hex) << i;
  }
  // If no frame borrowed, the main_data_begin checks would only have compared zeros.
  EXPECT_GT(borrowing, 0u) << "the fixture should use the bit reservoir";
  // Nothing comes before the first frame, so the whole request is filled with zeros.
  EXPECT_EQ(idx->reservoir_before(f->fd(), 0, 10).value(), std::vector<std::uint8_t>(10, 0));
  EXPECT_TRUE(idx->reservoir_before(f->fd(), 5, 0).value().empty());
}

}  // namespace
