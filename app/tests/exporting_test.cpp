#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/exporting.hpp"
#include "app/tools.hpp"
#include "audio/loudness.hpp"
#include "audio/scan.hpp"
#include "runtime/tests/support/disk.hpp"
#include "support/jobs_fixtures.hpp"
#include "support/tolerances.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmorin::exporting;
using jobs_test::ScratchDir;
using jobs_test::sh_quote;
using velmorin_core::export_::Denoise;
using velmorin_core::export_::ExportSettings;
using velmorin_core::export_::Normalize;
using velmorin_core::export_::Profile;
using namespace jobs_test::tolerances;

constexpr double kPeakCeiling = -1.0;       // dBTP that normalisation never exceeds
constexpr auto kWait = std::chrono::seconds(120);

// A folder for the recordings whose analysis caches stay inside it too.
struct Workspace {
  ScratchDir scratch;
  jobs_test::EnvScope cache{"XDG_CACHE_HOME", (scratch / "cache").string()};
  fs::path operator/(const std::string& name) const { return scratch / name; }
};

std::shared_ptr<const velmorin_audio::scan::Scan> scan_of(const fs::path& path) {
  auto s = velmorin_audio::scan::scan(path, {});
  if (!s) {
    ADD_FAILURE() << s.error().full();
    return std::make_shared<const velmorin_audio::scan::Scan>();
  }
  return std::make_shared<const velmorin_audio::scan::Scan>(std::move(*s));
}

// Six seconds at 48 kHz, stereo, 16 bits: three two-second sweeps, quiet,
// middling and loud, so that every track needs a gain of its own.
fs::path make_wav(const Workspace& w, const std::string& name = "show.wav") {
  const fs::path out = w / name;
  std::string parts;
  const char* sweeps[] = {"300-500 vol 0.1", "500-700 vol 0.3", "700-900 vol 0.6"};
  for (int i = 0; i < 3; ++i) {
    const fs::path part = w / fmt::format("part{}.wav", i);
    jobs_test::run(fmt::format("sox -n -r 48000 -c 2 -b 16 {} synth 2 sine {}", sh_quote(part), sweeps[i]));
    parts += " " + sh_quote(part);
  }
  jobs_test::run(fmt::format("sox{} -t wav {}", parts, sh_quote(out)));
  for (int i = 0; i < 3; ++i) fs::remove(w / fmt::format("part{}.wav", i));
  return out;
}

// Splits at 2 s and 4 s, with a cut silence around the first split: the
// tracks hold [0, 88000), [104000, 192000) and [192000, 288000).
velmorin_core::edit::RecordingEdit three_tracks() {
  velmorin_core::edit::RecordingEdit e;
  for (const std::uint64_t at : {96000u, 192000u}) {
    velmorin_core::edit::Split s;
    s.at = at;
    s.state = velmorin_core::edit::SplitState::Confirmed;
    e.splits.push_back(s);
  }
  e.silences.push_back({88000, 104000, false});
  return e;
}

// The sox trims that the three tracks must equal.
const std::vector<std::string> kTrims = {"trim 0s =88000s", "trim 104000s =192000s", "trim 192000s"};
const std::vector<std::string> kLengths = {"88000", "88000", "96000"};

// Every event until `finals` tasks have reached a final status.
std::vector<Event> events_until_final(runtime::channel::Receiver<Event>& rx, std::size_t finals = 1) {
  std::vector<Event> out;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (finals > 0) {
    auto e = rx.recv_until(deadline);
    if (!e) {
      ADD_FAILURE() << "no final status in time";
      return out;
    }
    if (const auto* s = std::get_if<Status>(&*e); s && is_final(s->status)) --finals;
    out.push_back(std::move(*e));
  }
  return out;
}

// A status as a line of text; fractions only when there is one.
std::string describe(const ExportStatus& status) {
  struct {
    std::string operator()(const Queued&) const { return "Queued"; }
    std::string operator()(const MeasuringLoudness&) const { return "MeasuringLoudness"; }
    std::string operator()(const LearningNoise&) const { return "LearningNoise"; }
    std::string operator()(const InstallingFfmpeg& s) const { return fmt::format("InstallingFfmpeg {}", s.fraction); }
    std::string operator()(const Exporting& s) const {
      return s.fraction == 0 ? fmt::format("Exporting {}/{}", s.done, s.total)
                             : fmt::format("Exporting {}/{} at {}", s.done, s.total, s.fraction);
    }
    std::string operator()(const Done& s) const { return fmt::format("Done {} {}", s.folder.string(), s.tracks); }
    std::string operator()(const Failed& s) const { return "Failed " + s.message; }
    std::string operator()(const Cancelled&) const { return "Cancelled"; }
  } text;
  return std::visit(text, status);
}

// The statuses among `events`, described; a loudness event shows as "Loudness".
std::vector<std::string> described(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<Status>(&e)) {
      out.push_back(describe(s->status));
    } else {
      out.push_back("Loudness");
    }
  }
  return out;
}

TEST(TaskFor, RefusesWithoutTracksOrFolder) {
  Workspace w;
  const fs::path wav = make_wav(w);
  auto scan = scan_of(wav);
  auto all_left_out = three_tracks();
  all_left_out.head.drop = true;
  for (auto& s : all_left_out.splits) s.track.drop = true;
  auto refused = task_for(wav, scan, all_left_out, ExportSettings{}, nullptr, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Refusal::Kind::AllLeftOut);
  auto now = export_now(wav, scan, all_left_out, ExportSettings{});
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().full(), "every track is left out");

  auto no_folder = task_for("/", scan, std::nullopt, ExportSettings{}, nullptr, 0);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, Refusal::Kind::NoFolder);
  now = export_now("/", scan, std::nullopt, ExportSettings{});
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().full(), "/ has no folder to export into");
  EXPECT_FALSE(fs::exists(w / "show"));
}

// "show.wav" and "show.mp3" both export into "show"; with an encoded format the
// second export used to overwrite the first one's tracks and report success.
TEST(TaskFor, RefusesWhenAnotherRecordingExportsIntoTheSameFolder) {
  Workspace w;
  const fs::path wav = make_wav(w);
  auto scan = scan_of(wav);
  // Files that are not recordings, a recording whose stem differs in case and
  // the export folder itself do not count.
  std::ofstream(w / "show.txt") << "notes";
  std::ofstream(w / "show.cue") << "FILE show.wav WAVE";
  std::ofstream(w / "Show.mp3") << "another recording";
  fs::create_directories(w / "show");
  auto task = task_for(wav, scan, three_tracks(), ExportSettings{}, nullptr, 0);
  ASSERT_TRUE(task);
  EXPECT_FALSE(refusal_in_folder(*task));

  std::ofstream(w / "show.mp3") << "not decoded here";
  auto refused = refusal_in_folder(*task);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Refusal::Kind::SameStem);
  EXPECT_EQ(refused->other, w / "show.mp3");
  EXPECT_EQ(refused->message(wav), "show.wav and show.mp3 would export into the same folder; rename one of them first");
  auto other_way = task_for(w / "show.mp3", scan, std::nullopt, ExportSettings{}, nullptr, 0);
  ASSERT_TRUE(other_way);
  refused = refusal_in_folder(*other_way);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->other, wav);

  ExportSettings flac;
  flac.profile = Profile::flac();
  auto now = export_now(wav, scan, three_tracks(), flac);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().full(), "show.wav and show.mp3 would export into the same folder; rename one of them first");
  EXPECT_TRUE(jobs_test::names_in(w / "show").empty());
}

// A stem of dots alone named the recording's own folder ("..mp3") or the one
// above it ("...wav"): the tracks landed there, and "01 - Track 1.mp3" of the
// user's was replaced. Their tracks go into a child folder of underscores, and
// nothing else in either folder changes.
TEST(ExportNow, AStemOfDotsExportsIntoAChildFolder) {
  Workspace w;
  const fs::path recs = w / "recs";
  fs::create_directories(recs);
  fs::create_directories(w / "cache");  // the analysis caches come and go there
  const fs::path wav = make_wav(w, "recs/...wav");
  const fs::path mp3 = recs / "..mp3";
  jobs_test::run(fmt::format("lame --quiet -b 192 {} {}", sh_quote(wav), sh_quote(mp3)));
  std::ofstream(recs / "01 - Track 1.mp3") << "the user's own";
  std::ofstream(w / "01 - Track 1.wav") << "the user's own";
  const auto before_recs = jobs_test::names_in(recs);
  const auto before_parent = jobs_test::names_in(w.scratch.path());

  struct Case {
    fs::path recording;
    const char* folder;
    const char* ext;
  };
  for (const Case& c : {Case{mp3, "_", "mp3"}, Case{wav, "__", "wav"}}) {
    SCOPED_TRACE(c.recording.filename().string());
    auto exported = export_now(c.recording, scan_of(c.recording), three_tracks(), ExportSettings{});
    ASSERT_TRUE(exported) << exported.error().full();
    EXPECT_EQ(exported->folder, recs / c.folder);
    EXPECT_EQ(jobs_test::names_in(recs / c.folder),
              (std::vector<std::string>{fmt::format("01 - Track 1.{}", c.ext), fmt::format("02 - Track 2.{}", c.ext),
                                        fmt::format("03 - Track 3.{}", c.ext)}));
    for (const auto& f : exported->files) {
      EXPECT_EQ(f.parent_path(), recs / c.folder);
      jobs_test::run(fmt::format("ffprobe -v error {}", sh_quote(f)));
    }
  }
  auto after_recs = jobs_test::names_in(recs);
  std::erase(after_recs, "_");
  std::erase(after_recs, "__");
  EXPECT_EQ(after_recs, before_recs);
  EXPECT_EQ(jobs_test::names_in(w.scratch.path()), before_parent);
  EXPECT_EQ(jobs_test::read_text(recs / "01 - Track 1.mp3"), "the user's own");
  EXPECT_EQ(jobs_test::read_text(w / "01 - Track 1.wav"), "the user's own");
}

// A file, or a link to a folder elsewhere, with the export folder's name is
// not taken for it: the export is refused and nothing is written through it.
TEST(TaskFor, RefusesWhenTheExportFolderNameIsTakenByAFileOrALink) {
  struct Case {
    const char* what;
    std::function<void(const Workspace&)> make;
  };
  const std::vector<Case> cases = {
      {"a file", [](const Workspace& w) { std::ofstream(w / "show") << "notes"; }},
      {"a link to a folder", [](const Workspace& w) {
         fs::create_directories(w / "elsewhere");
         fs::create_directory_symlink(w / "elsewhere", w / "show");
       }},
      {"a dangling link", [](const Workspace& w) { fs::create_symlink(w / "gone", w / "show"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace w;
    const fs::path wav = make_wav(w);
    c.make(w);
    auto scan = scan_of(wav);
    auto task = task_for(wav, scan, three_tracks(), ExportSettings{}, nullptr, 0);
    ASSERT_TRUE(task);
    auto refused = refusal_in_folder(*task);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, Refusal::Kind::NotAFolder);
    auto now = export_now(wav, scan, three_tracks(), ExportSettings{});
    ASSERT_FALSE(now);
    EXPECT_EQ(now.error().full(),
              "show.wav would export into show, which is a file or a link rather than a folder; rename one of them "
              "first");
    EXPECT_FALSE(fs::exists(w / "gone"));
    if (fs::exists(w / "elsewhere")) {
      EXPECT_TRUE(jobs_test::names_in(w / "elsewhere").empty());
    }
    if (fs::is_regular_file(fs::symlink_status(w / "show"))) {
      EXPECT_EQ(jobs_test::read_text(w / "show"), "notes");
    }
  }
}

// A byte copy cannot change the level: with normalisation on and no loudness
// map it measures nothing, and the files stay exact trims either way.
TEST(Exporter, OriginalWavTracksAreTheExactTrims) {
  for (const auto& normalize : {Normalize::off(), Normalize::track(-16.0f)}) {
    SCOPED_TRACE(normalize.label());
    Workspace w;
    const fs::path wav = make_wav(w, "show.WAV");
    ExportSettings settings;
    settings.normalize = normalize;
    auto exporter = Exporter::spawn();
    auto task = task_for(wav, scan_of(wav), three_tracks(), settings, nullptr, exporter.cancel->load());
    ASSERT_TRUE(task);
    EXPECT_EQ(task->key, "show.WAV");
    EXPECT_EQ(task->tracks, 3u);
    ASSERT_TRUE(exporter.tasks.send(std::move(*task)));
    const fs::path folder = w / "show";
    EXPECT_EQ(described(events_until_final(exporter.events)),
              (std::vector<std::string>{"Exporting 0/3", "Exporting 1/3", "Exporting 2/3",
                                        fmt::format("Done {} 3", folder.string())}));
    const std::vector<std::string> names = {"01 - Track 1.wav", "02 - Track 2.wav", "03 - Track 3.wav"};
    EXPECT_EQ(jobs_test::names_in(folder), names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(jobs_test::samples_of(folder / names[i]), jobs_test::samples_of(wav, kTrims[i])) << names[i];
    }
  }
}

// An MP3 byte copy keeps its level, but a loudness map known before the export
// still gives it ReplayGain values, without measuring again.
TEST(Exporter, AnMp3CopyWithAKnownMapCarriesReplayGain) {
  Workspace w;
  const fs::path mp3 = w / "set.mp3";
  jobs_test::run(fmt::format("lame --quiet -b 128 {} {}", sh_quote(make_wav(w)), sh_quote(mp3)));
  auto scan = scan_of(mp3);
  auto map = velmorin_audio::loudness::load_or_analyze(mp3, *scan, [](float) {});
  ASSERT_TRUE(map) << map.error().full();
  ExportSettings settings;
  settings.normalize = Normalize::track(-16.0f);
  auto exporter = Exporter::spawn();
  auto task = task_for(mp3, scan, three_tracks(), settings,
                       std::make_shared<const velmorin_core::loudness::LoudnessMap>(std::move(*map)), 0);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->profile, Profile::original());
  ASSERT_TRUE(exporter.tasks.send(std::move(*task)));
  EXPECT_EQ(described(events_until_final(exporter.events)),
            (std::vector<std::string>{"Exporting 0/3", "Exporting 1/3", "Exporting 2/3",
                                      fmt::format("Done {} 3", (w / "set").string())}));
  for (const char* name : {"01 - Track 1.mp3", "02 - Track 2.mp3", "03 - Track 3.mp3"}) {
    const fs::path f = w / "set" / name;
    const std::string tags = jobs_test::run("ffprobe -v error -show_entries format_tags -of default=nw=1 " + sh_quote(f));
    EXPECT_NE(tags.find("TAG:REPLAYGAIN_TRACK_GAIN="), std::string::npos) << f << "\n" << tags;
    EXPECT_NE(tags.find("TAG:album=set"), std::string::npos) << f << "\n" << tags;
    jobs_test::run("mpg123 -q -t " + sh_quote(f));
  }
}

TEST(ExportNow, FlacTracksPassTheirTestWithExactLengths) {
  Workspace w;
  const fs::path wav = make_wav(w);
  ExportSettings settings;
  settings.profile = Profile::flac();
  auto exported = export_now(wav, scan_of(wav), three_tracks(), settings);
  ASSERT_TRUE(exported) << exported.error().full();
  EXPECT_EQ(exported->folder, w / "show");
  EXPECT_EQ(exported->tracks, 3u);
  EXPECT_EQ(exported->files, (std::vector<fs::path>{w / "show" / "01 - Track 1.flac", w / "show" / "02 - Track 2.flac",
                                                     w / "show" / "03 - Track 3.flac"}));
  for (std::size_t i = 0; i < exported->files.size(); ++i) {
    const fs::path& f = exported->files[i];
    jobs_test::run("flac -s -t " + sh_quote(f));
    EXPECT_EQ(jobs_test::run("metaflac --show-total-samples " + sh_quote(f)), kLengths[i] + "\n") << f;
    EXPECT_EQ(jobs_test::run("soxi -s " + sh_quote(f)), kLengths[i] + "\n") << f;
  }
}

TEST(ExportNow, TheCeilingHoldsForTheTracksAsWrittenByAnIndependentReference) {
  Workspace w;
  // A steady tone at a quarter of the rate, cut mid-cycle where its tracks end.
  const fs::path wav = w / "tone.wav";
  jobs_test::run(fmt::format("sox -R -n -r 48000 -c 2 -b 16 {} synth 6 sine 12000 gain -12", sh_quote(wav)));
  for (const Normalize normalize : {Normalize::track(6.0f), Normalize::album(6.0f)}) {  // far above the ceiling
    SCOPED_TRACE(normalize.label());
    ExportSettings settings;
    settings.profile = Profile::wav16();
    settings.normalize = normalize;
    auto exported = export_now(wav, scan_of(wav), three_tracks(), settings);
    ASSERT_TRUE(exported) << exported.error().full();
    for (const fs::path& f : exported->files) {
      // sox's best resampler to 384 kHz, and its peak level to two decimals.
      const std::string stats = jobs_test::run(fmt::format("sox {} -n rate -v 384000 stats 2>&1", sh_quote(f)));
      const auto at = stats.find("Pk lev dB");
      ASSERT_NE(at, std::string::npos) << stats;
      EXPECT_LE(std::strtod(stats.c_str() + at + 9, nullptr), kPeakCeiling) << f;
    }
  }
}

TEST(Exporter, TrackNormalisationReachesTheTargetAndTagsReplayGain) {
  Workspace w;
  const fs::path wav = make_wav(w);
  ExportSettings settings;
  settings.profile = Profile::flac();
  settings.normalize = Normalize::track(-16.0f);
  auto exporter = Exporter::spawn();
  auto task = task_for(wav, scan_of(wav), three_tracks(), settings, nullptr, 0);
  ASSERT_TRUE(task);
  ASSERT_TRUE(exporter.tasks.send(std::move(*task)));
  const auto events = events_until_final(exporter.events);
  // The map is handed to the editor before any track is written.
  EXPECT_EQ(described(events), (std::vector<std::string>{"MeasuringLoudness", "Loudness", "Exporting 0/3",
                                                         "Exporting 1/3", "Exporting 2/3",
                                                         fmt::format("Done {} 3", (w / "show").string())}));
  ASSERT_GE(events.size(), 2u);
  if (const auto* l = std::get_if<Loudness>(&events[1])) {
    EXPECT_EQ(l->path, wav);
    EXPECT_NE(l->map, nullptr);
  }

  for (const char* name : {"01 - Track 1.flac", "02 - Track 2.flac", "03 - Track 3.flac"}) {
    SCOPED_TRACE(name);
    const fs::path f = w / "show" / name;
    const std::string report = jobs_test::run(fmt::format(
        "ffmpeg -nostats -i {} -af ebur128=peak=true -f null - 2>&1 | grep -E '^ +(I|Peak):' | tail -2", sh_quote(f)));
    double integrated = 0, peak = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), " I: %lf LUFS Peak: %lf dBFS", &integrated, &peak), 2) << report;
    if (std::abs(integrated + 16.0) > kLoudnessTolerance) {
      EXPECT_NEAR(peak, kPeakCeiling, kPeakTolerance) << "neither at the target nor capped by the peak: " << report;
    }
    EXPECT_LE(peak, kPeakCeiling + kPeakTolerance) << report;
    // ReplayGain describes the file after its gain, against -18 LUFS.
    const std::string tag = jobs_test::run("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + sh_quote(f));
    double gain = 0;
    ASSERT_EQ(std::sscanf(tag.c_str(), "REPLAYGAIN_TRACK_GAIN=%lf dB", &gain), 1) << tag;
    EXPECT_NEAR(gain, -18.0 - integrated, kLoudnessTolerance) << tag;
  }
}

TEST(Exporter, DenoiseWithoutAQuietStretchStillExports) {
  Workspace w;
  const fs::path wav = make_wav(w);
  ExportSettings settings;
  settings.profile = Profile::wav16();
  settings.denoise = Denoise::Medium;
  auto exporter = Exporter::spawn();
  auto task = task_for(wav, scan_of(wav), three_tracks(), settings, nullptr, 0);
  ASSERT_TRUE(task);
  ASSERT_TRUE(exporter.tasks.send(std::move(*task)));
  EXPECT_EQ(described(events_until_final(exporter.events)),
            (std::vector<std::string>{"LearningNoise", "Exporting 0/3", "Exporting 1/3", "Exporting 2/3",
                                      fmt::format("Done {} 3", (w / "show").string())}));
  // Nothing was learned, so nothing was reduced: the 16-bit tracks are the trims.
  for (std::size_t i = 0; i < kTrims.size(); ++i) {
    const fs::path f = w / "show" / fmt::format("0{} - Track {}.wav", i + 1, i + 1);
    EXPECT_EQ(jobs_test::samples_of(f), jobs_test::samples_of(wav, kTrims[i])) << f;
  }
}

// Tasks queued before the bump end at once; one queued after it runs.
TEST(Exporter, ACancelBeforeTheStartWritesNothing) {
  Workspace w;
  const fs::path wav = make_wav(w, "b\xff" "d.wav");
  auto scan = scan_of(wav);
  ExportSettings settings;
  settings.profile = Profile::flac();
  settings.normalize = Normalize::track(-16.0f);
  auto exporter = Exporter::spawn();
  auto early = task_for(wav, scan, three_tracks(), settings, nullptr, exporter.cancel->load());
  ASSERT_TRUE(early);
  exporter.cancel->fetch_add(1);
  ASSERT_TRUE(exporter.tasks.send(std::move(*early)));
  const auto cancelled = events_until_final(exporter.events);
  EXPECT_EQ(described(cancelled), std::vector<std::string>{"Cancelled"});
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(std::get<Status>(cancelled[0]).key, "b\uFFFDd.wav");
  // The path and the generation tell the editor which task of which recording spoke.
  EXPECT_EQ(std::get<Status>(cancelled[0]).path, wav);
  EXPECT_EQ(std::get<Status>(cancelled[0]).generation, 0u);
  // The export folder's name has the invalid byte replaced as well.
  const fs::path folder = w / "b\uFFFDd";
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(w / "cache"));

  auto late = task_for(wav, scan, three_tracks(), settings, nullptr, exporter.cancel->load());
  ASSERT_TRUE(late);
  ASSERT_TRUE(exporter.tasks.send(std::move(*late)));
  const auto ran = described(events_until_final(exporter.events));
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.back(), fmt::format("Done {} 3", folder.string()));
}

// A WAV source can always be copied; an AIFF cannot, so Original writes FLAC.
TEST(ExportNow, OriginalOfAnUncopyableSourceWritesFlac) {
  Workspace w;
  const fs::path wav = make_wav(w);
  const fs::path aiff = w / "live.aiff";
  jobs_test::run(fmt::format("sox {} {}", sh_quote(wav), sh_quote(aiff)));
  auto scan = scan_of(aiff);
  auto task = task_for(aiff, scan, three_tracks(), ExportSettings{}, nullptr, 0);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->profile, Profile::flac());
  auto exported = export_now(aiff, scan, three_tracks(), ExportSettings{});
  ASSERT_TRUE(exported) << exported.error().full();
  ASSERT_EQ(exported->files.size(), 3u);
  for (std::size_t i = 0; i < exported->files.size(); ++i) {
    const fs::path& f = exported->files[i];
    EXPECT_EQ(f.extension(), ".flac");
    jobs_test::run("flac -s -t " + sh_quote(f));
    EXPECT_EQ(jobs_test::samples_of(f), jobs_test::samples_of(wav, kTrims[i])) << f;
  }
}

TEST(Exporter, AVideoIsCutIntoTaggedClipsWithProgress) {
  Workspace w;
  jobs_test::EnvScope data("XDG_DATA_HOME", (w / "data").string());
  jobs_test::place_ffmpeg(velmorin::tools::dir());
  const fs::path video = w / "talk.mp4";
  jobs_test::make_video(video, 4, true);
  auto exporter = Exporter::spawn();
  velmorin_core::edit::RecordingEdit edit;
  edit.splits.push_back({96000, velmorin_core::edit::SplitState::Confirmed, std::nullopt, {"Second", false}});
  auto task = task_for(video, scan_of(video), edit, ExportSettings{}, nullptr, 0);
  ASSERT_TRUE(task);
  ASSERT_TRUE(exporter.tasks.send(std::move(*task)));
  const auto events = events_until_final(exporter.events);
  std::vector<ExportStatus> seen;
  for (const auto& e : events) seen.push_back(std::get<Status>(e).status);
  ASSERT_GE(seen.size(), 4u);
  // FFmpeg is in place already, and still the installing step is reported.
  EXPECT_EQ(describe(seen.front()), "InstallingFfmpeg 0");
  EXPECT_EQ(describe(seen[1]), "Exporting 0/2");
  EXPECT_EQ(describe(seen.back()), fmt::format("Done {} 2", (w / "talk").string()));
  std::vector<int> fractions_per_track(2, 0);
  float last = 0;
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    const auto* e = std::get_if<Exporting>(&seen[i]);
    ASSERT_NE(e, nullptr) << describe(seen[i]);
    EXPECT_EQ(e->total, 2u);
    ASSERT_LT(e->done, 2u);
    if (e->fraction == 0) {
      last = 0;  // the start of a track
      continue;
    }
    EXPECT_GE(e->fraction - last, 0.01f) << describe(seen[i]);
    EXPECT_LE(e->fraction, 1.0f);
    last = e->fraction;
    ++fractions_per_track[e->done];
  }
  EXPECT_GT(fractions_per_track[0], 0);
  EXPECT_GT(fractions_per_track[1], 0);

  const std::vector<std::pair<std::string, std::string>> clips = {{"01 - Track 1.mp4", "Track 1"},
                                                                   {"02 - Second.mp4", "Second"}};
  const bool tells_written = runtime::testing::tells_written_pages(w.scratch.path());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const fs::path clip = w / "talk" / clips[i].first;
    SCOPED_TRACE(clip.string());
    // Done came once the clips were on the disk, where the system can tell.
    if (tells_written) {
      EXPECT_EQ(runtime::testing::unwritten_pages(clip), std::optional<std::uint64_t>(0));
    }
    EXPECT_EQ(jobs_test::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + sh_quote(clip)),
              "h264\naac\n");
    EXPECT_NEAR(std::stod(jobs_test::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                         sh_quote(clip))),
                2.0, kDurationTolerance);
    const std::string tags = jobs_test::run("ffprobe -v error -show_entries format_tags=title,album,track -of "
                                            "default=nw=1 " + sh_quote(clip));
    EXPECT_NE(tags.find("TAG:title=" + clips[i].second), std::string::npos) << tags;
    EXPECT_NE(tags.find("TAG:album=talk"), std::string::npos) << tags;
    EXPECT_NE(tags.find(fmt::format("TAG:track={}/2", i + 1)), std::string::npos) << tags;
  }
}

// Each failing step ends its task with one Failed status naming the step, and
// the worker goes on with the next task.
TEST(Exporter, AFailedStepEndsOnlyItsTask) {
  Workspace w;
  jobs_test::EnvScope data("XDG_DATA_HOME", (w / "data").string());
  // No FFmpeg installed, and its release server refuses every connection.
  velmorin::tools::Settings unreachable;
  unreachable.ffmpeg_server = "http://127.0.0.1:1";
  velmorin::tools::set_settings(unreachable);

  const fs::path wav = make_wav(w);
  auto scan = scan_of(wav);
  const fs::path video = w / "talk.mp4";
  jobs_test::make_video(video, 2, true);
  auto video_scan = scan_of(video);
  // Scanned, then gone: measuring and learning cannot read it any more.
  const fs::path gone = w / "gone.wav";
  fs::copy_file(wav, gone);
  auto gone_scan = scan_of(gone);
  fs::remove(gone);

  ExportSettings measure;
  measure.profile = Profile::flac();
  measure.normalize = Normalize::track(-16.0f);
  ExportSettings learn;
  learn.profile = Profile::wav16();
  learn.denoise = Denoise::Strong;

  auto exporter = Exporter::spawn();
  std::vector<Task> tasks;
  for (auto task : {task_for(gone, gone_scan, three_tracks(), measure, nullptr, 0),
                    task_for(gone, gone_scan, three_tracks(), learn, nullptr, 0),
                    task_for(video, video_scan, std::nullopt, ExportSettings{}, nullptr, 0),
                    task_for(wav, scan, three_tracks(), ExportSettings{}, nullptr, 0)}) {
    ASSERT_TRUE(task);
    ASSERT_TRUE(exporter.tasks.send(std::move(*task)));
  }
  const auto events = described(events_until_final(exporter.events, 4));
  velmorin::tools::set_settings({});

  ASSERT_GE(events.size(), 8u);
  EXPECT_EQ(events[0], "MeasuringLoudness");
  EXPECT_TRUE(events[1].starts_with("Failed measuring loudness: ")) << events[1];
  EXPECT_NE(events[1].find("gone.wav"), std::string::npos) << events[1];
  EXPECT_EQ(events[2], "LearningNoise");
  EXPECT_TRUE(events[3].starts_with("Failed learning the background noise: ")) << events[3];
  EXPECT_EQ(events[4], "InstallingFfmpeg 0");
  std::size_t at = 5;
  while (at < events.size() && events[at].starts_with("InstallingFfmpeg")) ++at;
  ASSERT_LT(at, events.size());
  EXPECT_TRUE(events[at].starts_with("Failed installing ffmpeg: ")) << events[at];
  EXPECT_EQ(events.back(), fmt::format("Done {} 3", (w / "show").string()));
  EXPECT_FALSE(fs::exists(w / "talk" / "01 - Track 1.mp4"));
}

// Three seconds of faint hiss, then the three sweeps of `make_wav`: a
// recording whose noise can be learned, in four tracks split at 3, 5 and 7 s.
fs::path make_hissing_wav(const Workspace& w) {
  const fs::path hiss = w / "hiss.wav", out = w / "hiss-show.wav";
  jobs_test::run(fmt::format("sox -R -n -r 48000 -c 2 -b 16 {} synth 3 whitenoise gain -55", sh_quote(hiss)));
  jobs_test::run(fmt::format("sox {} {} {}", sh_quote(hiss), sh_quote(make_wav(w)), sh_quote(out)));
  fs::remove(hiss);
  return out;
}

velmorin_core::edit::RecordingEdit four_tracks() {
  velmorin_core::edit::RecordingEdit e;
  for (const std::uint64_t at : {144000u, 240000u, 336000u}) {
    velmorin_core::edit::Split s;
    s.at = at;
    s.state = velmorin_core::edit::SplitState::Confirmed;
    e.splits.push_back(s);
  }
  return e;
}

// Every file of a folder with its bytes, by name.
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The worker measures the loudness and learns the noise once, then writes the
// tracks side by side: the files and the statuses are those of writing them
// one after the other.
TEST(Exporter, TracksWrittenSideBySideAreTheOneByOneFiles) {
  Workspace w;
  const fs::path wav = make_hissing_wav(w);
  auto scan = scan_of(wav);
  for (const auto& profile : {Profile::mp3_vbr(2), Profile::flac(), Profile::wav16()}) {
    SCOPED_TRACE(profile.label());
    ExportSettings settings;
    settings.profile = profile;
    settings.normalize = Normalize::track(-16.0f);
    settings.denoise = Denoise::Medium;
    std::vector<std::map<std::string, std::string>> files;
    for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
      fs::remove_all(w / "hiss-show");
      auto exporter = Exporter::spawn();
      auto task = task_for(wav, scan, four_tracks(), settings, nullptr, 0);
      ASSERT_TRUE(task);
      task->workers = workers;
      ASSERT_TRUE(exporter.tasks.send(std::move(*task)));
      EXPECT_EQ(described(events_until_final(exporter.events)),
                (std::vector<std::string>{"MeasuringLoudness", "Loudness", "LearningNoise", "Exporting 0/4",
                                          "Exporting 1/4", "Exporting 2/4", "Exporting 3/4",
                                          fmt::format("Done {} 4", (w / "hiss-show").string())}));
      files.push_back(folder_bytes(w / "hiss-show"));
    }
    ASSERT_EQ(files[0].size(), 4u);
    EXPECT_TRUE(files[0] == files[1]) << "the files written side by side differ";
  }
}

// A cancel while audio tracks are written side by side stops all of them:
// the task ends Cancelled and leaves the first tracks, as many as were
// reported written, and no temporary file.
TEST(Exporter, ACancelWhileTracksAreWrittenLeavesOnlyTheFirstOnes) {
  Workspace w;
  const fs::path wav = w / "long.wav";
  jobs_test::run(fmt::format("sox -R -n -r 44100 -c 2 -b 16 {} synth 120 pinknoise gain -6", sh_quote(wav)));
  velmorin_core::edit::RecordingEdit edit;
  for (std::uint64_t i = 1; i < 16; ++i) {
    velmorin_core::edit::Split s;
    s.at = i * 7 * 44100;
    s.state = velmorin_core::edit::SplitState::Confirmed;
    edit.splits.push_back(s);
  }
  ExportSettings settings;
  settings.profile = Profile::flac();
  auto exporter = Exporter::spawn();
  auto task = task_for(wav, scan_of(wav), edit, settings, nullptr, exporter.cancel->load());
  ASSERT_TRUE(task);
  task->workers = 4;
  ASSERT_TRUE(exporter.tasks.send(std::move(*task)));
  std::size_t reported = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    auto e = exporter.events.recv_until(deadline);
    ASSERT_TRUE(e) << "no final status in time";
    const auto& status = std::get<Status>(*e).status;
    if (const auto* x = std::get_if<Exporting>(&status)) {
      reported = x->done;
      if (x->done == 1) exporter.cancel->fetch_add(1);
    }
    if (is_final(status)) {
      EXPECT_EQ(describe(status), "Cancelled");
      break;
    }
  }
  const std::vector<std::string> left = jobs_test::names_in(w / "long");
  ASSERT_GE(left.size(), reported);
  ASSERT_LT(left.size(), 16u);
  for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i], fmt::format("{:02} - Track {}.flac", i + 1, i + 1));
}

// A cancel during a clip stops FFmpeg: the task ends Cancelled, and neither
// the clip nor its partial file is left.
TEST(Exporter, ACancelDuringAClipStopsIt) {
  Workspace w;
  jobs_test::EnvScope data("XDG_DATA_HOME", (w / "data").string());
  jobs_test::place_ffmpeg(velmorin::tools::dir());
  const fs::path video = w / "talk.mp4";
  // Long enough that FFmpeg reports progress several times before it ends.
  jobs_test::make_video(video, 90, true);
  auto exporter = Exporter::spawn();
  auto task = task_for(video, scan_of(video), std::nullopt, ExportSettings{}, nullptr, exporter.cancel->load());
  ASSERT_TRUE(task);
  ASSERT_TRUE(exporter.tasks.send(std::move(*task)));
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    auto e = exporter.events.recv_until(deadline);
    ASSERT_TRUE(e) << "no final status in time";
    const auto& status = std::get<Status>(*e).status;
    seen.push_back(describe(status));
    // Cancelled at the first sign of progress, once.
    if (const auto* x = std::get_if<Exporting>(&status); x && x->fraction > 0 && exporter.cancel->load() == 0)
      exporter.cancel->fetch_add(1);
    if (is_final(status)) break;
  }
  EXPECT_EQ(seen.back(), "Cancelled");
  const fs::path folder = w / "talk";
  std::vector<std::string> left;
  if (fs::exists(folder))
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
}

// The drain returns once the worker has ended what was queued before it, with
// every report of those tasks in order and nothing left behind on the channel:
// two recordings, the second queued behind the first, both fully written.
TEST(ExporterDrain, ReturnsOnlyOnceEveryTaskQueuedBeforeHasEnded) {
  Workspace w;
  auto exporter = Exporter::spawn();
  ExportSettings settings;
  settings.profile = Profile::flac();
  std::vector<fs::path> folders;
  for (const char* name : {"one.wav", "two.wav"}) {
    const fs::path wav = make_wav(w, name);
    auto task = task_for(wav, scan_of(wav), three_tracks(), settings, nullptr, exporter.cancel->load());
    ASSERT_TRUE(task);
    folders.push_back(task->folder);
    ASSERT_TRUE(exporter.tasks.send(std::move(*task)));
  }
  const auto drained = exporter.drain(std::chrono::steady_clock::now() + kWait);
  EXPECT_TRUE(drained.reached);
  std::vector<std::string> finals;
  for (const auto& e : drained.events) {
    const auto* s = std::get_if<Status>(&e);
    if (!s) continue;
    EXPECT_FALSE(s->path.empty()) << "the marker's own report is not handed back";
    if (is_final(s->status)) finals.push_back(s->key + " " + describe(s->status));
  }
  EXPECT_EQ(finals, (std::vector<std::string>{fmt::format("one.wav Done {} 3", folders[0].string()),
                                              fmt::format("two.wav Done {} 3", folders[1].string())}));
  for (const auto& folder : folders) {
    const auto names = jobs_test::names_in(folder);
    ASSERT_EQ(names.size(), 3u) << folder;
    for (const auto& name : names) jobs_test::run("flac -s -t " + sh_quote(folder / name));
  }
  EXPECT_FALSE(exporter.events.try_recv());
}

// A worker that never gets through (here, none takes the tasks): the drain
// gives up at its deadline and not much later, says so, and still hands back
// what was reported before; without a worker at all it gives up at once.
TEST(ExporterDrain, GivesUpAtItsDeadlineOrWithoutAWorker) {
  auto [task_tx, task_rx] = runtime::channel::unbounded<Task>();
  auto [event_tx, event_rx] = runtime::channel::unbounded<Event>();
  Exporter stuck{std::move(task_tx), std::move(event_rx), std::make_shared<std::atomic<std::uint64_t>>(0)};
  ASSERT_TRUE(event_tx.send(Status{"a.wav", "/music/a.wav", 0, Exporting{1, 3, 0}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  const auto drained = stuck.drain(deadline);
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_FALSE(drained.reached);
  EXPECT_GE(returned, deadline);
  EXPECT_LT(returned - deadline, std::chrono::seconds(5));
  EXPECT_EQ(described(drained.events), (std::vector<std::string>{"Exporting 1/3"}));
  auto marker = task_rx.try_recv();
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->path.empty());
  EXPECT_NE(marker->generation, stuck.cancel->load());

  { auto gone = std::move(task_rx); }
  const auto far = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  EXPECT_FALSE(stuck.drain(far).reached);
  EXPECT_LT(std::chrono::steady_clock::now(), far);
}

}  // namespace
