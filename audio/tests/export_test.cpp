/*
 * Checks the tag an export job produces: the text of its ReplayGain fields and the bytes of the
 * ID3v2.3 tag put in front of the audio. Some tests compare fields or bytes directly with expected
 * values. The others write the tag to a scratch folder, let an outside program read it (a small
 * Python reader, or ffprobe on a real MP3) and compare the JSON it prints. Tests that need outside
 * programs skip themselves when one is missing.
 */
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/export.hpp"
#include "audio/tests/support/oracle.hpp"
#include "audio/tests/support/tolerances.hpp"

namespace {

using velmorin_audio::export_::ExportJob;
using velmorin_audio::export_::id3v2;
using velmorin_audio::export_::ReplayGain;
namespace oracle = velmorin_audio::oracle;
using namespace velmorin_audio::tolerances;
using Fields = std::vector<std::pair<std::string, std::string>>;

// An ID3v2.3 reader written from the format's description, independent of ours:
// prints the header and every frame as JSON.
constexpr const char* kId3Reader = R"PY(
import json, sys
data = open(sys.argv[1], 'rb').read()
assert data[:3] == b'ID3', 'magic'
size = 0
for b in data[6:10]:
    assert b < 0x80, 'synchsafe'
    size = (size << 7) | b
body = data[10:10 + size]
assert len(body) == size, 'short tag'
frames, pos = [], 0
while pos < len(body):
    fid = body[pos:pos + 4].decode('ascii')
    n = int.from_bytes(body[pos + 4:pos + 8], 'big')
    flags = body[pos + 8:pos + 10]
    payload = body[pos + 10:pos + 10 + n]
    assert len(payload) == n, 'short frame'
    pos += 10 + n
    f = {'id': fid, 'flags': flags.hex(), 'raw': payload.hex()}
    if fid == 'TXXX':
        assert payload[0] == 0
        name, value = payload[1:].split(b'\x00', 1)
        f['name'] = name.decode('latin-1')
        f['value'] = value.decode('latin-1')
    else:
        f['encoding'] = payload[0]
        f['text'] = payload[1:].decode('utf-16')
    frames.append(f)
print(json.dumps({'version': [data[3], data[4]], 'flags': data[5], 'size': size,
                  'total': len(data), 'frames': frames}))
)PY";

// Takes the length from the iterators, so zero bytes inside a tag survive and comparisons cover
// the whole of it.
std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Binary mode keeps newline bytes as they are, and the stream closes on return, so a program
// started next finds the complete file.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A failed assertion in the reader gives a nonzero status, which is recorded with its output;
// output that isn't JSON then makes the parse throw, which ends the test. File names are fixed, so
// a second call with the same folder overwrites the first call's files.
nlohmann::json parse_with_python(const oracle::Scratch& dir, const std::vector<std::uint8_t>& tag) {
  write_bytes(dir / "reader.py", kId3Reader);
  write_bytes(dir / "tag.id3", bytes_of(tag));
  const oracle::Ran ran = oracle::run("python3 " + oracle::quote(dir / "reader.py") + " " + oracle::quote(dir / "tag.id3"), true);
  EXPECT_EQ(ran.status, 0) << ran.output;
  return nlohmann::json::parse(ran.output);
}

TEST(ReplayGainFields, GainsShowSignAndTwoDecimalsPeaksSixDecimals) {
  struct Case {
    ReplayGain rg;
    Fields want;
  };
  // The album pair (gain, peak) comes first in the initializer but last in the fields. Rounding
  // cases: -0.004 rounds to zero and must not keep its minus sign, while -0.005001 lies just past
  // the half and becomes -0.01. -7.125 is exact in binary, a true tie, and goes to the even digit:
  // -7.12.
  const Case cases[] = {
      {{std::nullopt, -3.2, 1.0}, {{"REPLAYGAIN_TRACK_GAIN", "-3.20 dB"}, {"REPLAYGAIN_TRACK_PEAK", "1.000000"}}},
      {{std::nullopt, 1.5, 0.5}, {{"REPLAYGAIN_TRACK_GAIN", "+1.50 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.500000"}}},
      {{std::nullopt, 0.0, std::pow(10.0, -1.0 / 20.0)},
       {{"REPLAYGAIN_TRACK_GAIN", "+0.00 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.891251"}}},
      {{std::nullopt, -0.004, 0.0}, {{"REPLAYGAIN_TRACK_GAIN", "+0.00 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.000000"}}},
      {{std::nullopt, -0.005001, 0.0}, {{"REPLAYGAIN_TRACK_GAIN", "-0.01 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.000000"}}},
      {{std::pair{-7.125, 0.25}, 12.345, 1.2345675},
       {{"REPLAYGAIN_TRACK_GAIN", "+12.35 dB"},
        {"REPLAYGAIN_TRACK_PEAK", "1.234568"},
        {"REPLAYGAIN_ALBUM_GAIN", "-7.12 dB"},
        {"REPLAYGAIN_ALBUM_PEAK", "0.250000"}}},
  };
  // Fields is a vector of pairs, so this checks the order of the fields as well as their text.
  for (const Case& c : cases) EXPECT_EQ(c.rg.fields(), c.want);
}

TEST(Id3v2, FreshJobTagsOnlyTitleAlbumAndNumber) {
  const ExportJob fresh;
  EXPECT_EQ(fresh.gain, 0.0);
  EXPECT_FALSE(fresh.replay_gain.has_value());
  // With nothing to tag, only the ten-byte header remains, its size zero. The explicit length is
  // needed because the string would otherwise end at the first zero byte.
  EXPECT_EQ(bytes_of(id3v2(fresh)), std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10));

  ExportJob job;
  job.title = "Ab";
  job.number = 3;
  job.total = 12;
  // Size 0x26 is 38, the two frames of 17 and 21 bytes without the tag header. TIT2's 7 payload
  // bytes are one for the encoding, two for the byte order mark and four for "Ab" in UTF-16. The
  // literals are split so that the A isn't read as part of \xFE, nor a digit as part of \0.
  const std::string want = std::string("ID3\x03\x00\x00\x00\x00\x00\x26", 10) +                    //
                           std::string("TIT2\x00\x00\x00\x07\x00\x00\x01\xFF\xFE" "A\0b\0", 17) +  //
                           std::string("TRCK\x00\x00\x00\x0B\x00\x00\x01\xFF\xFE" "3\0/\0" "1\0" "2\0", 21);
  EXPECT_EQ(bytes_of(id3v2(job)), want);
}

TEST(Id3v2, TitleBeyondTheBasicPlaneParsesInPythonAsUtf16WithSurrogates) {
  if (!oracle::have("python3")) GTEST_SKIP() << "python3 missing";
  oracle::Scratch dir;
  ExportJob job;
  // Above U+FFFF, so UTF-16 needs two units: 0x1F3B5 - 0x10000 = 0xF3B5, whose upper bits 0x3C
  // give D83C and lower ten bits 0x3B5 give DFB5.
  job.title = "Tëst \xF0\x9F\x8E\xB5";  // U+1F3B5
  job.album = "";
  job.number = 3;
  job.total = 12;
  const nlohmann::json got = parse_with_python(dir, id3v2(job));
  EXPECT_EQ(got["version"], nlohmann::json::array({3, 0}));
  EXPECT_EQ(got["flags"], 0);
  // Must stop the test here, since the lines below index both frames.
  ASSERT_EQ(got["frames"].size(), 2u);
  const auto& tit2 = got["frames"][0];
  EXPECT_EQ(tit2["id"], "TIT2");
  EXPECT_EQ(tit2["flags"], "0000");
  EXPECT_EQ(tit2["encoding"], 1);
  EXPECT_EQ(tit2["text"], "Tëst \xF0\x9F\x8E\xB5");
  // BOM, then T ë s t space, then the surrogate pair D83C DFB5, no terminator.
  EXPECT_EQ(tit2["raw"], "01fffe5400eb00730074002000" "3cd8b5df");
  const auto& trck = got["frames"][1];
  EXPECT_EQ(trck["id"], "TRCK");
  EXPECT_EQ(trck["text"], "3/12");
}

TEST(Id3v2, ReplayGainBecomesTxxxFramesInOrderAndLongTagsUseSynchsafeSizes) {
  if (!oracle::have("python3")) GTEST_SKIP() << "python3 missing";
  oracle::Scratch dir;
  ExportJob job;
  // In UTF-16 these take 600 bytes, well past 127, the most one synchsafe byte can hold.
  job.title = std::string(300, 'x');
  job.album = "Live";
  job.replay_gain = ReplayGain{std::nullopt, -3.2, 0.5};
  nlohmann::json got = parse_with_python(dir, id3v2(job));
  ASSERT_EQ(got["frames"].size(), 4u);
  EXPECT_EQ(got["frames"][0]["text"], std::string(300, 'x'));
  EXPECT_EQ(got["frames"][1]["id"], "TALB");
  EXPECT_EQ(got["frames"][2]["name"], "REPLAYGAIN_TRACK_GAIN");
  EXPECT_EQ(got["frames"][2]["value"], "-3.20 dB");
  EXPECT_EQ(got["frames"][3]["name"], "REPLAYGAIN_TRACK_PEAK");
  EXPECT_EQ(got["frames"][3]["value"], "0.500000");
  // The stored size leaves out the ten-byte header, and nothing may follow the last frame.
  EXPECT_EQ(got["size"].get<int>() + 10, got["total"].get<int>());
  EXPECT_GT(got["size"].get<int>(), 0x7F);  // the size really spans several synchsafe bytes

  job.replay_gain->album = std::pair{1.5, 0.75};
  got = parse_with_python(dir, id3v2(job));
  ASSERT_EQ(got["frames"].size(), 6u);
  const char* names[] = {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_ALBUM_GAIN",
                         "REPLAYGAIN_ALBUM_PEAK"};
  // Starts at 2 to pass over the title and album frames; album gain and peak come after the
  // track's.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got["frames"][2 + i]["name"], names[i]);
  EXPECT_EQ(got["frames"][4]["value"], "+1.50 dB");
  EXPECT_EQ(got["frames"][5]["value"], "0.750000");
}

TEST(Id3v2, FfprobeReadsTheTagInFrontOfRealMp3Frames) {
  for (const char* tool : {"sox", "lame", "ffprobe"})
    if (!oracle::have(tool)) GTEST_SKIP() << tool << " missing";
  oracle::Scratch dir;
  // Each step reads the file the one before it made, so a failed command ends the test.
  ASSERT_EQ(oracle::run("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(dir / "tone.wav") + " synth 1 sine 440", true).status, 0);
  ASSERT_EQ(oracle::run("lame --quiet -b 128 " + oracle::quote(dir / "tone.wav") + " " + oracle::quote(dir / "frames.mp3"), true).status, 0);

  ExportJob job;
  job.title = "Tëst \xF0\x9F\x8E\xB5";
  job.number = 3;
  job.total = 12;
  job.replay_gain = ReplayGain{std::pair{1.5, 0.9}, -3.2, 0.891251};
  std::ifstream in(dir / "frames.mp3", std::ios::binary);
  // Stream buffer iterators copy raw bytes without skipping whitespace; the extra parentheses keep
  // this from being parsed as a function declaration.
  const std::string frames((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  write_bytes(dir / "tagged.mp3", bytes_of(id3v2(job)) + frames);

  const oracle::Ran ran = oracle::run("ffprobe -v error -show_entries format_tags -of json " + oracle::quote(dir / "tagged.mp3"));
  ASSERT_EQ(ran.status, 0) << ran.output;
  const nlohmann::json tags = nlohmann::json::parse(ran.output)["format"]["tags"];
  EXPECT_EQ(tags["title"], "Tëst \xF0\x9F\x8E\xB5");
  EXPECT_EQ(tags["track"], "3/12");
  EXPECT_EQ(tags["REPLAYGAIN_TRACK_GAIN"], "-3.20 dB");
  EXPECT_EQ(tags["REPLAYGAIN_TRACK_PEAK"], "0.891251");
  EXPECT_EQ(tags["REPLAYGAIN_ALBUM_GAIN"], "+1.50 dB");
  EXPECT_EQ(tags["REPLAYGAIN_ALBUM_PEAK"], "0.900000");
  EXPECT_FALSE(tags.contains("album"));

  // The frames behind the tag still decode as audio.
  const oracle::Ran dur = oracle::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + oracle::quote(dir / "tagged.mp3"));
  // MP3 stores whole frames, here of 1152 samples, and 44100 / 1152 is about 38.3, so one second
  // of tone doesn't fill them evenly and needs a tolerance.
  EXPECT_NEAR(std::stod(dur.output), 1.0, kProbedSecondsTolerance);
}

}  // namespace
