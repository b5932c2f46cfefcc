#include "app/views/track_list.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/views/editor.hpp"
#include "app/views/keys.hpp"
#include "app/views/title_editor.hpp"
#include "core/edit.hpp"
#include "core/time.hpp"
#include "webui/render.hpp"

namespace velmorin::views::export_ {

namespace {

using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

struct TrackRow {
  std::size_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  velmorin_core::edit::TrackMeta meta;
  std::string name;
  // The state of the split that starts it; none for the first track.
  std::optional<velmorin_core::edit::SplitState> split;
  friend bool operator==(const TrackRow&, const TrackRow&) = default;
};

std::vector<TrackRow> rows_of(const state::RecordingEdit& edit, std::uint64_t frames) {
  const auto tracks = edit.tracks(frames);
  const auto names = state::RecordingEdit::names(tracks);
  std::vector<TrackRow> rows;
  rows.reserve(tracks.size());
  for (const auto& t : tracks) {
    TrackRow row{t.index, t.audible_start, std::max(t.audible_start, t.audible_end), *t.meta, {}, {}};
    if (t.index < names.size() && names[t.index]) row.name = *names[t.index];
    if (t.index > 0 && t.index - 1 < edit.splits.size()) row.split = edit.splits[t.index - 1].state;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The row of the track the editor is focused on stays in view, and so does a
// title or a name being typed. The effect runs as soon as the focus moves,
// before the list has rendered the row it moved to as current: the scroll is
// handed to the page after that render, or a frame drawn in between on a busy
// machine would bring the row it left into view. A focus that moves within a
// recording brings its row into the page's view, the page's column scrolled
// too; the row of a recording just shown is brought into view within the list
// alone, so that the recording's page starts at its header.
void use_current_in_view(const state::App& app, const webui::Memo<std::optional<std::size_t>>& focus,
                         const std::shared_ptr<webui::render::Page>& page) {
  struct Seen {
    std::optional<std::size_t> recording;
    std::optional<std::size_t> focus;
    bool any = false;
  };
  auto& root = webui::render::use_root();
  auto seen = webui::render::use_hook<std::shared_ptr<Seen>>([] { return std::make_shared<Seen>(); });
  webui::render::use_effect([app, focus, page, seen, root = &root] {
    const auto now = focus.get();
    const auto recording = app.selected.get();
    const bool moved = seen->any && seen->recording == recording && seen->focus != now;
    *seen = Seen{recording, now, true};
    root->after_next_patch([page, moved] {
      if (moved) {
        webui::render::scroll_into_view(*page, ".track.current");
      } else {
        webui::render::scroll_into_its_box(*page, ".track.current");
      }
      reveal_focused_field(*page);
    });
  });
}

// The title with its pencil button, or the title editor over the track's
// title while it is being edited.
Element title_cell(state::App& app, const TrackRow& row, std::size_t rows, bool editing) {
  const std::size_t i = row.index;
  if (editing) return webui::dom::component(TitleEditor, TitleEditorProps{i, rows, row.meta.title, row.name});
  const bool empty = row.meta.title.empty();
  return el("div").cls("title-cell").add(
      el("span")
          .cls(empty ? "title empty" : "title")
          .text(!empty ? row.meta.title : !row.name.empty() ? row.name : std::string("untitled")),
      el("button")
          .cls("rename")
          .attr("title", fmt::format("Rename ({})", keys::label("KeyT")))
          .on("click",
              [app, i](Event& e) mutable {
                e.stop_propagation();
                app.edit_title(i);
              })
          .text("✎"));
}

// The track's integrated loudness and true peak: "…" while the recording's
// map is being made, "silent" for a track without sound.
std::pair<Element, Element> level_cells(const velmorin_core::loudness::LoudnessMap* map, const TrackRow& row) {
  if (!map) return {el("span").cls("lufs dim").text("…"), el("span").cls("peak")};
  const auto level = map->range(row.start, row.end);
  if (!level.lufs) return {el("span").cls("lufs dim").text("silent"), el("span").cls("peak")};
  return {el("span").cls("lufs").attr("title", "Integrated loudness").text(fmt::format("{:.1f}", *level.lufs)),
          el("span")
              .cls(level.peak_db > -1.0 ? "peak hot" : "peak")
              .attr("title", "True peak (dBTP)")
              .text(fmt::format("{:.1f}", level.peak_db))};
}

// Whether the split that starts the track is confirmed; the first track has
// none.
Element split_badge(const TrackRow& row) {
  if (!row.split) return el("span").cls("badge").text("start");
  if (*row.split == velmorin_core::edit::SplitState::Confirmed) return el("span").cls("badge ok").text("confirmed");
  return el("span").cls("badge todo").text("suggested");
}

Element drop_toggle(state::App& app, const TrackRow& row) {
  return el("button")
      .cls("drop-toggle")
      .attr("title", row.meta.drop ? "Include in the export (X)" : "Leave out of the export (X)")
      .on("click",
          [app, i = row.index](Event& e) mutable {
            e.stop_propagation();
            app.toggle_drop(i);
          })
      .text(row.meta.drop ? "↺" : "✕");
}

// One track: number, start, length, title, loudness, split badge and the
// button that leaves it out. A click plays it.
Element track_row(state::App& app, const TrackRow& row, Element title,
                  const velmorin_core::loudness::LoudnessMap* map, bool current, double rate) {
  const std::size_t i = row.index;
  std::string cls = "track";
  if (current) cls += " current";
  if (row.meta.drop || row.end <= row.start) cls += " dropped-row";
  auto [lufs, peak] = level_cells(map, row);
  return el("div")
      .cls(cls)
      .on("click", [app, i](Event&) mutable { app.play_track(i); })
      .add(el("span").cls("num").text(std::to_string(i + 1)),
           el("span").cls("t").text(velmorin_core::time::fmt_precise(double(row.start) / rate)),
           el("span").cls("len").text(velmorin_core::time::fmt_short(double(row.end - row.start) / rate)), title, lufs,
           peak, split_badge(row), drop_toggle(app, row));
}

// What one row shows. A key changes a row or two of hundreds: the others keep
// their properties and are neither rendered nor compared again.
struct TrackRowProps {
  TrackRow row;
  std::size_t rows = 0;
  bool editing = false;
  bool current = false;
  std::shared_ptr<const velmorin_core::loudness::LoudnessMap> map;
  double rate = 1.0;
  friend bool operator==(const TrackRowProps&, const TrackRowProps&) = default;
};

Element TrackRowView(const TrackRowProps& props) {
  auto& app = webui::render::use_context<state::App>();
  return track_row(app, props.row, title_cell(app, props.row, props.rows, props.editing), props.map.get(),
                   props.current, props.rate);
}

// A long list puts in the page only the rows around what its box shows, each
// of one height, with a gap of that many rows' height above and below: an
// added split then renumbers a few dozen rows in the page, not hundreds, and
// the page styles and lays out only those. The box is as high as its rows,
// which style.css has from their count, up to `kShown` rows; `kAround` more on
// either side keep a scroll by the wheel within what is there, and a scroll
// that comes near an edge of the window moves it.
constexpr int kRowHeight = 27;
constexpr std::size_t kShown = 7, kAround = 20;

// Which rows are in the page: `top`, the first row the box shows (from the
// last scroll of the box or the last move of the focus, whichever came later),
// the rows [first, last) rendered around it, and the focus and recording the
// last render saw.
struct RowWindow {
  std::size_t top = 0;
  std::size_t first = 0, last = 0;
  std::optional<std::size_t> focus;
  std::optional<std::string> recording;
};

Element gap(const char* key, std::size_t rows) {
  return el("div").key(key).cls("track-gap").style(fmt::format("height: {}px", rows * kRowHeight));
}

}  // namespace

Element TrackList(const TrackListProps& props) {
  auto& app = webui::render::use_context<state::App>();
  auto focus = use_focus_track();
  auto page = webui::render::use_page();
  use_current_in_view(app, focus, page);
  auto window = webui::render::use_hook<std::shared_ptr<RowWindow>>([] { return std::make_shared<RowWindow>(); });
  // Bumped by a scroll that leaves the window's margin: the list renders again
  // around where the box now is.
  auto moved = webui::render::use_signal<std::uint64_t>([] { return std::uint64_t{0}; });

  (void)app.selected.get();
  (void)moved.get();
  const auto path = app.selected_path();
  if (!path || !props.scan) return webui::dom::empty();
  const std::string key = state::key_of(*path);
  const auto& info = props.scan->info;
  auto rows = app.cutlist.with([&](const auto& c) -> std::optional<std::vector<TrackRow>> {
    auto it = c.recordings.find(key);
    if (it == c.recordings.end()) return std::nullopt;
    return rows_of(it->second, info.frames);
  });
  if (!rows) return webui::dom::empty();
  const auto focused = focus.get();
  const auto editing = app.editing_title.get();
  auto map = app.loudness.with([&](const state::LoudnessMaps& maps) {
    auto it = maps.find(*path);
    return it == maps.end() ? nullptr : it->second;
  });
  const double rate = info.sample_rate > 0 ? double(info.sample_rate) : 1.0;

  // A focus that moved, or another recording, puts the focused row in the
  // window; bringing it into the box's view scrolls the box, whose scroll then
  // places the window exactly.
  const std::size_t n = rows->size();
  auto& w = *window;
  if (w.recording != key || w.focus != focused) {
    if (focused && (w.recording != key || *focused < w.top || *focused >= w.top + kShown)) {
      w.top = *focused > kShown / 2 ? *focused - kShown / 2 : 0;
    } else if (w.recording != key) {
      w.top = 0;
    }
    w.recording = key;
    w.focus = focused;
  }
  w.top = std::min(w.top, n > kShown ? n - kShown : 0);
  w.first = w.top > kAround ? w.top - kAround : 0;
  w.last = std::min(n, w.top + kShown + kAround);
  // A title being typed stays in the page while the box is scrolled away.
  if (editing && *editing < n) {
    w.first = std::min(w.first, *editing);
    w.last = std::max(w.last, *editing + 1);
  }

  auto list = el("div")
                  .cls("tracks")
                  .style(fmt::format("--row-height: {}px; --rows: {}", kRowHeight, n))
                  .on("scroll", [window, moved, n](Event& e) mutable {
                    const auto at = e.data.find("scrollTop");
                    if (at == e.data.end() || !at->is_number()) return;
                    auto& w = *window;
                    w.top = std::size_t(std::max(0.0, at->get<double>()) / kRowHeight);
                    // Within the window but for half its margin: nothing to add.
                    const std::size_t margin = kAround / 2;
                    const bool above = w.first > 0 && w.top < w.first + margin;
                    const bool below = w.last < n && w.top + kShown + margin > w.last;
                    if (above || below) moved.set(moved.peek() + 1);
                  });
  if (w.first > 0) list.child(gap("above", w.first));
  for (std::size_t at = w.first; at < w.last; ++at) {
    auto& row = (*rows)[at];
    const std::size_t i = row.index;
    // Only the title editor needs the number of rows: a split added or taken
    // away does not render the rows before it again.
    const bool edited = editing == i;
    list.child(webui::dom::component(TrackRowView,
                                     TrackRowProps{std::move(row), edited ? n : 0, edited, focused == i, map, rate})
                   .keyed(std::to_string(i)));
  }
  if (w.last < n) list.child(gap("below", n - w.last));
  return list;
}

}  // namespace velmorin::views::export_
