#include "app/views/sidebar.hpp"

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "app/views/app.hpp"
#include "app/views/dialogs.hpp"
#include "app/views/keys.hpp"
#include "app/views/progress.hpp"
#include "core/time.hpp"
#include "runtime/text.hpp"
#include "webui/render.hpp"

namespace velmorin::views::sidebar {

namespace {

namespace fs = std::filesystem;
using velmorin_core::Status;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;
namespace ex = velmorin::exporting;

struct Dot {
  const char* cls;
  const char* title;
};

Dot dot_of(Status status) {
  switch (status) {
    case Status::Todo: return {"dot", "to do"};
    case Status::InProgress: return {"dot active", "in progress"};
    case Status::Done:
    case Status::Exported: return {"dot done", "done"};
    case Status::Flagged: return {"dot flagged", "flagged"};
  }
  return {"dot", "to do"};
}

// A bin with a lid, drawn in the text colour: an emoji would need a colour
// emoji font, which a fresh desktop may not have, and shows as an empty box
// without one.
Element trash_icon() {
  using webui::dom::svg;
  return svg("svg")
      .attr("viewBox", "0 0 16 16")
      .attr("aria-hidden", "true")
      .add(svg("path").attr("d", "M2.5 4.5h11M6.5 4.5V2.5h3v2"),
           svg("path").attr("d", "M4 4.5l.7 9h6.6l.7-9"),
           svg("path").attr("d", "M6.7 7v4.5M9.3 7v4.5"));
}

// The export rule of the meta text; none for a finished or cancelled export.
std::optional<Meta> export_meta(const ex::ExportStatus& status) {
  return std::visit(
      [](const auto& s) -> std::optional<Meta> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ex::Queued>) return Meta{"queued", "item-meta busy", {}};
        if constexpr (std::is_same_v<S, ex::MeasuringLoudness>) return Meta{"measuring…", "item-meta busy", {}};
        if constexpr (std::is_same_v<S, ex::LearningNoise>) return Meta{"learning noise…", "item-meta busy", {}};
        if constexpr (std::is_same_v<S, ex::InstallingFfmpeg>) return Meta{"installing ffmpeg…", "item-meta busy", {}};
        if constexpr (std::is_same_v<S, ex::Exporting>)
          return Meta{fmt::format("exporting {}/{}", s.done, s.total), "item-meta busy", {}};
        if constexpr (std::is_same_v<S, ex::Failed>) return Meta{"export failed", "item-meta bad", s.message};
        return std::nullopt;
      },
      status);
}

}  // namespace

Meta meta_of(const state::App& app, const velmorin_core::Recording& recording) {
  const std::string key = state::key_of(recording.path);
  auto exported = app.exports.with([&](const auto& exports) -> std::optional<Meta> {
    auto it = exports.find(recording.path);
    if (it == exports.end()) return std::nullopt;
    return export_meta(it->second.status);
  });
  if (exported) return *exported;

  auto scan = app.scans.with([&](const auto& scans) -> std::variant<std::monostate, Meta, std::shared_ptr<const velmorin_audio::scan::Scan>> {
    auto it = scans.find(recording.path);
    if (it == scans.end()) return Meta{"…", "item-meta", {}};
    return std::visit(
        [](const auto& s) -> std::variant<std::monostate, Meta, std::shared_ptr<const velmorin_audio::scan::Scan>> {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, state::ScanState::Scanning>) {
            return Meta{fmt::format("{}%", progress::whole_percent(s.fraction)),
                        "item-meta busy", {}};
          } else if constexpr (std::is_same_v<S, state::ScanState::Failed>) {
            return Meta{"error", "item-meta bad", s.message};
          } else {
            return s.scan;
          }
        },
        it->second.value);
  });
  if (auto* m = std::get_if<Meta>(&scan)) return *m;
  auto ready = std::get<2>(scan);

  auto counts = app.cutlist.with([&](const auto& c) -> std::optional<std::pair<std::size_t, std::size_t>> {
    auto it = c.recordings.find(key);
    if (it == c.recordings.end() || it->second.splits.empty()) return std::nullopt;
    return it->second.counts();
  });
  if (counts) {
    auto [confirmed, suggested] = *counts;
    std::string title =
        fmt::format("{} tracks: {} splits confirmed, {} to review", confirmed + suggested + 1, confirmed, suggested);
    if (suggested > 0) return {fmt::format("{} to review", suggested), "item-meta todo", title};
    return {fmt::format("{} tracks ✓", confirmed + 1), "item-meta ok", title};
  }
  double seconds = ready && ready->info.sample_rate > 0
                       ? double(ready->info.frames) / double(ready->info.sample_rate)
                       : 0.0;
  return {velmorin_core::time::fmt_short(seconds), "item-meta", {}};
}

namespace {

// The window's title and the list's scroll position follow the selection
// (not the list). The scroll is handed to the page after the render that
// marks the row it moved to as selected: a frame drawn before that patch on a
// busy machine would otherwise bring the row it left into view. Another
// recording's page starts at its header: the main column, scrolled by the
// last one's track list, goes back to its top.
void use_selection_effect(const state::App& app, const std::shared_ptr<webui::render::Page>& page) {
  auto& root = webui::render::use_root();
  webui::render::use_effect([app, page, root = &root] {
    auto selected = app.selected.get();
    std::optional<std::string> name = webui::untracked([&]() -> std::optional<std::string> {
      return app.recordings.with([&](const auto& list) -> std::optional<std::string> {
        if (!selected || *selected >= list.size()) return std::nullopt;
        return list[*selected].name();
      });
    });
    page->set_title(window_title(name));
    root->after_next_patch([page] {
      page->evaluate("document.querySelector('.main')?.scrollTo(0, 0)");
      webui::render::scroll_into_view(*page, ".item.selected");
    });
  });
}

// The sidebar's right edge, which a drag resizes and a double click fits.
Element edge(state::App& app) {
  return el("div")
      .cls("sidebar-edge")
      .attr("title", "Drag to resize · double-click to fit the longest name")
      .on(
          "mousedown", [app](Event&) mutable { app.begin_sidebar_resize(); }, webui::dom::Default::Prevent)
      .on("dblclick", [app](Event&) mutable { app.fit_sidebar(); });
}

// The open folder's name; none for no folder or one without a name.
std::optional<Element> folder_name(const state::App& app) {
  auto folder = app.folder.get();
  if (!folder || !folder->has_filename()) return std::nullopt;
  std::string name = runtime::text::lossy_utf8(folder->filename());
  return el("div").cls("folder").attr("title", name).text(name);
}

// One recording of the queue: its status dot, its name, the Trash button and
// the meta text. A click selects it and shows the Tracks page.
Element queue_row(state::App& app, PaneValue pane, const velmorin_core::Recording& recording, std::size_t i,
                  bool selected, Status status, const Meta& meta) {
  Dot dot = dot_of(status);
  const std::string name = recording.name();
  auto path = recording.path;
  auto meta_span = el("span").cls(meta.cls).text(meta.text);
  if (meta.title) meta_span.attr("title", *meta.title);
  return el("div")
      .key(runtime::text::lossy_utf8(recording.path))
      .cls(selected ? "item selected" : "item")
      .on("click",
          [app, pane, i](Event&) mutable {
            app.select(i);
            pane.set(Pane::Tracks);
          })
      .add(el("span").cls(dot.cls).attr("title", dot.title), el("span").cls("item-name").attr("title", name).text(name),
           el("button")
               .cls("item-trash")
               .attr("title", "Move to the Trash…")
               .on("click",
                   [app, path](Event& e) mutable {
                     e.stop_propagation();
                     app.ask_delete(path);
                   })
               .child(trash_icon()),
           meta_span);
}

// What an empty folder, or none, offers to open.
Element open_hint() {
  return el("div").cls("hint").text(
      fmt::format("Open a folder containing MP3 or WAV recordings, or MP4/MOV videos ({}), or a YouTube link ({}).",
                  keys::label("KeyO", {.ctrl = true}), keys::label("KeyU", {.ctrl = true})));
}

// The foot: the running exports with their Cancel, or the export of every
// recording marked done (`done` of them).
Element foot(state::App& app, std::size_t done) {
  std::size_t running = app.exports.with([](const auto& exports) {
    return std::size_t(std::count_if(exports.begin(), exports.end(),
                                     [](const auto& entry) { return ex::is_pending(entry.second.status); }));
  });
  auto foot = el("div").cls("sidebar-foot");
  if (running > 0) {
    foot.add(el("span").cls("dim").text(fmt::format("Exporting {} file(s)…", running)),
             el("button").on("click", [app](Event&) mutable { app.cancel_exports(); }).text("Cancel"));
  } else {
    foot.child(el("button")
                   .cls("primary")
                   .attr("title", fmt::format("Export every file marked done ({} marks one)", keys::label("Enter", {.ctrl = true})))
                   .disabled(done == 0)
                   .on("click", [app](Event&) mutable { app.export_done(); })
                   .add(webui::dom::text(fmt::format("Export {} done file(s)", done)), el("kbd").text(std::string(keys::label("KeyE", {.ctrl = true, .shift = true})))));
  }
  return foot;
}

}  // namespace

Element Sidebar() {
  auto& app = webui::render::use_context<state::App>();
  auto pane = webui::render::use_context<PaneValue>();
  auto page = webui::render::use_page();
  use_selection_effect(app, page);

  auto aside = el("aside").cls("sidebar");
  aside.child(edge(app));
  aside.add(webui::dom::component(dialogs::DownloadStatus), webui::dom::component(dialogs::DownloadLogPanel));
  if (auto name = folder_name(app)) aside.child(*name);

  auto recordings = app.recordings.get();
  auto selected = app.selected.get();
  // A key on the selected recording changes its row alone: the rows of a
  // folder of 300 are not built and compared again for it.
  auto& kept = webui::render::use_kept_elements<std::tuple<fs::path, bool, Status, Meta>>();
  auto queue = el("div").cls("queue");
  std::size_t done = 0;
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    const auto& recording = recordings[i];
    auto status = app.cutlist.with([&](const auto& c) -> std::optional<Status> {
      auto it = c.recordings.find(state::key_of(recording.path));
      if (it == c.recordings.end()) return std::nullopt;
      return it->second.status;
    });
    if (status == Status::Done) ++done;
    const bool is_selected = selected == i;
    const Status shown = status.value_or(Status::Todo);
    Meta meta = meta_of(app, recording);
    queue.child(kept.get(i, {recording.path, is_selected, shown, meta},
                         [&] { return queue_row(app, pane, recording, i, is_selected, shown, meta); }));
  }
  aside.child(queue);
  if (recordings.empty()) aside.child(open_hint());
  aside.child(foot(app, done));
  return aside;
}

}  // namespace velmorin::views::sidebar
