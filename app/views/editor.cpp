/*
 * Renders the editor page for the selected recording, plus the pieces that other views reuse.
 * Editor turns the selected index into a recording, and body then picks what to show from the
 * state of its scan: a waiting message, a progress bar, an error, or ready_layout, which hands the
 * finished scan to the editing panels. ApplyCuts swaps its button for a progress line while a job
 * exists in the app state. The focus helpers ask for the focus first and scroll second, because
 * the scroll finds its field by the focus.
 */
#include "app/views/editor.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/views/export_bar.hpp"
#include "app/views/file_name.hpp"
#include "app/views/keys.hpp"
#include "app/views/modals.hpp"
#include "app/views/progress.hpp"
#include "app/views/review_bar.hpp"
#include "app/views/shortcut_table.hpp"
#include "app/views/track_list.hpp"
#include "app/views/transport.hpp"
#include "app/views/video.hpp"
#include "app/views/waveform.hpp"
#include "core/recording.hpp"
#include "runtime/text.hpp"
#include "webui/render.hpp"

namespace velmorin::views {

namespace {

namespace fs = std::filesystem;
using webui::dom::component;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

Element empty_message(std::string text) { return el("div").cls("empty").text(std::move(text)); }

// The editing layout of a recording whose analysis is ready.
Element ready_layout(const fs::path& path, const std::shared_ptr<const velmorin_audio::scan::Scan>& scan) {
  // The order here is the order on the page. A video needs a non-null scan, since its sample rate
  // is read at once, and its preview is keyed by path so that another video does not take over
  // this one's component.
  std::vector<Element> layout{
      component(sidebar::Info, sidebar::InfoProps{scan}),
      // A video shows its preview in place of the overview.
      velmorin_core::is_video(path)
          ? component(video::VideoPreview, video::VideoPreviewProps{path, scan->info.sample_rate})
                .keyed(runtime::text::lossy_utf8(path))
          : component(waveform::Overview, waveform::OverviewProps{scan}),
      component(waveform::Detail, waveform::DetailProps{scan}),
      component(waveform::Transport, waveform::TransportProps{scan}),
      component(export_::ReviewBar, export_::ReviewBarProps{scan}),
      component(export_::ExportBar, export_::ExportBarProps{scan}),
      component(export_::TrackList, export_::TrackListProps{scan}),
  };
  for (auto& dialog : modals::mounts(modals::Place::Editor)) layout.push_back(std::move(dialog));
  return webui::dom::fragment(std::move(layout));
}

// A path without an entry in scans gets a message of its own, apart from a scan that stands at 0%.
// The element is built inside with, while the iterator is valid; the panels' props share ownership
// of the scan.
Element body(const state::App& app, const fs::path& path) {
  return app.scans.with([&](const auto& scans) -> Element {
    auto it = scans.find(path);
    if (it == scans.end()) return empty_message("Waiting to analyse…");
    return std::visit(
        [&](const auto& s) -> Element {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, state::ScanState::Scanning>) {
            return el("div").cls("empty").add(
                webui::dom::text(fmt::format("Analysing… {}%", progress::whole_percent(s.fraction))),
                progress::bar("progress", progress::exact_percent(s.fraction)));
          } else if constexpr (std::is_same_v<S, state::ScanState::Failed>) {
            return el("div").cls("empty bad").text(fmt::format("Could not read this file: {}", s.message));
          } else {
            // Every state other than Scanning and Failed lands here, so a state type added later
            // needs a scan member or a branch of its own.
            return ready_layout(path, s.scan);
          }
        },
        it->second.value);
  });
}

}  // namespace

Element Editor() {
  auto& app = webui::render::use_context<state::App>();
  const auto selected = app.selected.get();
  if (!selected) return empty_message("No recording selected.");
  // The recording is copied out of the list, so path below refers to this local and not to a list
  // element.
  auto recording = app.recordings.with([&](const auto& list) -> std::optional<velmorin_core::Recording> {
    // The index and the list are separate state, so the index is checked: index 3 in a list of 3
    // yields none, and the page renders nothing.
    if (*selected >= list.size()) return std::nullopt;
    return list[*selected];
  });
  if (!recording) return webui::dom::empty();
  const fs::path& path = recording->path;
  auto page = webui::dom::fragment({
                                       component(sidebar::FileName, sidebar::FileNameProps{path}),
                                       body(app, path),
                                       component(sidebar::Keys),
                                   })
                  .keyed(recording->name());
  // Keys are told apart among siblings, so the keyed page goes into a run of
  // its own: another name there replaces the whole page.
  return webui::dom::fragment({page});
}

Element ApplyCuts() {
  auto& app = webui::render::use_context<state::App>();
  // The optional tells "no job" from a job at progress 0, which must already show the progress
  // line.
  auto running = app.applying.with([](const auto& job) -> std::optional<float> {
    if (!job) return std::nullopt;
    return job->progress;
  });
  if (running) {
    // Text and bar share this one whole number, so they agree.
    const std::uint32_t percent = progress::whole_percent(*running);
    return webui::dom::fragment({
        el("span").cls("applying dim").text(fmt::format("Applying cuts… {}%", percent)),
        progress::bar("progress small", std::to_string(percent)),
    });
  }
  // Reads the selection, the analyses and the cutlist, so the button follows
  // every edit, analysis and selection change.
  const bool can = app.can_apply_cuts();
  return el("button")
      .cls("primary")
      .disabled(!can)
      .attr("title", can ? fmt::format("Save a copy without the cut silence and left-out tracks, and open it. The "
                                       "original stays; {} right after removes the copy.",
                                       keys::label("KeyZ", {.ctrl = true}))
                         : "Nothing is cut in this recording")
      .on("click", [app](Event&) mutable { app.apply_cuts(); })
      .text("✂ Apply cuts");
}

// The selector matches only a title-input field that holds the focus, so the focus has to arrive
// before this is called.
void reveal_focused_field(webui::render::Page& page) {
  webui::render::scroll_into_view(page, ".title-input:focus");
}

namespace {
// Both parameters are taken by value because the coroutine frame must own them across the
// co_await. The focus result is discarded, so the scroll is requested even after a failure.
runtime::async::Task<void> reveal_once_focused(webui::dom::Reply<runtime::Result<void>> focused,
                                               std::shared_ptr<webui::render::Page> page) {
  (void)co_await focused;
  reveal_focused_field(*page);
}
}  // namespace

// The handler holds scope by reference, so scope must outlive it. The page pointer is copied into
// each task, not moved, which lets the handler run more than once.
webui::dom::Handler focus_field(runtime::async::Scope& scope, std::shared_ptr<webui::render::Page> page) {
  return [&scope, page = std::move(page)](webui::dom::Event& e) {
    // The focus is asked in this turn, as webui::dom::focus_when_mounted asks
    // it; the scroll waits for the field to have it.
    scope.spawn(reveal_once_focused(e.mounted.set_focus(), page));
  };
}

webui::Memo<std::optional<std::size_t>> use_focus_track() {
  auto& app = webui::render::use_context<state::App>();
  return webui::render::use_memo<std::optional<std::size_t>>([app] { return app.current_track(); });
}

}  // namespace velmorin::views
