/*
 * Renders the export bar over made-up scans of a minute's sound and compares what it shows with
 * literal values: option rows, tooltips, warnings, the summary with its size estimate, export
 * progress and loudness. A Bar opens one recording in an app and mounts the component on it. The
 * tests then change the app's state or fire events on nodes, call turn() so that the bar renders,
 * and fetch the nodes again to read them. Two tests put a real WAV made with sox in place, because
 * they compare the bar with what an analysis finds and an export writes.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/tests/support/jobs_fixtures.hpp"
#include "app/views/export_bar.hpp"
#include "app/views/tests/support/alone.hpp"
#include "app/views/tests/support/views_fixtures.hpp"

namespace {

namespace ex = velmorin::exporting;
using velmorin::views::export_::ExportBar;
using velmorin::views::export_::ExportBarProps;
using velmorin::views::export_::size_text;
using velmorin_audio::scan::Bitrate;
using velmorin_audio::scan::Scan;
using namespace views_test;
using velmorin_core::export_::Normalize;
using velmorin_core::export_::Profile;
using velmorin_core::export_::VideoProfile;

constexpr std::uint32_t kRate = 44100;

// A minute at 44.1 kHz, loud throughout or quiet in the given stretches.
std::shared_ptr<Scan> minute(Bitrate bitrate, std::uint64_t bytes,
                             const std::vector<std::pair<double, double>>& silences = {}) {
  // The scan is copied first, so the bitrate and size set below belong to this test's scan alone.
  auto scan = std::make_shared<Scan>(*editor_test::level_scan(kRate, 60, silences));
  scan->info.bitrate = bitrate;
  scan->info.bytes = bytes;
  return scan;
}

using Options = std::vector<std::pair<std::string, std::string>>;

// An option without a value reads "?", which no expected table holds, so the comparison fails
// instead of passing unnoticed.
Options options(Node select) {
  Options out;
  for (auto& o : select.children()) out.emplace_back(o.attr("value").value_or("?"), o.text());
  return out;
}

// The row the select shows: its value, and the one option marked selected.
std::string shown_row(Node select) {
  // The values of all marked options are joined, so two marked rows give a text such as "13" and
  // none gives an empty one. Either way it differs from the value the select reports, and the
  // check below fails.
  std::string marked;
  for (auto& o : select.children()) {
    if (o.attr("selected")) marked += o.attr("value").value_or("?");
  }
  EXPECT_EQ(select.prop("value"), marked);
  return marked;
}

// One recording open in an app with the bar mounted on it. The scan is shared with the component's
// props, so a test that changes it here changes what the next render reads.
struct Bar {
  Alone a;
  std::filesystem::path path;
  std::shared_ptr<Scan> scan;

  // The recording is opened before the component is shown, since the bar renders nothing without a
  // selected recording and its edit. From here on the member scan is used, because s has been
  // moved from.
  Bar(const std::string& file, std::shared_ptr<Scan> s, RecordingEdit edit = {}) : scan(std::move(s)) {
    path = a.open({file}, file, scan, edit);
    a.show(webui::dom::component(ExportBar, ExportBarProps{scan}));
  }
  // Changes the export settings the way the app stores them, then turns so that nodes fetched
  // afterwards show the new render.
  void settings(const std::function<void(velmorin_core::export_::ExportSettings&)>& f) {
    a.app().cutlist.update([&](auto& c) { f(c.export_); });
    turn();
  }
  std::vector<Node> selects() { return a.doc->by_tag("select"); }
  // Found by position. A video has no A/B button, so its summary is at index 4 and not 5. A new
  // child in front of it would shift both numbers, and the loudness readout's index as well.
  Node summary() { return a.doc->find("export-bar").children()[video() ? 4 : 5]; }
  // Read from what was rendered, not from the file name: find gives an empty node when there is no
  // A/B button.
  bool video() { return a.doc->find("ab-button") == Node(); }
  // The whole text must match, shortcut included. Without a match the node is empty and counts as
  // false in an expectation.
  Node button(const std::string& text) {
    for (auto& b : a.doc->by_tag("button")) {
      if (b.text() == text) return b;
    }
    return {};
  }
  // Without a warnings block the list is empty, which is how the tests state that nothing is
  // warned about.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    if (auto block = a.doc->find("warnings")) {
      for (auto& w : block.children()) {
        // Each shows as a warning sign and the text.
        std::string text = w.text();
        EXPECT_TRUE(text.starts_with("⚠ ")) << text;
        // The sign takes more than one byte in UTF-8, so the prefix is cut by its size in bytes.
        out.push_back(text.substr(std::string_view("⚠ ").size()));
      }
    }
    return out;
  }
};

// "Show.WAV": 3 s of a stereo sine at 44.1 kHz made with sox in a fresh
// folder, which holds the analyses' cache too.
struct Show {
  // Has to stay the first member: cache and wav are paths inside it. Members are destroyed in
  // reverse, so the environment variable is restored before the folder goes.
  jobs_test::ScratchDir made;
  jobs_test::EnvScope cache{"XDG_CACHE_HOME", (made / "cache").string()};
  std::filesystem::path wav = made / "Show.WAV";
  // Three seconds of 16-bit stereo are 3 × 44100 × 4 = 529 200 bytes of samples, the 529 kB that a
  // summary below expects.
  Show() { jobs_test::run(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 3 sine 440", jobs_test::sh_quote(wav))); }
};

// An option's value is its row number as text, so moving a row changes what a picked value means.
// Video swaps only the format table; loudness and noise keep the same rows.
TEST(ExportBar, TheOptionTablesAreTheRowsInOrder) {
  const Options formats = {{"0", "Original (lossless copy)"}, {"1", "MP3 VBR V0 (~245 kbps)"},
                           {"2", "MP3 VBR V2 (~190 kbps)"},   {"3", "MP3 VBR V4 (~165 kbps)"},
                           {"4", "MP3 CBR 320 kbps"},         {"5", "MP3 CBR 256 kbps"},
                           {"6", "MP3 CBR 192 kbps"},         {"7", "MP3 CBR 128 kbps"},
                           {"8", "FLAC (lossless)"},          {"9", "WAV 16-bit"}};
  const Options loudness = {{"0", "Loudness unchanged"},
                            {"1", "Whole recording to -14 LUFS"},
                            {"2", "Whole recording to -16 LUFS"},
                            {"3", "Each track to -14 LUFS"},
                            {"4", "Each track to -16 LUFS"}};
  const Options noise = {{"0", "Noise unchanged"},
                         {"1", "Reduce noise · light"},
                         {"2", "Reduce noise · medium"},
                         {"3", "Reduce noise · strong"}};
  const Options video = {{"0", "MP4 · high quality"}, {"1", "MP4 · standard"}, {"2", "MP4 · small files"}};

  // 960 000 bytes is what a minute at 128 kbps takes: 128 000 × 60 / 8.
  Bar audio("live.mp3", minute(Bitrate{Bitrate::Cbr{128}}, 960'000));
  auto s = audio.selects();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(options(s[0]), formats);
  EXPECT_EQ(s[0].attr("title"), "Export format");
  EXPECT_EQ(options(s[1]), loudness);
  EXPECT_EQ(options(s[2]), noise);
  for (auto& select : s) EXPECT_EQ(select.attr("class"), "profile");

  Bar clip("clip.mp4", minute(Bitrate{Bitrate::Cbr{128}}, 960'000));
  s = clip.selects();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(options(s[0]), video);
  EXPECT_EQ(s[0].attr("title"), "Clips are cut exactly on the splits and re-encoded (H.264 and AAC)");
  EXPECT_EQ(options(s[1]), loudness);
  EXPECT_EQ(options(s[2]), noise);
}

// Each case opens its own bar with loudness and noise settings untouched, so differences come from
// the source and the chosen profile. The same profile can act differently: Original copies a WAV
// that can be copied, but turns into FLAC for the MP3 whose scan isn't marked copyable.
TEST(ExportBar, WhatTheFormatAndTheSourceAllow) {
  const std::string byte_copy_level = "A byte copy can't change level; tracks get ReplayGain tags instead";
  const std::string level = "Loudness adjustment (never pushes true peak above -1 dBTP)";
  const std::string byte_copy_noise = "A byte copy keeps the sound exactly as it is; pick another format to reduce noise";
  const std::string learned =
      "Steady background noise (hiss, hum, room tone), learned from the recording's quietest moments, taken out of "
      "the tracks. A/B lets you hear it first";
  const std::string no_quiet =
      "This recording has no quiet moment to learn its background noise from, so the sound would not change";
  const std::string clip_noise = "Steady background noise (hiss, hum) taken out of the clips' sound";
  // Two quiet stretches, in seconds, that noise could be learned from. A case with an empty list
  // has none, which disables the noise select for audio but not for a video.
  const std::vector<std::pair<double, double>> quiet = {{10, 14}, {40, 45}};
  struct Case {
    const char* what;
    std::string file;
    bool real_wav;  // a WAV file a byte copy can be made of
    Bitrate bitrate;
    std::vector<std::pair<double, double>> silences;
    Profile profile;
    bool level_disabled;
    std::string level_title;
    bool noise_disabled;
    std::string noise_title;
    std::optional<std::string> ab_class;  // none: no A/B button
    bool ab_disabled;
    std::string summary;
    std::vector<std::string> warnings;
  };
  // The sizes follow the format. A byte copy is the source's own 999 999 bytes, shown as 1000 kB;
  // 320 kbps over 60 s is 2.4 MB, shown as 2 MB. A video's summary gives no size.
  const Case cases[] = {
      {"Original of a WAV: a byte copy in its own extension", "Set.WAV", true, Bitrate{Bitrate::Pcm{16, 706}}, quiet,
       Profile::original(), true, byte_copy_level, true, byte_copy_noise, "ab-button dim", true,
       "1 tracks · ≈ 1000 kB → Set/*.wav", {}},
      {"Original of an MP3 without a frame index: exported as FLAC", "live.mp3", false, Bitrate{Bitrate::Cbr{128}},
       quiet, Profile::original(), false, level, false, learned, "ab-button dim", true, "1 tracks · ≈ 3 MB → live/*.flac",
       {"The audio of a video can't be copied as is: Original exports FLAC here (an MP3 format gives smaller files)."}},
      {"FLAC of a lossy source without a quiet moment", "live.mp3", false, Bitrate{Bitrate::Cbr{128}}, {},
       Profile::flac(), false, level, true, no_quiet, "ab-button dim", false, "1 tracks · ≈ 3 MB → live/*.flac",
       {"The source is lossy (~128 kbps): FLAC keeps exactly that quality in a much larger file."}},
      {"an MP3 above the source's rate", "live.mp3", false, Bitrate{Bitrate::Cbr{128}}, quiet, Profile::mp3_cbr(320),
       false, level, false, learned, "ab-button", false, "1 tracks · ≈ 2 MB → live/*.mp3",
       {"Re-encoding a lossy source loses a little quality.",
        "The source is only ~128 kbps: 320 kbps makes files bigger without sounding better."}},
      {"WAV 16 of a 24-bit WAV", "deep.wav", true, Bitrate{Bitrate::Pcm{24, 1058}}, quiet, Profile::wav16(), false,
       level, false, learned, "ab-button dim", false, "1 tracks · ≈ 5 MB → deep/*.wav",
       {"Reduces the 24-bit source to 16-bit."}},
      {"a video: clips, no A/B, no warnings", "clip.mp4", false, Bitrate{Bitrate::Cbr{128}}, {}, Profile::original(),
       false, level, false, clip_noise, std::nullopt, false, "1 clips → clip/*.mp4", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bar bar(c.file, minute(c.bitrate, 999'999, c.silences));
    if (c.real_wav) {
      // Written only now because the path is known once the bar has opened it; -y replaces
      // whatever is there. The codec follows the case's bit depth.
      jobs_test::run(fmt::format("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a {} {}",
                                 c.bitrate == Bitrate{Bitrate::Pcm{24, 1058}} ? "pcm_s24le" : "pcm_s16le",
                                 jobs_test::sh_quote(bar.path)));
      // What the bar may offer is what the analysis of that file found.
      auto analysed = velmorin_audio::scan::scan(bar.path, {});
      ASSERT_TRUE(analysed) << analysed.error().full();
      EXPECT_TRUE(analysed->copyable);
      // Only this flag is taken over. The file lasts one second, while the summary needs the
      // minute and the byte count of the made-up scan. It must be set before the settings change
      // below, after which the bar is read.
      bar.scan->copyable = analysed->copyable;
    }
    bar.settings([&](auto& s) { s.profile = c.profile; });
    auto s = bar.selects();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].prop("disabled"), c.level_disabled);
    EXPECT_EQ(s[1].attr("title"), c.level_title);
    EXPECT_EQ(s[2].prop("disabled"), c.noise_disabled);
    EXPECT_EQ(s[2].attr("title"), c.noise_title);
    // With Original the button is disabled, even where FLAC is what gets exported. With FLAC and
    // WAV it works but is dimmed, and the MP3 case has it undimmed.
    auto ab = bar.a.doc->find("ab-button");
    if (c.ab_class) {
      ASSERT_TRUE(ab);
      EXPECT_EQ(ab.attr("class"), *c.ab_class);
      EXPECT_EQ(ab.prop("disabled"), c.ab_disabled);
      // The label "A/B" and the key "A" of its kbd child run together in the text.
      EXPECT_EQ(ab.text(), "A/BA");
      EXPECT_EQ(ab.children()[1].tag(), "kbd");
    } else {
      EXPECT_FALSE(ab);
    }
    EXPECT_EQ(bar.summary().attr("class"), "dim");
    EXPECT_EQ(bar.summary().text(), c.summary);
    EXPECT_EQ(bar.warnings(), c.warnings);
  }
}

// The preview names the folder and the extension of the files the export
// really writes, checked against what lands on disk: a byte copy of
// "Show.WAV" is written in the lower-case extension.
TEST(ExportBar, ThePreviewNamesTheFilesAnExportWrites) {
  // Stays alive for the whole test: it holds the source file and points the cache at its own
  // folder.
  const Show show;
  auto analysed = velmorin_audio::scan::scan(show.wav, {});
  ASSERT_TRUE(analysed) << analysed.error().full();
  auto scan = std::make_shared<Scan>(std::move(*analysed));

  Bar bar("Show.WAV", scan);
  // The export below reads the recording from disk, so the real sound has to be at the path the
  // bar opened.
  std::filesystem::copy_file(show.wav, bar.path, std::filesystem::copy_options::overwrite_existing);
  bar.settings([](auto& s) { s.profile = Profile::original(); });
  const std::string summary = bar.summary().text();
  // Checked before the cut, since substr throws when given npos.
  const std::size_t arrow = summary.find(" → ");
  ASSERT_NE(arrow, std::string::npos) << summary;
  const std::string preview = summary.substr(arrow);
  EXPECT_EQ(preview, " → Show/*.wav");

  // Copies of the edit and the settings are taken out of the callback, so the export gets the same
  // values the bar was rendered from. Recordings are keyed by key_of the path, and at() throws if
  // the edit is missing.
  const auto [edit, settings] = bar.a.app().cutlist.with([&](const auto& c) {
    return std::pair{c.recordings.at(velmorin::state::key_of(bar.path)), c.export_};
  });
  auto exported = ex::export_now(bar.path, scan, edit, settings);
  ASSERT_TRUE(exported) << exported.error().full();
  const std::filesystem::path folder = bar.path.parent_path() / "Show";
  const auto written = jobs_test::names_in(folder);
  // No splits means one track and so one file. The check also keeps the loop below from passing
  // over an empty folder.
  ASSERT_EQ(written.size(), 1u);
  for (const std::string& name : written) {
    const std::filesystem::path file = folder / name;
    EXPECT_EQ(fmt::format(" → {}/*{}", folder.filename().string(), file.extension().string()), preview) << name;
    // The copy is the recording's own sound.
    EXPECT_EQ(jobs_test::samples_of(file), jobs_test::samples_of(bar.path)) << name;
  }
}

// The bar renders again at every edit. It used to open the recording twice
// a render to learn whether a byte copy could be made: its renders now read
// the analysis alone, so a recording gone from where it was (as a slow or
// unplugged disk would be) changes nothing while the user types titles.
TEST(ExportBar, ItsRendersTakeTheByteCopyFromTheAnalysisNotTheFile) {
  const Show show;
  auto analysed = velmorin_audio::scan::scan(show.wav, {});
  ASSERT_TRUE(analysed) << analysed.error().full();
  // Without this the Original profile would export FLAC, and the summary expected below could not
  // appear.
  ASSERT_TRUE(analysed->copyable);
  RecordingEdit edit;
  edit.splits.push_back({});
  // One second into the recording, which cuts it into the two tracks the summary counts.
  edit.splits.back().at = 44100;
  Bar bar("Show.WAV", std::make_shared<Scan>(std::move(*analysed)), edit);
  std::filesystem::copy_file(show.wav, bar.path, std::filesystem::copy_options::overwrite_existing);
  bar.settings([](auto& s) { s.profile = Profile::original(); });
  // A byte copy keeps the size of the whole file, 529 200 bytes of samples and a small header,
  // however it is split.
  const std::string summary = "2 tracks · ≈ 529 kB → Show/*.wav";
  ASSERT_EQ(bar.summary().text(), summary);

  // Removed only after the summary was right once, so each later render has to manage without the
  // file.
  std::filesystem::remove(bar.path);
  for (int i = 0; i < 10; ++i) {
    // Titles go to tracks 0 and 1 in turn. An edit is what makes the bar render again.
    bar.a.app().set_title(i % 2, fmt::format("Title {}", i));
    turn();
    EXPECT_EQ(bar.summary().text(), summary) << i;
    EXPECT_EQ(bar.warnings(), std::vector<std::string>{}) << i;
  }
  // Shows that the edits did arrive, so an unchanged summary isn't merely a bar that had nothing
  // to render. The last round, i = 9, wrote to track 1, which is the one after the first split.
  EXPECT_EQ(bar.a.app().edit([](const RecordingEdit& e) { return e.splits.at(0).track.title; }), "Title 9");
}

// The unit is picked from the byte count before rounding: 999 999 stays in kB and reads "1000 kB",
// and one byte more reads "1 MB". Only GB has a decimal. The largest 64-bit value checks that
// nothing overflows on the way.
TEST(ExportBar, SizesReadInDecimalUnits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 kB"},
      {499, "0 kB"},
      {999'999, "1000 kB"},
      {1'000'000, "1 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1.0 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073.7 GB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

// The label of the option the select shows as chosen.
std::string shown_label(Node select) {
  // shown_row also checks that the marked option and the select's value agree. If no single option
  // has that value, the label is "?".
  const std::string row = shown_row(select);
  for (auto& o : select.children()) {
    if (o.attr("value") == row) return o.text();
  }
  return "?";
}

// A setting outside the table gets the number after the last row: 10 for formats, 5 for loudness,
// 3 for video.
TEST(ExportBar, AStoredSettingWithoutARowShowsItselfAsOneMoreOption) {
  struct Case {
    const char* what;
    Profile profile;
    Normalize normalize;
    velmorin_core::export_::Denoise denoise;
    std::string format_row, level_row, noise_row;
    std::string format, level;
  };
  using velmorin_core::export_::Denoise;
  // Levels are compared exactly: the float next to -14 is not the -14 row and is written out as
  // -13.999999. The first and last cases have rows of their own, so the extra options must be
  // absent before the odd settings and gone after them.
  const Case cases[] = {
      {"rows of their own", Profile::mp3_vbr(4), Normalize::track(-16), Denoise::Strong, "3", "4", "3",
       "MP3 VBR V4 (~165 kbps)", "Each track to -16 LUFS"},
      {"VBR 3 and -18 LUFS", Profile::mp3_vbr(3), Normalize::track(-18), Denoise::Light, "10", "5", "1",
       "MP3 VBR V3 (~175 kbps)", "Each track to -18 LUFS"},
      {"CBR 160 and nearly -14", Profile::mp3_cbr(160), Normalize::album(std::nextafter(-14.0f, 0.0f)), Denoise::Off,
       "10", "5", "0", "MP3 CBR 160 kbps", "Whole recording to -13.999999 LUFS"},
      {"FLAC, album -16", Profile::flac(), Normalize::album(-16), Denoise::Medium, "8", "2", "2", "FLAC (lossless)",
       "Whole recording to -16 LUFS"},
  };
  // One bar goes through all the cases, so an option left over from the case before would show up
  // in the counts.
  Bar bar("live.mp3", minute(Bitrate{Bitrate::Cbr{128}}, 960'000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bar.settings([&](auto& s) {
      s.profile = c.profile;
      s.normalize = c.normalize;
      s.denoise = c.denoise;
    });
    auto s = bar.selects();
    EXPECT_EQ(shown_row(s[0]), c.format_row);
    EXPECT_EQ(shown_label(s[0]), c.format);
    EXPECT_EQ(shown_row(s[1]), c.level_row);
    EXPECT_EQ(shown_label(s[1]), c.level);
    EXPECT_EQ(shown_row(s[2]), c.noise_row);
    // The table's rows are all there, the stored setting's own option after them.
    EXPECT_EQ(s[0].children().size(), c.format_row == "10" ? 11u : 10u);
    // Noise needs no such count, as the four settings used here each have a row.
    EXPECT_EQ(s[1].children().size(), c.level_row == "5" ? 6u : 5u);
    // Showing it stores nothing.
    EXPECT_EQ(bar.a.app().cutlist.peek().export_.profile, c.profile);
    EXPECT_EQ(bar.a.app().cutlist.peek().export_.normalize, c.normalize);
  }

  // Picking the stored setting's own option keeps it; picking a row stores
  // that row, and the extra option is gone.
  bar.settings([&](auto& s) { s.profile = Profile::mp3_vbr(3); });
  // Value 10 is the option added for VBR 3 and matches no row of the table, so choosing it must
  // leave the setting as it is.
  bar.selects()[0].fire("change", {{"value", "10"}});
  EXPECT_EQ(bar.a.app().cutlist.peek().export_.profile, Profile::mp3_vbr(3));
  bar.selects()[0].fire("change", {{"value", "1"}});
  EXPECT_EQ(bar.a.app().cutlist.peek().export_.profile, Profile::mp3_vbr(0));
  // The setting is stored as soon as the event is handled, but the extra option goes only with the
  // next render.
  turn();
  EXPECT_EQ(shown_row(bar.selects()[0]), "1");
  EXPECT_EQ(bar.selects()[0].children().size(), 10u);

  Bar clip("clip.mp4", minute(Bitrate{Bitrate::Cbr{128}}, 960'000));
  struct Clip {
    int crf;
    const char* row;
    const char* label;
  };
  // The kind in the label follows from the factor: 20 still reads as standard, 30 as small files
  // and 0 as high quality. The factor is added only when it differs from the row's own, 18, 23 or
  // 28.
  for (auto [crf, row, label] : {Clip{18, "0", "MP4 · high quality"}, Clip{23, "1", "MP4 · standard"},
                                 Clip{28, "2", "MP4 · small files"},
                                 // Told apart from the row of its kind by its factor.
                                 Clip{20, "3", "MP4 · standard (CRF 20)"}, Clip{30, "3", "MP4 · small files (CRF 30)"},
                                 Clip{0, "3", "MP4 · high quality (CRF 0)"}}) {
    // The cast is needed because braces don't allow narrowing from int.
    clip.settings([&](auto& s) { s.video = VideoProfile{std::uint8_t(crf)}; });
    EXPECT_EQ(shown_row(clip.selects()[0]), row) << crf;
    EXPECT_EQ(shown_label(clip.selects()[0]), label) << crf;
  }
}

// Text that names no row must leave the setting alone, yet the focus goes back to the root all the
// same, so that the page's shortcuts keep working.
TEST(ExportBar, AChangeAppliesItsRowAndGivesTheFocusBackEvenWhenItReadsNoRow) {
  Bar bar("live.mp3", minute(Bitrate{Bitrate::Cbr{128}}, 960'000));
  auto settings = [&] { return bar.a.app().cutlist.peek().export_; };
  struct Case {
    std::size_t select;
    std::string value;
    std::function<bool(const velmorin_core::export_::ExportSettings&)> holds;
  };
  using velmorin_core::export_::Denoise;
  // The order matters, as each case starts from what the one before stored. "+2" reads as row 2
  // and stores VBR 2, and "10", "-1" and "2x" must then leave it there. Here 10 is no option at
  // all, because VBR 2 has a row.
  const std::vector<Case> cases = {
      {0, "5", [](const auto& s) { return s.profile == Profile::mp3_cbr(256); }},
      {0, "+2", [](const auto& s) { return s.profile == Profile::mp3_vbr(2); }},
      {0, "10", [](const auto& s) { return s.profile == Profile::mp3_vbr(2); }},
      {0, "-1", [](const auto& s) { return s.profile == Profile::mp3_vbr(2); }},
      {0, "2x", [](const auto& s) { return s.profile == Profile::mp3_vbr(2); }},
      {1, "3", [](const auto& s) { return s.normalize == Normalize::track(-14); }},
      {1, "", [](const auto& s) { return s.normalize == Normalize::track(-14); }},
      {2, "2", [](const auto& s) { return s.denoise == Denoise::Medium; }},
      {2, "4", [](const auto& s) { return s.denoise == Denoise::Medium; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The select is given the focus first, and the test waits until it has it. Otherwise the root
    // could have held the focus all along and the last check would prove nothing.
    auto select = bar.selects()[c.select];
    (void)webui::dom::Mounted(bar.a.doc->renderer().page_handle(), select.id()).set_focus();
    ASSERT_TRUE(views_test::turn_until([&] { return bar.a.doc->focused() == select.id(); }));
    select.fire("change", {{"value", c.value}});
    EXPECT_TRUE(c.holds(settings()));
    EXPECT_TRUE(bar.a.root_focused());
  }
  // The folder's settings are stored at once: on the writer, which this
  // waits for.
  bar.a.app().wait_for_saves();
  // Medium is what the row "2" stored; the "4" after it was not a row and didn't replace it.
  EXPECT_EQ(editor_test::on_disk(bar.path.parent_path()).export_.denoise, Denoise::Medium);

  Bar clip("clip.mp4", minute(Bitrate{Bitrate::Cbr{128}}, 960'000));
  clip.selects()[0].fire("change", {{"value", "2"}});
  EXPECT_EQ(clip.a.app().cutlist.peek().export_.video, VideoProfile{28});
  EXPECT_TRUE(clip.a.root_focused());
}

// Steps through the export states on one bar. The button is disabled while an export is waiting or
// running and usable again once it is done, failed or cancelled.
TEST(ExportBar, TheExportStatusAndTheExportButton) {
  struct Case {
    const char* what;
    ex::ExportStatus status;
    std::string text;
    std::string cls;
    std::optional<std::string> bar_width;
    bool busy;
  };
  // The bar's width counts finished tracks plus the part of the current one: (0 + 0.5) / 5 is 10%
  // and (2 + 0.25) / 3 is 75%. No tracks at all must give 0%, not a division by zero. The ffmpeg
  // percentage is cut off, not rounded, so 0.999 reads 99%, and NaN reads 0%.
  const Case cases[] = {
      {"queued", ex::Queued{}, "Queued…", "dim", {}, true},
      {"measuring", ex::MeasuringLoudness{}, "Measuring loudness…", "dim", {}, true},
      {"learning", ex::LearningNoise{}, "Learning the background noise…", "dim", {}, true},
      {"ffmpeg", ex::InstallingFfmpeg{0.999f}, "Installing ffmpeg for video export… 99%", "dim", {}, true},
      {"ffmpeg NaN", ex::InstallingFfmpeg{std::nanf("")}, "Installing ffmpeg for video export… 0%", "dim", {}, true},
      {"exporting", ex::Exporting{0, 5, 0.5f}, "Exporting 1/5…", "dim", "width: 10%", true},
      {"exporting the third", ex::Exporting{2, 3, 0.25f}, "Exporting 3/3…", "dim", "width: 75%", true},
      {"exporting of none", ex::Exporting{0, 0, 0.0f}, "Exporting 1/0…", "dim", "width: 0%", true},
      {"done", ex::Done{"/music/live", 4}, "✓ Exported 4 tracks", "ok", {}, false},
      {"failed", ex::Failed{"disk full"}, "Export failed", "bad", {}, false},
      {"cancelled", ex::Cancelled{}, "Export cancelled", "dim", {}, false},
  };
  Bar bar("live.mp3", minute(Bitrate{Bitrate::Cbr{128}}, 960'000));
  auto& app = bar.a.app();
  // Third from the end, since two children follow the status. Without a status that place is the
  // spacer's.
  auto status_span = [&] {
    auto kids = bar.a.doc->find("export-bar").children();
    return kids[kids.size() - 3];
  };
  EXPECT_EQ(status_span().attr("class"), "spacer") << "no status: nothing after the spacer";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app.exports.update([&](auto& m) { m[bar.path] = velmorin::state::ExportEntry{c.status, 1}; });
    turn();
    auto bar_row = bar.a.doc->find("export-bar").children();
    auto found = bar.a.doc->by_text(c.text);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back().attr("class"), c.cls);
    // The bar itself says only that the export failed; the reason is in the tooltip.
    if (c.cls == "bad") {
      EXPECT_EQ(found.back().attr("title"), "disk full");
    }
    auto progress = bar.a.doc->find("progress");
    if (c.bar_width) {
      ASSERT_TRUE(progress);
      EXPECT_EQ(progress.attr("class"), "progress small");
      EXPECT_EQ(progress.children()[0].attr("style"), *c.bar_width);
    } else {
      EXPECT_FALSE(progress);
    }
    auto export_button = bar.a.doc->find("primary");
    EXPECT_EQ(export_button.text(), "Export⌘E");
    EXPECT_EQ(export_button.prop("disabled"), c.busy);
  }
  // A finished export also offers to show its folder.
  app.exports.update([&](auto& m) { m[bar.path] = velmorin::state::ExportEntry{ex::Done{"/music/live", 4}, 1}; });
  turn();
  EXPECT_TRUE(bar.button("Show in Finder"));

  // Another recording's status is not this one's.
  app.exports.update([&](auto& m) {
    m.clear();
    m[bar.path.parent_path() / "other.mp3"] = velmorin::state::ExportEntry{ex::Queued{}, 1};
  });
  turn();
  EXPECT_TRUE(bar.a.doc->by_text("Queued…").empty());
}

// The Done status that reads "tracks" for audio must read "clips" for a video.
TEST(ExportBar, AVideosExportCountsClips) {
  Bar clip("clip.mp4", minute(Bitrate{Bitrate::Cbr{128}}, 960'000));
  clip.a.app().exports.update([&](auto& m) { m[clip.path] = velmorin::state::ExportEntry{ex::Done{"/v/clip", 2}, 1}; });
  turn();
  EXPECT_EQ(clip.a.doc->find("ok").text(), "✓ Exported 2 clips");
}

TEST(ExportBar, EveryTrackLeftOutWritesNothing) {
  RecordingEdit edit;
  // The head is the track before the first split. With the split at 30 s it covers the first half
  // of the minute, and the split's own track the second.
  edit.head.drop = true;
  Split s;
  s.at = 30 * kRate;
  s.track.drop = true;
  edit.splits.push_back(s);
  Bar bar("live.mp3", minute(Bitrate{Bitrate::Cbr{128}}, 960'000), edit);
  bar.settings([](auto& st) { st.profile = Profile::mp3_cbr(128); });
  EXPECT_EQ(bar.summary().text(), "0 tracks · ≈ 0 kB · 2 left out → live/*.mp3");
  EXPECT_EQ(bar.a.doc->find("primary").prop("disabled"), true);

  // One kept: the count and the estimate follow.
  bar.a.app().cutlist.update([](auto& c) { c.recordings["live.mp3"].splits[0].track.drop = false; });
  turn();
  // The kept track lasts 30 s: 128 000 × 30 / 8 is 480 000 bytes. Keeping one track is enough to
  // enable the button again.
  EXPECT_EQ(bar.summary().text(), "1 tracks · ≈ 480 kB · 1 left out → live/*.mp3");
  EXPECT_EQ(bar.a.doc->find("primary").prop("disabled"), false);
}

TEST(ExportBar, TheLoudnessReadoutOfTheTracksBeingExported) {
  Bar bar("live.mp3", minute(Bitrate{Bitrate::Cbr{128}}, 960'000));
  // Comes right after the summary, which an audio bar has at index 5.
  auto readout = [&] { return bar.a.doc->find("export-bar").children()[6]; };
  EXPECT_EQ(readout().text(), "measuring loudness…");
  EXPECT_EQ(readout().attr("class"), "dim");

  // The largest peak at or under -1 dBTP, and the next one up.
  float cool = std::pow(10.0f, -0.05f);
  while (20.0 * std::log10(double(cool)) > -1.0) cool = std::nextafter(cool, 0.0f);
  // Both peaks, about 0.891, print as "-1.0", so only the class shows which side of the limit a
  // peak is on. At exactly the limit it is not yet hot.
  const float hot = std::nextafter(cool, 1.0f);
  struct Case {
    float power, peak;
    std::optional<std::string> text;
    std::string cls;
  };
  // A steady power of 0.01 is -0.691 + 10 × log10(0.01) = -20.7 LUFS, and a peak of 1.0 is 0 dBTP.
  const Case cases[] = {
      {0.01f, cool, "-20.7 LUFS · peak -1.0 dBTP", "loud"},
      {0.01f, hot, "-20.7 LUFS · peak -1.0 dBTP", "loud hot"},
      {0.01f, 1.0f, "-20.7 LUFS · peak 0.0 dBTP", "loud hot"},
      // Nothing passes the gates: no readout at all.
      {0.0f, 0.5f, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    bar.a.app().loudness.update(
        [&](auto& m) { m[bar.path] = views_test::flat_loudness(bar.scan->info.frames, c.power, c.peak); });
    turn();
    if (c.text) {
      EXPECT_EQ(readout().text(), *c.text);
      EXPECT_EQ(readout().attr("class"), c.cls);
      EXPECT_EQ(readout().attr("title"), "Integrated loudness and true peak of the tracks being exported");
    } else {
      // An empty node keeps the place among the children, so the index still finds it.
      EXPECT_EQ(readout().tag(), "#placeholder");
    }
  }
}

TEST(ExportBar, ThePasteButtonOpensTheDialogAndNothingShowsWithoutAnEdit) {
  Bar bar("live.mp3", minute(Bitrate{Bitrate::Cbr{128}}, 960'000));
  bar.button("Paste tracklist…").click();
  EXPECT_EQ(bar.a.app().paste_prompt.peek(), std::string());

  // First the recording stays selected but has no edit, then nothing is selected. The bar has to
  // vanish in both cases.
  bar.a.app().cutlist.update([](auto& c) { c.recordings.clear(); });
  turn();
  EXPECT_FALSE(bar.a.doc->find("export-bar"));
  bar.a.app().selected.set(std::nullopt);
  turn();
  EXPECT_FALSE(bar.a.doc->find("export-bar"));
}

}  // namespace
