/*
 * Builds the export bar and holds the tables that translate between select options and export
 * settings. ExportBar resolves the selected path, has plan_of gather edit, settings, status and
 * loudness into one Plan, and passes that snapshot to small builders, so the parts of one render
 * agree. An option's value is its row number: choices finds the row of the stored setting, select
 * writes the options, and the change handler parses a row and calls a setter on the app state.
 * Without a path, a scan or an edit there is no bar.
 */
#include "app/views/export_bar.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/views/keys.hpp"
#include "app/views/progress.hpp"
#include "audio/denoise.hpp"
#include "audio/export.hpp"
#include "core/edit.hpp"
#include "runtime/number.hpp"
#include "runtime/text.hpp"
#include "webui/render.hpp"

namespace velmorin::views::export_ {

namespace {

namespace fs = std::filesystem;
namespace ex = velmorin::exporting;
using velmorin_audio::scan::Bitrate;
using velmorin_core::export_::Denoise;
using velmorin_core::export_::Normalize;
using velmorin_core::export_::Profile;
using velmorin_core::export_::VideoProfile;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

// This table keeps its setting in a field named profile, so values_of, which reads value, cannot
// fill it. Row n here is row n of kOfferedProfiles; labels and profile_row both depend on that
// order.
constexpr std::array<Profile, kProfileRows> kProfiles = [] {
  std::array<Profile, kProfileRows> rows{};
  for (std::size_t row = 0; row < kProfileRows; ++row) rows[row] = velmorin_core::export_::kOfferedProfiles[row].profile;
  return rows;
}();

// The values of an offered choice's table, row by row.
template <class T, std::size_t N, class Table>
constexpr std::array<T, N> values_of(const Table& table) {
  // N should equal the table's length. The arrays below are constexpr, so reading past the table's
  // end fails to compile, while a smaller N would silently drop the last rows.
  std::array<T, N> rows{};
  for (std::size_t row = 0; row < N; ++row) rows[row] = table[row].value;
  return rows;
}
// Row 0 must be the Off setting: row_of answers 0 for Off without looking at this table.
constexpr auto kNormalizes = values_of<Normalize, kNormalizeRows>(velmorin_core::export_::kOfferedNormalizes);
constexpr auto kDenoises = values_of<Denoise, kDenoiseRows>(velmorin_core::export_::kOfferedDenoises);
constexpr auto kVideos = values_of<VideoProfile, kVideoRows>(velmorin_core::export_::kOfferedVideos);

using runtime::text::lossy_utf8;

bool busy(const ex::ExportStatus& status) { return ex::is_pending(status); }

// A select of class "profile" over `labels`, the option `current` chosen. The
// first `rows` labels are the table's rows; a label after them is the stored
// setting that matches none, so that the select reads what the export will
// use. A change applies the table row it reads back (picking the stored
// setting's own option changes nothing) and always gives the focus to the root.
template <class Apply>
Element select(state::App& app, std::string title, bool disabled, std::span<const std::string> labels,
               std::size_t current, std::size_t rows, Apply apply) {
  // Here current indexes labels, and rows may be smaller than the number of labels by the one
  // extra option.
  auto s = el("select").cls("profile").attr("title", std::move(title));
  s.value(std::to_string(current)).disabled(disabled);
  for (std::size_t row = 0; row < labels.size(); ++row) {
    s.child(el("option")
                .key(std::to_string(row))
                .attr("value", std::to_string(row))
                .attr_if(row == current, "selected", "")
                .text(labels[row]));
  }
  // The handler runs after the render has returned, so it owns copies of app, apply and rows. It
  // does not capture labels, which may therefore view a local vector of the caller.
  s.on("change", [app, apply, rows](Event& e) mutable {
    // With a table of five rows, the stored setting's own option has the value "5"; 5 < 5 fails,
    // so no setter is called. Text that is no number is dropped the same way.
    if (auto row = parse_row(e.value); row && *row < rows) apply(app, *row);
    app.focus_root();
  });
  return s;
}

// The labels of a table's rows and the option that shows `stored`: its row,
// or one more option after the rows labelled from the setting itself.
template <class Setting, class Rows>
std::pair<std::vector<std::string>, std::size_t> choices(const Rows& table, const Setting& stored) {
  // The table has to be in the order that row_of numbers, since the returned index is used as a
  // position in these labels.
  std::vector<std::string> labels;
  for (const auto& row : table) labels.push_back(row.label());
  if (auto row = row_of(stored)) return {std::move(labels), *row};
  // Taken before the push, so it equals the number of table rows. video_select compares against
  // that count to recognise a setting without a row.
  const std::size_t own = labels.size();
  labels.push_back(stored.label());
  return {std::move(labels), own};
}

Element status_view(const state::App& app, const ex::ExportStatus& status, bool video) {
  const auto dim = [](std::string text) { return Element(el("span").cls("dim").text(std::move(text))); };
  return std::visit(
      [&](const auto& s) -> Element {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ex::Queued>) {
          return dim("Queued…");
        } else if constexpr (std::is_same_v<S, ex::MeasuringLoudness>) {
          return dim("Measuring loudness…");
        } else if constexpr (std::is_same_v<S, ex::LearningNoise>) {
          return dim("Learning the background noise…");
        } else if constexpr (std::is_same_v<S, ex::InstallingFfmpeg>) {
          return dim(fmt::format("Installing ffmpeg for video export… {}%", progress::whole_percent(s.fraction)));
        } else if constexpr (std::is_same_v<S, ex::Exporting>) {
          // Progress counts finished tracks plus the share of the current one: with 4 tracks, 1
          // done and the next half written, (1 + 0.5) / 4 gives 37.5% beside the text "Exporting
          // 2/4…". The lower bound of 1 avoids dividing by zero when total is 0.
          const double width = (double(s.done) + double(s.fraction)) / double(std::max<std::size_t>(s.total, 1)) * 100.0;
          return webui::dom::fragment({
              dim(fmt::format("Exporting {}/{}…", s.done + 1, s.total)),
              progress::bar("progress small", runtime::display_float(width)),
          });
        } else if constexpr (std::is_same_v<S, ex::Done>) {
          return webui::dom::fragment({
              el("span").cls("ok").text(fmt::format("✓ Exported {} {}", s.tracks, video ? "clips" : "tracks")),
              el("button")
                  .on("click", [app, folder = s.folder](Event&) { app.reveal_export(folder); })
                  .text("Show in Finder"),
          });
        } else if constexpr (std::is_same_v<S, ex::Failed>) {
          return el("span").cls("bad").attr("title", s.message).text("Export failed");
        } else {
          // Every status without a branch above ends here, so a status type added later would read
          // as cancelled until it gets its own branch.
          return dim("Export cancelled");
        }
      },
      status);
}

// A byte copy is sized by its share of the source file: 150 s kept of a 600 s file of 60 MB gives
// 15 MB. Other formats are estimated from the chosen profile; the effective one only decides which
// way is taken.
std::uint64_t estimate(const Profile& chosen, const Profile& effective, const velmorin_core::export_::SourceFacts& facts,
                       const velmorin_audio::scan::SourceInfo& info, double seconds) {
  if (effective.kind != Profile::Kind::Original) return velmorin_core::export_::estimate_bytes(chosen, facts, seconds);
  const double rate = double(info.sample_rate);
  // The tiny floor keeps the division below defined for a source with no frames or no sample rate,
  // and the saturating cast keeps a huge quotient within range.
  const double length = std::max(rate > 0 ? double(info.frames) / rate : 0.0, 1e-9);
  return runtime::saturating_cast<std::uint64_t>(seconds * double(info.bytes) / length);
}

}  // namespace

// These four throw std::out_of_range for a row beyond the table. The setters in this file are
// reached only after select has compared the row with the table's row count.
Profile profile_row(std::size_t row) { return kProfiles.at(row); }
Normalize normalize_row(std::size_t row) { return kNormalizes.at(row); }
Denoise denoise_row(std::size_t row) { return kDenoises.at(row); }
VideoProfile video_row(std::size_t row) { return kVideos.at(row); }

std::optional<std::size_t> row_of(const Profile& profile) {
  auto it = std::find(kProfiles.begin(), kProfiles.end(), profile);
  if (it == kProfiles.end()) return std::nullopt;
  return std::size_t(it - kProfiles.begin());
}

std::optional<std::size_t> row_of(const Normalize& normalize) {
  // Targets compare as exact 32-bit floats; Off matches whatever it holds.
  if (normalize.kind == Normalize::Kind::Off) return 0;
  // Kind and target must both match. If the rows held targets of -14 and -16, a stored -15 would
  // match none, and choices would add an option for it.
  for (std::size_t row = 1; row < kNormalizes.size(); ++row) {
    if (kNormalizes[row].kind == normalize.kind && kNormalizes[row].target == normalize.target) return row;
  }
  return std::nullopt;
}

// An unlisted setting falls back to row 0 instead of none, so denoise_select can use the result
// directly and never adds an extra option.
std::size_t row_of(Denoise denoise) {
  auto it = std::find(kDenoises.begin(), kDenoises.end(), denoise);
  return it == kDenoises.end() ? 0 : std::size_t(it - kDenoises.begin());
}

// Compares whole profiles, so sharing a label with a row is not enough to match it.
std::optional<std::size_t> row_of(const VideoProfile& video) {
  for (std::size_t row = 0; row < kVideos.size(); ++row) {
    if (kVideos[row] == video) return row;
  }
  return std::nullopt;
}

// Checks only the form of the text; whether the row exists is for the caller to test, as select
// does.
std::optional<std::size_t> parse_row(std::string_view value) {
  return runtime::parse_number<std::size_t>(value, runtime::Sign::Plus);
}

// The unit is picked from the exact byte count, before rounding: 999,600 bytes stay below the MB
// limit and read "1000 kB", not "1 MB".
std::string size_text(std::uint64_t bytes) {
  const double b = double(bytes);
  if (bytes >= 1'000'000'000) return fmt::format("{:.1f} GB", b / 1e9);
  if (bytes >= 1'000'000) return fmt::format("{:.0f} MB", b / 1e6);
  return fmt::format("{:.0f} kB", b / 1e3);
}

velmorin_core::export_::SourceFacts source_facts(const velmorin_audio::scan::Scan& scan) {
  const auto& info = scan.info;
  velmorin_core::export_::SourceFacts facts;
  facts.rate = info.sample_rate;
  facts.channels = info.channels;
  // Any bitrate kind other than PCM counts as lossy, including those that state no rate.
  facts.lossy = !std::holds_alternative<Bitrate::Pcm>(info.bitrate.value);
  facts.copyable = velmorin_audio::export_::can_copy(scan);
  const auto from_size = [&] {
    // The average rate comes from file size and length: 6,000,000 bytes over 300 s give 48,000
    // kilobits / 300 = 160 kbps. The 0.2 s floor limits the result for a very short file and
    // avoids a division by zero for an empty one.
    const double seconds =
        std::max(info.sample_rate > 0 ? double(info.frames) / double(info.sample_rate) : 0.0, 0.2);
    return runtime::saturating_cast<std::uint32_t>(double(info.bytes) * 8.0 / 1000.0 / seconds);
  };
  facts.kbps = std::visit(
      [&](const auto& b) -> std::uint32_t {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, Bitrate::Cbr> || std::is_same_v<B, Bitrate::Average>) {
          return b.kbps;
        } else if constexpr (std::is_same_v<B, Bitrate::Vbr>) {
          return b.avg;
        } else if constexpr (std::is_same_v<B, Bitrate::Pcm>) {
          // Only PCM supplies a bit depth; for the other kinds facts.bits keeps its default. This
          // visit thus fills two fields, one by its return value and one by this write.
          facts.bits = b.bits;
          return b.kbps;
        } else {
          return from_size();
        }
      },
      info.bitrate.value);
  return facts;
}

namespace {

// What the bar shows of the selected recording, read in one go.
struct Plan {
  // What the export would produce: tracks, folder, extension, and the effective profile, which is
  // kept apart from the stored choice in settings.profile.
  ex::Preview preview;
  // The stored choices, copied when the plan is made; the selects show these.
  velmorin_core::export_::ExportSettings settings;
  // Input to both the size estimate and the loss warnings.
  velmorin_core::export_::SourceFacts facts;
  // How many of the edit's tracks the export leaves out.
  std::size_t left_out = 0;
  // The folder's name the tracks go to.
  std::string folder;
  // The recording's export status; none before its first export.
  std::optional<ex::ExportStatus> status;
  // The loudness of the planned tracks; none while it is being measured.
  std::optional<velmorin_core::loudness::Level> level;
  // A byte copy of audio, which can change neither level nor sound.
  bool byte_copy = false;
};

// Returns none when the cutlist has no edit for the recording. The cutlist is looked up by the key
// made from the path, the export status and the loudness by the path itself.
std::optional<Plan> plan_of(const state::App& app, const fs::path& path, const velmorin_audio::scan::Scan& scan) {
  const std::string key = state::key_of(path);
  // Edit and settings are copied in a single read, so they belong to the same state of the
  // cutlist. The names bound below refer into found, which has to live to the end of the function.
  auto found = app.cutlist.with([&](const auto& c) -> std::optional<std::pair<state::RecordingEdit, velmorin_core::export_::ExportSettings>> {
    auto it = c.recordings.find(key);
    if (it == c.recordings.end()) return std::nullopt;
    return std::pair{it->second, c.export_};
  });
  if (!found) return std::nullopt;
  const auto& [edit, settings] = *found;
  Plan plan{ex::preview_of(path, scan, edit, settings), settings, {}, 0, {}, {}, {}, false};
  const auto& planned = plan.preview.tracks;
  plan.folder = plan.preview.folder ? lossy_utf8(plan.preview.folder->filename()) : lossy_utf8(path.stem());
  // Splits cut a recording into one more track than there are splits: 4 splits make 5 tracks, and
  // with 3 planned, 2 are left out. The min keeps the unsigned subtraction from wrapping around.
  plan.left_out = edit.splits.size() + 1 - std::min(planned.size(), edit.splits.size() + 1);
  plan.status = app.exports.with([&](const auto& m) -> std::optional<ex::ExportStatus> {
    auto it = m.find(path);
    if (it == m.end()) return std::nullopt;
    return it->second.status;
  });

  // Only the planned tracks go in, so leaving a track out also removes it from the level shown.
  std::vector<velmorin_core::edit::FrameRange> ranges;
  ranges.reserve(planned.size());
  for (const auto& t : planned) ranges.emplace_back(t.start, t.end);
  // A missing entry and an empty one both give none, which level_view shows as still measuring.
  plan.level = app.loudness.with([&](const state::LoudnessMaps& maps) -> std::optional<velmorin_core::loudness::Level> {
    auto it = maps.find(path);
    if (it == maps.end() || !it->second) return std::nullopt;
    return it->second->ranges(ranges);
  });

  plan.facts = source_facts(scan);
  // Judged by the effective profile, and false for a video. Loudness and noise selects are
  // disabled on this flag.
  plan.byte_copy = plan.preview.profile.kind == Profile::Kind::Original && !plan.preview.video;
  return plan;
}

Element paste_button(state::App& app) {
  return el("button").on("click", [app](Event&) mutable { app.ask_tracklist(); }).text("Paste tracklist…");
}

Element video_select(state::App& app, const VideoProfile& stored) {
  std::vector<VideoProfile> table;
  for (std::size_t row = 0; row < kVideoRows; ++row) table.push_back(video_row(row));
  auto [labels, current] = choices(table, stored);
  // A quality of no row shares its label with a row's ("standard" for 19 to
  // 23): its own option names its factor.
  if (current == kVideoRows) labels.back() = fmt::format("{} (CRF {})", stored.label(), stored.crf);
  return select(app, "Clips are cut exactly on the splits and re-encoded (H.264 and AAC)", false, labels, current,
                kVideoRows, [](state::App& a, std::size_t row) { a.set_video_profile(video_row(row)); });
}

Element profile_select(state::App& app, const Profile& chosen) {
  auto [labels, current] = choices(kProfiles, chosen);
  return select(app, "Export format", false, labels, current, kProfileRows,
                [](state::App& a, std::size_t row) { a.set_profile(profile_row(row)); });
}

// Dimmed for the formats other than MP3; disabled for a byte copy, which has
// nothing to compare.
Element ab_button(state::App& app, const Profile& chosen) {
  const bool mp3 = velmorin_core::export_::is_mp3(chosen.kind);
  return el("button")
      .cls(mp3 ? "ab-button" : "ab-button dim")
      .attr("title", fmt::format("Loop 12 s from the playhead and switch between the original and this format ({})",
                                 keys::label("KeyA")))
      .disabled(chosen.kind == Profile::Kind::Original)
      .on("click", [app](Event&) mutable { app.ab_toggle(); })
      .add(webui::dom::text("A/B"), el("kbd").text(std::string(keys::label("KeyA"))));
}

// While disabled, the select still shows the stored setting, which a byte copy leaves untouched,
// so it applies again once another format is chosen.
Element normalize_select(state::App& app, const Normalize& stored, bool byte_copy) {
  auto [labels, current] = choices(kNormalizes, stored);
  return select(app,
                byte_copy ? "A byte copy can't change level; tracks get ReplayGain tags instead"
                          : "Loudness adjustment (never pushes true peak above -1 dBTP)",
                byte_copy, labels, current, kNormalizeRows,
                [](state::App& a, std::size_t row) { a.set_normalize(normalize_row(row)); });
}

// Disabled, with the reason in its title, where noise reduction would change
// nothing.
Element denoise_select(state::App& app, Denoise stored, bool video, bool byte_copy,
                       const velmorin_audio::scan::Scan& scan) {
  std::vector<std::string> labels;
  for (Denoise d : kDenoises) labels.emplace_back(velmorin_core::export_::denoise_label(d));
  std::string title;
  bool disabled = false;
  // The order of these tests matters: a video is settled first and stays enabled even when the
  // recording has no quiet moment. Quiet windows are looked for only when audio is going to be
  // re-encoded.
  if (video) {
    title = "Steady background noise (hiss, hum) taken out of the clips' sound";
  } else if (byte_copy) {
    title = "A byte copy keeps the sound exactly as it is; pick another format to reduce noise";
    disabled = true;
  } else if (velmorin_audio::denoise::quiet_windows(scan.loudness)) {
    title =
        "Steady background noise (hiss, hum, room tone), learned from the recording's quietest moments, taken out "
        "of the tracks. A/B lets you hear it first";
  } else {
    title = "This recording has no quiet moment to learn its background noise from, so the sound would not change";
    disabled = true;
  }
  return select(app, std::move(title), disabled, labels, row_of(stored), kDenoiseRows,
                [](state::App& a, std::size_t row) { a.set_denoise(denoise_row(row)); });
}

// How many tracks or clips, the audio's estimated size, what is left out and
// where the files go.
Element summary(const Plan& plan, const velmorin_audio::scan::Scan& scan) {
  const auto& planned = plan.preview.tracks;
  // Frames are summed as integers and converted once: two tracks of 441,000 frames at 44,100 Hz
  // make 20 s. With a sample rate of 0 the length stays 0 instead of dividing by zero.
  double seconds = 0;
  if (scan.info.sample_rate > 0) {
    std::uint64_t frames = 0;
    for (const auto& t : planned) frames += t.end - t.start;
    seconds = double(frames) / double(scan.info.sample_rate);
  }
  std::string text =
      plan.preview.video
          ? fmt::format("{} clips", planned.size())
          : fmt::format("{} tracks · ≈ {}", planned.size(),
                        size_text(estimate(plan.settings.profile, plan.preview.profile, plan.facts, scan.info, seconds)));
  return el("span").cls("dim").add(
      webui::dom::text(std::move(text)),
      webui::dom::text(plan.left_out > 0 ? fmt::format(" · {} left out", plan.left_out) : std::string()),
      webui::dom::text(fmt::format(" → {}/*.{}", plan.folder, plan.preview.extension)));
}

// Three cases: no level yet shows the measuring text, a level without a loudness figure shows
// nothing, and a complete one shows both numbers.
Element level_view(const std::optional<velmorin_core::loudness::Level>& level) {
  if (!level) return el("span").cls("dim").text("measuring loudness…");
  if (!level->lufs) return webui::dom::empty();
  // The mark is for peaks strictly above -1 dBTP: -0.4 is marked, exactly -1.0 is not.
  return el("span")
      .cls(level->peak_db > -1.0 ? "loud hot" : "loud")
      .attr("title", "Integrated loudness and true peak of the tracks being exported")
      .text(fmt::format("{:.1f} LUFS · peak {:.1f} dBTP", *level->lufs, level->peak_db));
}

Element export_button(state::App& app, bool disabled) {
  return el("button")
      .cls("primary")
      .disabled(disabled)
      .on("click", [app](Event&) mutable { app.export_current(); })
      .add(webui::dom::text("Export"), el("kbd").text(std::string(keys::label("KeyE", {.ctrl = true}))));
}

// What the chosen audio format loses of this recording; nothing for a video.
Element loss_warnings(const Plan& plan) {
  // Clips are made with the video settings, so warnings about the stored audio profile would not
  // describe them.
  if (plan.preview.video) return webui::dom::empty();
  auto texts = velmorin_core::export_::warnings(plan.settings.profile, plan.facts);
  if (texts.empty()) return webui::dom::empty();
  auto block = el("div").cls("warnings");
  for (auto& w : texts) block.child(el("div").text("⚠ " + w));
  return block;
}

}  // namespace

Element ExportBar(const ExportBarProps& props) {
  auto& app = webui::render::use_context<state::App>();
  // Its plan of every track (names, sizes, the loudness of all kept tracks)
  // takes a quarter of a key's render on a long recording: the key's own
  // change goes to the page first.
  webui::render::render_after_the_rest();
  (void)app.selected.get();
  const auto path = app.selected_path();
  // The scan pointer is tested here because the next line dereferences it, and everything below
  // works on that reference.
  if (!path || !props.scan) return webui::dom::empty();
  const auto& scan = *props.scan;
  const auto plan = plan_of(app, *path, scan);
  if (!plan) return webui::dom::empty();
  const Profile& chosen = plan->settings.profile;
  const bool video = plan->preview.video;
  // A stored status does not block by itself, only one that counts as pending. The flag locks the
  // Export button alone; the selects stay usable during a run.
  const bool is_busy = plan->status && busy(*plan->status);

  auto bar = el("div").cls("export-bar");
  bar.child(paste_button(app));
  // A video swaps the audio format select and the A/B button for the quality select; the controls
  // added afterwards are common to both.
  if (video) {
    bar.child(video_select(app, plan->settings.video));
  } else {
    bar.add(profile_select(app, chosen), ab_button(app, chosen));
  }
  // An empty element fills the status slot before the first export, so the number and order of the
  // children stay the same. The button is also disabled when no track is left to export.
  bar.add(normalize_select(app, plan->settings.normalize, plan->byte_copy),
          denoise_select(app, plan->settings.denoise, video, plan->byte_copy, scan), summary(*plan, scan),
          level_view(plan->level), el("span").cls("spacer"),
          plan->status ? status_view(app, *plan->status, video) : webui::dom::empty(),
          export_button(app, plan->preview.tracks.empty() || is_busy));
  return webui::dom::fragment({bar, loss_warnings(*plan)});
}

}  // namespace velmorin::views::export_
