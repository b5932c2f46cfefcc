// The one editor state of the window: a record of reactive cells (the open
// folder, its recordings and cutlist, the selection, playback, the viewport,
// the workers' handles and what they reported) and every operation the views,
// the keyboard and the UI tasks perform on it. Copies of the record name the
// same cells. The periodic `tick` is the only way the workers' reports enter it.
// The operations are declared here and defined in the modules they belong to:
// `app/state.cpp` (creating, opening and selecting, the tick, playback),
// `app/review`, `app/ab`, `app/cleaning`, `app/download`, `app/exporting` and
// `app/saving`.
//
// Threads: `App` and its operations belong to the UI thread. The workers it
// starts (playback, analysis, export) get copies of what they need and answer
// over channels that the tick drains without waiting. The cutlist's saving is
// `app/saving`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/ab.hpp"
#include "app/cleaning.hpp"
#include "app/download.hpp"
#include "app/exporting.hpp"
#include "app/saving.hpp"
#include "audio/player.hpp"
#include "audio/scan.hpp"
#include "audio/scanner.hpp"
#include "core/cutlist.hpp"
#include "core/edit.hpp"
#include "core/loudness.hpp"
#include "core/recording.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "webui/dom.hpp"
#include "webui/reactive.hpp"

namespace velmorin::state {

using runtime::async::TimePoint;
using velmorin_core::cutlist::Cutlist;
using velmorin_core::edit::RecordingEdit;

// The folder a recording lies in: its parent, "." for a bare file name.
std::filesystem::path folder_of(const std::filesystem::path& path);

using velmorin_core::key_of;

// One recording's analysis state.
struct ScanState {
  struct Scanning {
    float fraction = 0;
  };
  struct Ready {
    std::shared_ptr<const velmorin_audio::scan::Scan> scan;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Scanning, Ready, Failed> value;

  // The analysis when it is ready.
  std::shared_ptr<const velmorin_audio::scan::Scan> ready() const;
};

// The waveform viewport.
struct View {
  std::uint64_t start = 0;  // frame at the left edge
  double width = 20.0;      // visible span in seconds
  friend bool operator==(const View&, const View&) = default;
};

// The view's span in frames at `rate`, saturated.
std::uint64_t span_frames(std::uint32_t rate, double width_secs);

// The review bar's detection steppers.
enum class DetectStep { ThresholdDown, ThresholdUp, MinSilenceDown, MinSilenceUp };
// One step with its bound: threshold ±3 dB (at most −6), minimum silence
// ±0.25 s (at least 0.25).
void step_detect(velmorin_core::edit::DetectParams& params, DetectStep step);

// One recording's export state, with the generation of the task it belongs to:
// reports of an older task of the recording are ignored.
struct ExportEntry {
  exporting::ExportStatus status;
  std::uint64_t generation = 0;
};

using LoudnessMaps = std::map<std::filesystem::path, std::shared_ptr<const velmorin_core::loudness::LoudnessMap>>;

class App {
 public:
  template <class T>
  using Cell = webui::Signal<T>;

  // The window's state: starts the playback engine, the scanner and the
  // export worker, reads the sidebar-width preference.
  static App new_();
  // The same over handles of the caller's choosing and a clock for the
  // monotonic instants (tests drive the tick with their own events and time).
  App(velmorin_audio::player::Player player, velmorin_audio::scanner::Scanner scanner,
      exporting::Exporter exporter, std::shared_ptr<runtime::async::Clock> clock);

  Cell<std::optional<std::filesystem::path>> folder;
  Cell<std::vector<velmorin_core::Recording>> recordings;
  Cell<std::optional<std::size_t>> selected;
  // By recording path; kept across folders.
  Cell<std::map<std::filesystem::path, ScanState>> scans;
  Cell<std::uint64_t> playhead{0};
  Cell<bool> playing{false};
  Cell<View> view;
  Cell<std::optional<std::string>> banner;
  // The mounted element that takes the keyboard focus back.
  Cell<std::optional<webui::dom::Mounted>> root;
  Cell<velmorin_audio::player::Player> player_cell;  // read through player()
  Cell<velmorin_audio::scanner::Scanner> scanner;
  Cell<Cutlist> cutlist;
  // The last change not yet written.
  Cell<std::optional<TimePoint>> edited_at;
  // The cutlist file as last written or read.
  Cell<std::optional<Stamp>> cutlist_seen;
  // The document as last written or read: what the merge before a write
  // compares with to tell this window's changes from another writer's.
  Cell<Cutlist> cutlist_base;
  Cell<TimePoint> last_disk_check;
  // By recording key.
  Cell<std::map<std::string, velmorin_core::edit::History>> history;
  Cell<std::optional<std::size_t>> selection;
  Cell<std::optional<std::size_t>> active_track;
  Cell<std::optional<velmorin_core::edit::Snapshot>> drag;
  Cell<std::optional<std::size_t>> editing_title;
  Cell<bool> renaming{false};
  Cell<bool> preview{false};
  Cell<std::optional<std::filesystem::path>> delete_target;
  Cell<double> sidebar_width{280.0};
  Cell<bool> resizing_sidebar{false};
  Cell<std::optional<cleaning::Applying>> applying;
  Cell<std::optional<std::pair<std::filesystem::path, std::filesystem::path>>> last_applied;
  Cell<std::optional<std::string>> paste_prompt;
  Cell<exporting::Exporter> exporter;
  // By recording path: two folders may hold recordings of one name.
  Cell<std::map<std::filesystem::path, ExportEntry>> exports;
  Cell<LoudnessMaps> loudness;
  Cell<ab::AbState> ab{ab::Off{}};
  // The render's answer while it runs.
  Cell<std::optional<runtime::channel::Receiver<ab::AbPreview>>> ab_result;
  Cell<std::optional<std::string>> url_prompt;
  Cell<std::optional<download::Download>> download;
  Cell<std::optional<download::DownloadLog>> download_log;
  Cell<bool> mcp_dialog{false};
  Cell<bool> picking{false};
  Cell<std::optional<TimePoint>> banner_since;
  // The window's first frame has been painted (`first_painted`); until then
  // the scanner's reports wait in its channel.
  Cell<bool> painted{false};

  // ---- Shared accessors

  // The selected recording's path; none when nothing (or an index past the
  // list) is selected.
  std::optional<std::filesystem::path> selected_path() const;
  std::shared_ptr<const velmorin_audio::scan::Scan> current_scan() const;
  // The selected recording's key; none without a selection, and for a
  // recording whose name is not valid UTF-8 and whose key another recording
  // of the folder already answers to.
  std::optional<std::string> current_key() const;
  // Whether the recording's edit may be read and written under its key.
  bool editable(const std::filesystem::path& path) const;

  // Runs `f` on the selected recording's edit; none without one.
  template <class F>
  auto edit(F&& f) const;
  // Runs `f` on the selected recording's edit (made when missing), records an
  // undo step when the undoable part changed, and starts writing the cutlist
  // at once.
  // Gives what `f` gave (true for a void `f`); none without a recording.
  template <class F>
  auto change(F&& f);
  // The same without an undo step; the autosave writes it.
  template <class F>
  auto change_quiet(F&& f);

  // Asks `root` for the keyboard focus at once; UI thread.
  void focus_root();
  // The mounted element that takes the keyboard focus back from now on.
  void set_focus_root(webui::dom::Mounted element);
  // The banner's one message line, and its dismissal by a click.
  void show(std::string message) { banner.set(std::move(message)); }
  void dismiss_banner();

  // ---- Opening and selecting

  void open(const std::filesystem::path& path);
  void refresh_recordings(const std::filesystem::path& path);
  void select(std::size_t index);
  void load(const std::filesystem::path& path, const velmorin_audio::scan::Scan& scan);
  // The window has painted its first frame: the tick takes the scanner's
  // reports from now on.
  void first_painted();
  // The file picker of the "Open…" button.
  void open_picker();
  void close_picker();

  // ---- The tick, saving and reloading

  void tick();
  void mark_dirty();
  // Starts writing the pending change (none: nothing happens); the tick
  // takes the writer's report. Never waits for the disk.
  void save_now();
  // Starts the once-a-second look at the file, when due and no change of
  // this editor is pending or being written; what it found comes back as the
  // writer's reply.
  void reload_if_changed();
  // Waits until the document writer has written every write and answered
  // every look this editor gave it (a change made during a write is written
  // too), and every other document queued before, and takes their reports
  // then and there. A change waiting for the autosave stays waiting. Blocks the UI
  // thread for as long as the disk takes.
  void wait_for_saves();
  // Writes the pending change, then waits as `wait_for_saves`: before another
  // folder is opened and before the window quits.
  void flush_saves();

  // ---- Playback and viewport

  velmorin_audio::player::Player player() const;
  void toggle();
  void seek(std::uint64_t frame, bool centre);
  void nudge(double seconds);
  void reveal(std::uint64_t frame, bool centre);
  void zoom(double factor);
  void scroll_view(std::int64_t offset);
  void select_offset(std::int64_t offset);
  void toggle_preview();
  // What preview playback leaves out; reads its cells as dependencies.
  std::vector<velmorin_core::FrameRange> wanted_skips() const;
  void fit_sidebar();
  // Dragging the sidebar's edge: the width follows the pointer, and the
  // release remembers it as the preference.
  void begin_sidebar_resize();
  void resize_sidebar(double width);
  void end_sidebar_resize();

  // ---- Split review

  void select_split(std::size_t index, bool play);
  void step_split(bool forward);
  void replay_split();
  std::optional<std::size_t> split_near(std::uint64_t frame, std::uint64_t tolerance) const;
  void confirm_and_next();
  void delete_split();
  void nudge_split(double seconds);
  void snap_split();
  void add_split_at_playhead();
  void play_track(std::size_t track);
  void finish_recording();
  // Neither a split nor a track selected.
  void clear_selection();

  // ---- Dragging a split

  void begin_drag(std::size_t index);
  bool dragging() const;
  void drag_to(std::uint64_t frame);
  void end_drag();

  // ---- Undo

  void undo();
  void apply_history(bool undo);

  // ---- Tracks, titles and silences

  std::optional<std::size_t> current_track() const;
  void edit_title(std::optional<std::size_t> track);
  void set_title(std::size_t track, std::string_view text);
  void toggle_drop(std::optional<std::size_t> track);
  void toggle_silence();
  std::size_t apply_tracklist(std::string_view text);
  void close_title_editor();
  // The paste dialog: opened empty, its text as typed, closed with the text
  // dropped.
  void ask_tracklist();
  void type_tracklist(std::string text);
  void close_paste_dialog();

  // ---- A/B comparison

  // Switches between A and B while a comparison of the current format holds
  // the playhead; otherwise renders a new one.
  void ab_toggle();
  // Ends any comparison or render; a render's late answer is dropped.
  void ab_stop();

  // ---- Apply cuts

  bool can_apply_cuts() const;
  void apply_cuts();

  // ---- Downloads

  void ask_url();
  void start_download(std::string_view text, download::Kind kind);
  void cancel_download();
  void finish_log(download::Outcome outcome);
  // The link dialog's text as typed, and its closing with the text dropped.
  void type_url(std::string text);
  void close_url_dialog();
  // The downloader's output lines shown or hidden, and the log closed.
  void toggle_download_log();
  void close_download_log();

  // ---- Export commands

  // Queues the recording; true when its export is queued now or was pending.
  bool enqueue(const std::filesystem::path& path);
  void export_current();
  void export_done();
  std::vector<std::filesystem::path> done_recordings() const;
  void cancel_exports();
  // Waits until the export worker has ended every task queued so far, or
  // until `deadline`, and takes what it reported meanwhile; false when the
  // deadline passed first. Blocks the UI thread: for the window's last moments.
  bool drain_exports(std::chrono::steady_clock::time_point deadline);
  void set_profile(velmorin_core::export_::Profile profile);
  void set_normalize(velmorin_core::export_::Normalize normalize);
  void set_denoise(velmorin_core::export_::Denoise denoise);
  void set_video_profile(velmorin_core::export_::VideoProfile video);
  void reveal_export(const std::filesystem::path& folder) const;

  // ---- Recording files

  void delete_recording(const std::filesystem::path& path);
  // True when the file now has the name, or the name would not change it.
  bool rename_recording(std::string_view name);
  void toggle_flag();
  // The delete dialog, asking about `path`.
  void ask_delete(const std::filesystem::path& path);
  void close_delete_dialog();
  // The file-name header's rename mode.
  void start_rename();
  void end_rename();

  // ---- The assistant dialog

  void open_mcp_dialog();
  void close_mcp_dialog();

  // ---- Detection

  void redetect();
  template <class F>
  void set_detect_params(F&& f) {
    change_quiet([&](RecordingEdit& e) { f(e.detect); });
  }

 private:
  TimePoint now() const { return clock_->now(); }
  // Steps of the tick.
  void take_scanner_events();
  void mirror_player();
  void follow_playhead();
  void take_export_events();
  void take_export_event(exporting::Event event);
  void expire_banner();
  void take_ab_result();
  void take_download_events();
  // The next event of the job in `cell` without waiting; none without a job
  // or with nothing waiting.
  template <class Event, class Job>
  static std::optional<Event> next_event(Cell<std::optional<Job>> cell);
  void take_apply_events();
  void autosave();
  // Steps of the cutlist's saving (app/saving).
  // Gives `work` to the document writer; its report comes back to
  // `take_report`.
  void give_writer(std::move_only_function<SaveReport()> work);
  void take_report(SaveReport report);
  void write_cutlist();
  // Writes `edit` under `key` into the cutlist of a folder that is not the
  // open one, merged like every write.
  void save_elsewhere(const std::filesystem::path& dir, std::string key, RecordingEdit edit);
  // Whether the path is a recording of the open folder's listing.
  bool listed(const std::filesystem::path& path) const;
  bool export_pending(const std::filesystem::path& path) const;
  // Takes back the last Apply cuts when its fresh copy is selected; false
  // when that does not apply.
  bool undo_apply_cuts();
  // Takes the document as the file now holds it, with another writer's
  // changes, whether a write merged them in or the look at the file found
  // them: it becomes the base of the next merge; each recording whose entry
  // it changes loses its undo history, and the split and track selections go
  // when the selected recording's entry changed.
  void adopt(Cutlist document);
  // The scanner's work: the listed recordings not analysed yet.
  void queue_unscanned(const std::vector<std::filesystem::path>& listing);

  std::shared_ptr<runtime::async::Clock> clock_;
  std::shared_ptr<Saves> saves_ = std::make_shared<Saves>();
};

// ---- Templates

template <class Event, class Job>
std::optional<Event> App::next_event(Cell<std::optional<Job>> cell) {
  if (!cell.with_untracked([](const auto& job) { return job.has_value(); })) return std::nullopt;
  return cell.update([](auto& job) -> std::optional<Event> {
    auto e = job->events.try_recv();
    if (!e) return std::nullopt;
    return std::move(*e);
  });
}

template <class F>
auto App::edit(F&& f) const {
  using R = std::invoke_result_t<F, const RecordingEdit&>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto key = current_key();
  if (!key) return Out{};
  return cutlist.with([&](const Cutlist& c) -> Out {
    auto it = c.recordings.find(*key);
    if (it == c.recordings.end()) return Out{};
    if constexpr (std::is_void_v<R>) {
      f(it->second);
      return true;
    } else {
      return Out(f(it->second));
    }
  });
}

template <class F>
auto App::change(F&& f) {
  auto key = current_key();
  auto out = change_quiet([&](RecordingEdit& e) -> decltype(auto) {
    // Records after `f`, whatever it returns, while the cutlist is still held.
    struct Record {
      App& app;
      const std::string& key;
      const RecordingEdit& edit;
      velmorin_core::edit::Snapshot before;
      ~Record() {
        if (edit.snapshot() != before) app.history.update([&](auto& h) { h[key].record(std::move(before)); });
      }
    } record{*this, *key, e, e.snapshot()};
    return f(e);
  });
  if (key) save_now();
  return out;
}

template <class F>
auto App::change_quiet(F&& f) {
  using R = std::invoke_result_t<F, RecordingEdit&>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto key = current_key();
  if (!key) return Out{};
  Out out = cutlist.update([&](Cutlist& c) -> Out {
    RecordingEdit& e = c.recordings[*key];
    if constexpr (std::is_void_v<R>) {
      f(e);
      return true;
    } else {
      return Out(f(e));
    }
  });
  mark_dirty();
  return out;
}

}  // namespace velmorin::state
