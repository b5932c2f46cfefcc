/*
 * Builds the transport bar and the A/B status inside it from the editor state in the render
 * context. Both read their signals while rendering, so a change in the state draws them anew. The
 * buttons alter nothing here themselves: they call the state, and the result comes back through
 * the signals.
 */
#include "app/views/transport.hpp"

#include <variant>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/views/keys.hpp"
#include "core/time.hpp"
#include "webui/render.hpp"

namespace velmorin::views {

using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

Element AbStatus() {
  auto& app = webui::render::use_context<state::App>();
  // A local copy, so the pointers taken from it below stay good until the element is built.
  const ab::AbState state = app.ab.get();
  if (auto* r = std::get_if<ab::Rendering>(&state)) {
    return el("span").cls("ab-status").text(fmt::format("Encoding a {} preview…", r->profile.short_()));
  }
  if (auto* c = std::get_if<ab::Comparing>(&state)) {
    return el("span").cls("ab-status").add(
        el("span").cls(c->playing_b ? "ab-side" : "ab-side on").text("A · Original"),
        el("span").cls(c->playing_b ? "ab-side on enc" : "ab-side").text(fmt::format("B · {}", c->profile.short_())),
        el("span").cls("dim").text(fmt::format(" {} switch · {} stop", keys::label("KeyA"), keys::label("Escape"))));
  }
  return webui::dom::empty();
}

}  // namespace velmorin::views

namespace velmorin::views::waveform {

Element Transport(const TransportProps& props) {
  auto& app = webui::render::use_context<state::App>();
  // Zero without a scan: the divisions below then give NaN or infinity, as doubles do, and the
  // time formatter has to take such values.
  const double rate = props.scan ? double(props.scan->info.sample_rate) : 0.0;
  const double length = props.scan ? double(props.scan->info.frames) : 0.0;
  const bool playing = app.playing.get();
  const bool preview = app.preview.get();
  const double at = double(app.playhead.get());
  const double width = app.view.get().width;
  // Click handlers run after this call has returned, so each holds its own copy of the state
  // handle. The zoom factors apply to the seconds shown, not to the magnification: minus passes
  // 2.0, plus 0.5.
  return el("div").cls("transport").add(
      el("button").cls("play").on("click", [app](Event&) mutable { app.toggle(); }).text(playing ? "❚❚" : "▶"),
      el("span").cls("time").text(velmorin_core::time::fmt_precise(at / rate)),
      el("span").cls("time dim").text(fmt::format("/ {}", velmorin_core::time::fmt_precise(length / rate))),
      el("button")
          .cls(preview ? "preview on" : "preview")
          .attr("title", fmt::format("Play only what the export keeps: skip cut silence and left-out tracks ({})",
                                     keys::label("KeyP")))
          .on("click", [app](Event&) mutable { app.toggle_preview(); })
          .text(preview ? "✂ Preview cuts: on" : "✂ Preview cuts"),
      webui::dom::component(AbStatus),
      el("span").cls("spacer"),
      el("button").on("click", [app](Event&) mutable { app.zoom(2.0); }).text("−"),
      el("span").cls("zoom").text(fmt::format("{:.0f} s view", width)),
      el("button").on("click", [app](Event&) mutable { app.zoom(0.5); }).text("+"));
}

}  // namespace velmorin::views::waveform
