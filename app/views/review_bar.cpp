/*
 * Shows how far the review of a recording has come and offers the controls of the silence
 * detection. `ReviewBar` reads the edit once through `app.edit`; inside that call `review_of`
 * copies the counts, the detection settings and a finished status line into a `Review`, and the
 * markup is built from that copy alone. The buttons change nothing here themselves: their handlers
 * call the editor state.
 */
#include "app/views/review_bar.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/views/keys.hpp"
#include "core/edit.hpp"
#include "core/recording.hpp"
#include "core/time.hpp"
#include "webui/render.hpp"

namespace velmorin::views::export_ {

namespace {

using velmorin_core::Status;
using velmorin_core::edit::RecordingEdit;
using velmorin_core::edit::SplitState;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

// What the bar shows of the edit, read in one go.
struct Review {
  std::size_t tracks = 1;
  std::size_t confirmed = 0;
  std::size_t to_review = 0;
  velmorin_core::edit::DetectParams detect;
  // The current-split line: its text and classes.
  std::string line;
  std::string line_cls;
};

// `index` must be below the number of splits, which `review_of` checks before calling. It counts
// from zero, while the text counts from one: index 0 reads "Split 1". Positions are in frames, so
// 441000 at a rate of 44100 is 10 s into the recording.
std::string split_line(const RecordingEdit& edit, std::size_t index, std::uint32_t rate) {
  const auto& split = edit.splits[index];
  std::string line =
      fmt::format("Split {} at {}", index + 1, velmorin_core::time::fmt_precise(double(split.at) / double(rate)));
  if (split.silence_secs) line += fmt::format(" · {:.1f} s silence", *split.silence_secs);
  // The lookup gives an index into `edit.silences`, or nothing when the split lies in no silence,
  // and then this part is left out. The hint names the opposite of the present state, since the
  // same key switches both ways.
  if (auto silence = edit.silence_at(split.at)) {
    const std::string key = keys::label("KeyG");
    line += edit.silences[*silence].keep ? fmt::format(" · silence kept ({} cuts it)", key)
                                         : fmt::format(" · silence cut ({} keeps it)", key);
  }
  // Every state other than `Confirmed` reads as suggested.
  line += split.state == SplitState::Confirmed ? " · confirmed" : " · suggested";
  return line;
}

// The order of the cases decides which line wins: a selected split first, then the call to review,
// then the done mark. A recording marked done that still has 2 splits to review therefore shows
// the call to review, not "Marked done".
Review review_of(const RecordingEdit& edit, std::optional<std::size_t> selection, std::uint32_t rate) {
  Review r;
  // Splits are the cuts between tracks: 3 splits make 4 tracks, and no split leaves one.
  r.tracks = edit.splits.size() + 1;
  std::tie(r.confirmed, r.to_review) = edit.counts();
  r.detect = edit.detect;
  // The selection is kept apart from the edit, so its index may no longer exist there; such a
  // selection is treated as none.
  if (selection && *selection < edit.splits.size()) {
    r.line = split_line(edit, *selection, rate);
    r.line_cls = "current-split";
  } else if (r.to_review > 0) {
    r.line = fmt::format("Press {} or {} to review the next split", keys::label("Tab"), keys::label("Enter"));
    r.line_cls = "current-split dim";
  } else if (edit.status == Status::Done) {
    r.line = "✓ Marked done";
    r.line_cls = "current-split ok";
  } else {
    r.line = fmt::format("All splits reviewed · {} to mark done", keys::label("Enter", {.ctrl = true}));
    r.line_cls = "current-split dim";
  }
  return r;
}

// The handler runs long after this function has returned, so it captures copies of `app` and
// `step`. One function serves both settings and both directions, with `step` telling them apart.
Element stepper(state::App& app, const char* text, state::DetectStep step) {
  return el("button")
      .on("click",
          [app, step](Event&) mutable {
            app.set_detect_params([step](velmorin_core::edit::DetectParams& p) { state::step_detect(p, step); });
          })
      .text(text);
}

}  // namespace

Element ReviewBar(const ReviewBarProps& props) {
  auto& app = webui::render::use_context<state::App>();
  // Read with `get` so that the bar renders again when another split is selected.
  const auto selection = app.selection.get();
  const std::uint32_t rate = props.scan ? props.scan->info.sample_rate : 0;
  // The result is empty when the recording has no edit, and the bar then renders nothing.
  auto review = app.edit([&](const RecordingEdit& e) { return review_of(e, selection, rate); });
  if (!review) return webui::dom::empty();
  using state::DetectStep;

  auto status = el("div").cls("review-status");
  status.add(el("span").cls("count").text(fmt::format("{} tracks", review->tracks)),
             el("span").cls("count ok").text(fmt::format("{} confirmed", review->confirmed)),
             el("span").cls(review->to_review > 0 ? "count todo" : "count")
                 .text(fmt::format("{} to review", review->to_review)),
             el("span").cls(review->line_cls).text(review->line));

  // The values are rounded for display only: a threshold of -35.4 shows as "-35 dB", while the
  // steppers work on the stored parameters.
  auto detect = el("div").cls("detect");
  detect.add(el("span").cls("dim").text("Silence below"), stepper(app, "−", DetectStep::ThresholdDown),
             el("span").cls("value").text(fmt::format("{:.0f} dB", review->detect.threshold_db)),
             stepper(app, "+", DetectStep::ThresholdUp), el("span").cls("dim").text("for at least"),
             stepper(app, "−", DetectStep::MinSilenceDown),
             el("span").cls("value").text(fmt::format("{:.2f} s", review->detect.min_silence_secs)),
             stepper(app, "+", DetectStep::MinSilenceUp),
             el("button")
                 .cls("primary")
                 .attr("title", "Replace unreviewed suggestions; confirmed splits are kept")
                 .on("click", [app](Event&) mutable { app.redetect(); })
                 .text("Re-detect"));

  return el("div").cls("review").add(status, detect);
}

}  // namespace velmorin::views::export_
