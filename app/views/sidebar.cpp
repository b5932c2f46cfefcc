#include "app/views/sidebar.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "app/views/app.hpp"
#include "core/time.hpp"
#include "runtime/number.hpp"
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
            return Meta{fmt::format("{}%", runtime::saturating_cast<std::uint32_t>(double(s.fraction) * 100.0)),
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

Element Sidebar() {
  auto& app = webui::render::use_context<state::App>();
  auto pane = webui::render::use_context<PaneValue>();
  auto page = webui::render::use_page();

  // The title and the scroll position follow the selection (not the list).
  webui::render::use_effect([app, page] {
    auto selected = app.selected.get();
    std::optional<std::string> name = webui::untracked([&]() -> std::optional<std::string> {
      return app.recordings.with([&](const auto& list) -> std::optional<std::string> {
        if (!selected || *selected >= list.size()) return std::nullopt;
        return list[*selected].name();
      });
    });
    page->set_title(window_title(name));
    page->evaluate(
        "requestAnimationFrame(() => document.querySelector('.item.selected')?.scrollIntoView({block: 'nearest'}))");
  });

  auto aside = el("aside").cls("sidebar");
  aside.child(el("div")
                  .cls("sidebar-edge")
                  .attr("title", "Drag to resize · double-click to fit the longest name")
                  .on(
                      "mousedown", [app](Event&) mutable { app.resizing_sidebar.set(true); }, webui::dom::Default::Prevent)
                  .on("dblclick", [app](Event&) mutable { app.fit_sidebar(); }));
  // The download status line and log panel go here.

  if (auto folder = app.folder.get(); folder && folder->has_filename()) {
    std::string name = runtime::text::lossy_utf8(folder->filename().string());
    aside.child(el("div").cls("folder").attr("title", name).text(name));
  }

  auto recordings = app.recordings.get();
  auto selected = app.selected.get();
  auto queue = el("div").cls("queue");
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    const auto& recording = recordings[i];
    auto status = app.cutlist.with([&](const auto& c) -> std::optional<Status> {
      auto it = c.recordings.find(state::key_of(recording.path));
      if (it == c.recordings.end()) return std::nullopt;
      return it->second.status;
    });
    Dot dot = dot_of(status.value_or(Status::Todo));
    Meta meta = meta_of(app, recording);
    const std::string name = recording.name();
    auto meta_span = el("span").cls(meta.cls).text(meta.text);
    if (meta.title) meta_span.attr("title", *meta.title);
    queue.child(el("div")
                    .key(runtime::text::lossy_utf8(recording.path.string()))
                    .cls(selected == i ? "item selected" : "item")
                    .on("click",
                        [app, pane, i](Event&) mutable {
                          app.select(i);
                          pane.set(Pane::Tracks);
                        })
                    .add(el("span").cls(dot.cls).attr("title", dot.title),
                         el("span").cls("item-name").attr("title", name).text(name),
                         meta_span));
  }
  aside.child(queue);
  if (recordings.empty()) {
    aside.child(el("div").cls("hint").text(
        "Open a folder containing MP3 or WAV recordings, or MP4/MOV videos (⌘O), or a YouTube link (⌘U)."));
  }

  return aside;
}

}  // namespace velmorin::views::sidebar
