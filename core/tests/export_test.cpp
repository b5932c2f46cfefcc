/*
 * Checks export defaults and labels, size estimates, warnings, the track plan and file name
 * cleaning against exact expected values. The plan tests build an edit with `edit_with`, pass it
 * to `plan` with the default settings or those from `naming`, and compare either the whole planned
 * tracks or, through `files`, just their names. User-facing texts are compared literally, so
 * rewording a label or a warning means changing it here too.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/export.hpp"

namespace {

using namespace velmorin_core::export_;
using velmorin_core::edit::RecordingEdit;
using velmorin_core::edit::Split;
using velmorin_core::edit::SplitState;
using velmorin_core::edit::TrackMeta;

// The first entry becomes the head and entry i a split at i * spacing, so four tracks at the
// default spacing start at 0, 100, 200 and 300. The list must not be empty: `at(0)` throws on an
// empty one.
RecordingEdit edit_with(std::vector<TrackMeta> tracks, std::uint64_t spacing = 100) {
  RecordingEdit e;
  e.head = tracks.at(0);
  for (size_t i = 1; i < tracks.size(); ++i) {
    e.splits.push_back(Split{i * spacing, SplitState::Suggested, std::nullopt, tracks[i]});
  }
  return e;
}

std::vector<std::string> files(const std::vector<PlannedTrack>& plan) {
  std::vector<std::string> out;
  for (const auto& p : plan) out.push_back(p.file);
  return out;
}

// Default settings except for the name template, so a plan test varies nothing else.
ExportSettings naming(std::string templ) {
  ExportSettings s;
  s.naming = std::move(templ);
  return s;
}

TEST(ExportSettings, DefaultsAndLabels) {
  const ExportSettings s;
  EXPECT_EQ(s.naming, "{nn} - {title}");
  EXPECT_EQ(s.profile, Profile::original());
  EXPECT_EQ(s.normalize, Normalize::off());
  EXPECT_EQ(s.denoise, Denoise::Off);
  EXPECT_EQ(s.video.crf, 18);

  EXPECT_EQ(Profile::original().label(), "Original (lossless copy)");
  EXPECT_EQ(Profile::mp3_vbr(2).label(), "MP3 VBR V2 (~190 kbps)");
  EXPECT_EQ(Profile::mp3_vbr(2).short_(), "MP3 V2");
  EXPECT_EQ(Profile::mp3_cbr(320).label(), "MP3 CBR 320 kbps");
  EXPECT_EQ(Profile::mp3_cbr(320).short_(), "MP3 320k");
  EXPECT_EQ(Profile::flac().label(), "FLAC (lossless)");
  EXPECT_EQ(Profile::wav16().short_(), "WAV 16");
  EXPECT_EQ(Normalize::off().label(), "Loudness unchanged");
  EXPECT_EQ(Normalize::track(-14.0f).label(), "Each track to -14 LUFS");
  EXPECT_EQ(Normalize::album(-16.5f).label(), "Whole recording to -16.5 LUFS");
  // 18, 19, 23 and 24 sit on both sides of the two label boundaries: 18 is still high quality, 19
  // to 23 standard, 24 already small files.
  EXPECT_EQ(VideoProfile{18}.label(), "MP4 \u00b7 high quality");
  EXPECT_EQ(VideoProfile{19}.label(), "MP4 \u00b7 standard");
  EXPECT_EQ(VideoProfile{23}.label(), "MP4 \u00b7 standard");
  EXPECT_EQ(VideoProfile{24}.label(), "MP4 \u00b7 small files");
  EXPECT_EQ(denoise_name(Denoise::Medium), "medium");

  EXPECT_EQ(Profile::mp3_vbr(2), Profile::mp3_vbr(2));
  EXPECT_NE(Profile::mp3_vbr(2), Profile::mp3_vbr(3));
  EXPECT_EQ((Profile{Profile::Kind::Flac, 7, 9}), Profile::flac());  // fields of other variants do not count
}

TEST(ExportSettings, EstimateBytes) {
  SourceFacts wav{16, 1411, 44100, 2, false, true};
  // Bit rates turn into bytes at 125 bytes per kilobit: 128 * 125 * 10 s = 160000.
  EXPECT_EQ(estimate_bytes(Profile::mp3_cbr(128), wav, 10.0), 160000u);
  // A quality past the end of the VBR scale (0 to 9) still gives an estimate, here at 65 kbps:
  // 81250 bytes.
  EXPECT_EQ(estimate_bytes(Profile::mp3_vbr(12), wav, 10.0), 10u * 65 * 125);
  // Plain PCM: 44100 frames * 2 channels * 2 bytes = 176400 for one second.
  EXPECT_EQ(estimate_bytes(Profile::wav16(), wav, 1.0), 176400u);
  // FLAC is taken as 0.58 of the 16-bit PCM size: 176400 * 0.58 = 102312.
  EXPECT_EQ(estimate_bytes(Profile::flac(), wav, 1.0), 102312u);
  SourceFacts hi{24, 0, 48000, 2, false, false};
  EXPECT_EQ(estimate_bytes(Profile::flac(), hi, 1.0), 167040u);  // 24 bits: factor 1.5
  EXPECT_EQ(estimate_bytes(Profile::original(), hi, 1.0), 167040u);  // not copyable: as FLAC
  SourceFacts unknown{std::nullopt, 128, 44100, 2, true, true};
  // An unknown bit depth is estimated like 16 bits.
  EXPECT_EQ(estimate_bytes(Profile::flac(), unknown, 1.0), 102312u);
  // A copyable source keeps its own rate: 128 * 125 * 2 s = 32000.
  EXPECT_EQ(estimate_bytes(Profile::original(), unknown, 2.0), 32000u);
  EXPECT_EQ(estimate_bytes(Profile::original(), unknown, -5.0), 0u);
}

TEST(ExportSettings, Warnings) {
  SourceFacts video{std::nullopt, 128, 44100, 2, true, false};
  // The fallback to FLAC gives this one warning, without a second one about re-encoding a lossy
  // source.
  EXPECT_EQ(warnings(Profile::original(), video),
            (std::vector<std::string>{"The audio of a video can't be copied as is: Original exports FLAC here (an MP3 "
                                      "format gives smaller files)."}));
  // The comparison covers the order too: the general loss comes before the remark on the bit rate.
  EXPECT_EQ(warnings(Profile::mp3_cbr(320), video),
            (std::vector<std::string>{"Re-encoding a lossy source loses a little quality.",
                                      "The source is only ~128 kbps: 320 kbps makes files bigger without sounding better."}));
  // The same facts with a higher sample rate add the resampling warning at the end of the list,
  // hence `back()`.
  video.rate = 96000;
  EXPECT_EQ(warnings(Profile::mp3_cbr(320), video).back(), "MP3 tops out at 48 kHz; the 96000 Hz source will be resampled.");
  SourceFacts mp3{std::nullopt, 192, 44100, 2, true, true};
  // A lossy source that can be copied gets a text that points to Original, which the video above
  // could not offer.
  EXPECT_EQ(warnings(Profile::mp3_vbr(2), mp3),
            (std::vector<std::string>{"Re-encoding MP3 loses a little quality; Original keeps the source exactly."}));
  EXPECT_EQ(warnings(Profile::wav16(), mp3),
            (std::vector<std::string>{"The source is lossy (~192 kbps): WAV 16 keeps exactly that quality in a much larger file."}));
  EXPECT_TRUE(warnings(Profile::original(), mp3).empty());
  SourceFacts deep{24, 2304, 48000, 2, false, true};
  EXPECT_EQ(warnings(Profile::wav16(), deep), (std::vector<std::string>{"Reduces the 24-bit source to 16-bit."}));
}

TEST(ExportPlan, NumbersTitlesAndBounds) {
  // The dropped second track takes no number, so the untitled third one is "Track 2" of 3. The
  // silence from 190 to 210 covers its start at 200, which moves to 210. The blanks around "Intro"
  // are trimmed.
  RecordingEdit e = edit_with({{"  Intro ", false}, {"", true}, {"", false}, {"Outro", false}});
  e.silences.push_back({190, 210, false});
  const auto p = plan(e, 400, "Set", ExportSettings{});
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], (PlannedTrack{"Intro", "01 - Intro", 1, 3, 0, 100}));
  EXPECT_EQ(p[1], (PlannedTrack{"Track 2", "02 - Track 2", 2, 3, 210, 300}));
  EXPECT_EQ(p[2], (PlannedTrack{"Outro", "03 - Outro", 3, 3, 300, 400}));

  std::vector<TrackMeta> many(120);
  // `{nn}` is padded to the digits of the track count, with at least two: 120 tracks give "001",
  // nine tracks still give "09".
  const auto wide = plan(edit_with(many), 120 * 100, "Set", ExportSettings{});
  EXPECT_EQ(wide.front().file, "001 - Track 1");
  EXPECT_EQ(wide.back().file, "120 - Track 120");
  std::vector<TrackMeta> nine(9);
  EXPECT_EQ(plan(edit_with(nine), 900, "Set", ExportSettings{})[8].file, "09 - Track 9");

  // With each track dropped the plan is empty, not an error.
  RecordingEdit dropped = edit_with({{"A", true}, {"B", true}});
  EXPECT_TRUE(plan(dropped, 1000, "Set", ExportSettings{}).empty());
}

TEST(ExportPlan, PlaceholdersAreReplacedInOrder) {
  // The title carries placeholders itself to show the order: its `{nn}` and `{n}` survive because
  // numbers are filled in before the title, while its `{source}` becomes "Live" because the source
  // comes after. The inserted `{title}` is not expanded again.
  const RecordingEdit e = edit_with({{"{source} {nn} {n} {title}", false}});
  const auto p = plan(e, 100, "Live", naming("{n}. {title} ({source}) {nn}"));
  EXPECT_EQ(p[0].file, "1. Live {nn} {n} {title} (Live) 01");
}

// Names that differ just in ASCII case would be one file on a case-insensitive file system, so the
// later one gets a suffix and keeps its spelling. The suffix is the track's own number, not the
// next free one: in the last case the third track tries "A (3)" although "A (2)" is free, and on
// finding it taken gets a further "(2)".
TEST(ExportPlan, FileNamesAreUniqueIgnoringAsciiCase) {
  EXPECT_EQ(files(plan(edit_with({{"Intro", false}, {"Intro", false}}), 1000, "S", naming("{title}"))),
            (std::vector<std::string>{"Intro", "Intro (2)"}));
  EXPECT_EQ(files(plan(edit_with({{"intro", false}, {"INTRO", false}}), 1000, "S", naming("{title}"))),
            (std::vector<std::string>{"intro", "INTRO (2)"}));
  EXPECT_EQ(files(plan(edit_with({{"", false}, {"", false}, {"", false}}), 1000, "S", naming("Fixed"))),
            (std::vector<std::string>{"Fixed", "Fixed (2)", "Fixed (3)"}));
  // The numbered name of the third track is already taken by the first.
  EXPECT_EQ(files(plan(edit_with({{"A (3)", false}, {"A", false}, {"A", false}}), 1000, "S", naming("{title}"))),
            (std::vector<std::string>{"A (3)", "A", "A (3) (2)"}));
}

TEST(Sanitize, MakesSafeFileNames) {
  EXPECT_EQ(sanitize("a/b:c"), "a_b_c");
  // Blanks and dots go from both ends; a name with nothing left becomes "untitled".
  EXPECT_EQ(sanitize("  ..Song..  "), "Song");
  EXPECT_EQ(sanitize("..."), "untitled");
  EXPECT_EQ(sanitize(""), "untitled");
  // Ten characters give ten underscores: the two bytes of U+0085 count as one control character.
  EXPECT_EQ(sanitize("q\"*<>?\\|\x01\x7f" "\xc2\x85" "x"), "q__________x");
  EXPECT_EQ(sanitize(std::string(200, 'x')), std::string(180, 'x'));
  EXPECT_EQ(sanitize("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(Sanitize, NonAsciiNamesLeaveRoomForTheSuffixWithinTheNameLimit) {
  std::string long_name;
  for (int i = 0; i < 180; ++i) long_name += "\xe6\x9b\xb2";  // 3 bytes each
  const std::string s = sanitize(long_name);
  // The 540 bytes of input are cut at a character boundary: 66 * 3 = 198.
  EXPECT_EQ(s.size(), 198u);  // 66 whole characters
  // The longest temporary names: "{stem}.{pid}.wav.part" and
  // ".{name}.{pid}.{serial}.tmp", a process id taking up to 7 digits.
  EXPECT_LE(s.size() + std::string(" (12).4194304.wav.part").size(), 255u);
  // 198 bytes of name plus 32 of decoration make 230, within the 255 bytes that common file
  // systems allow for a name.
  EXPECT_LE(s.size() + std::string(". (12).flac.4194304.99999999.tmp").size(), 255u);
  EXPECT_EQ(s.substr(0, 3), "\xe6\x9b\xb2");
}

}  // namespace
