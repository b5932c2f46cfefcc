#include "app/views/waveform.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/views/editor.hpp"
#include "app/views/keys.hpp"
#include "core/recording.hpp"
#include "core/time.hpp"
#include "runtime/async.hpp"
#include "runtime/number.hpp"
#include "webui/render.hpp"

namespace velmorin::views {

namespace {

using webui::dom::el;
using webui::dom::Element;

// The envelope's resolution, whatever the element's size: the browser
// stretches the drawing box.
constexpr std::size_t kColumns = 1600;

std::string percent(double value) { return runtime::display_float(value); }

// Positions in per cent of the frames [start, end) a view shows.
struct Range {
  std::uint64_t start;
  std::uint64_t end;

  friend bool operator==(const Range&, const Range&) = default;

  double width() const { return double(end - start); }
  std::string point(std::uint64_t frame) const {
    return fmt::format("left: {}%", percent((double(frame) - double(start)) / width() * 100.0));
  }
  // The part of [a, b) inside the range.
  std::string stretch(std::uint64_t a, std::uint64_t b) const {
    const std::uint64_t from = std::max(a, start);
    const std::uint64_t to = std::min(end, b);
    return fmt::format("left: {}%; width: {}%", percent(double(from - start) / width() * 100.0),
                       percent((double(to) - double(from)) / width() * 100.0));
  }
};

// A redraw's path holds 3200 numbers of each kind; through the formatter,
// which parses its format string every time, they were the larger part of
// the application's own work for a key that moves the view.
void append_whole(std::string& out, std::uint64_t v) {
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// Appends `v` with two decimals, exactly as "{:.2f}" writes it.
void append_hundredths(std::string& out, float v) {
  // A float times 100 is exact in a double (24 + 7 bits of mantissa), so its
  // rounding to the nearest hundredth, ties to even, is the formatter's.
  const double scaled = double(v) * 100.0;
  if (std::signbit(scaled) || !(scaled < 1e15)) {
    fmt::format_to(std::back_inserter(out), "{:.2f}", v);
    return;
  }
  const auto n = static_cast<std::uint64_t>(std::nearbyint(scaled));
  append_whole(out, n / 100);
  out += '.';
  out += char('0' + n % 100 / 10);
  out += char('0' + n % 10);
}

}  // namespace

Element Wave(const WaveProps& props) {
  auto columns = props.scan ? props.scan->peaks.columns(props.start, props.end, kColumns)
                            : std::vector<std::pair<float, float>>(kColumns);
  std::string d;
  d.reserve(kColumns * 24);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const float top = 50.0f - 49.0f * columns[i].second - 0.3f;
    d += i == 0 ? 'M' : 'L';
    append_whole(d, i);
    d += ',';
    append_hundredths(d, top);
  }
  for (std::size_t i = columns.size(); i-- > 0;) {
    const float bottom = 50.0f - 49.0f * columns[i].first + 0.3f;
    d += 'L';
    append_whole(d, i);
    d += ',';
    append_hundredths(d, bottom);
  }
  d += 'Z';
  // The drawing fills a box placed by its insets alone: sized by a share of
  // the view's height itself, it would have the view lay out again all its
  // hundreds of markers and silences whenever anything on the page changed.
  return el("div").cls("wave").add(webui::dom::svg("svg")
                                       .attr("preserveAspectRatio", "none")
                                       .attr("viewBox", fmt::format("0 0 {} 100", kColumns))
                                       .add(webui::dom::svg("line")
                                                .cls("axis")
                                                .attr("x1", "0")
                                                .attr("y1", "50")
                                                .attr("x2", std::to_string(kColumns))
                                                .attr("y2", "50"),
                                            webui::dom::svg("path").attr("d", std::move(d))));
}

Element Playhead(const PlayheadProps& props) {
  auto& app = webui::render::use_context<state::App>();
  const std::uint64_t at = app.playhead.get();
  if (props.start >= props.end || at < props.start || at > props.end) return webui::dom::empty();
  return el("div").cls("playhead").style(Range{props.start, props.end}.point(at));
}

Element AbBand(const AbBandProps& props) {
  auto& app = webui::render::use_context<state::App>();
  auto band = app.ab.with([](const ab::AbState& s) -> std::optional<std::tuple<std::uint64_t, std::uint64_t, bool>> {
    if (auto* r = std::get_if<ab::Rendering>(&s)) return std::tuple{r->start, r->end, true};
    if (auto* c = std::get_if<ab::Comparing>(&s)) return std::tuple{c->start, c->end, false};
    return std::nullopt;
  });
  if (!band) return webui::dom::empty();
  auto [a, b, preparing] = *band;
  if (!(a < props.end && props.start < props.end && props.start < b)) return webui::dom::empty();
  return el("div")
      .cls(preparing ? "ab-window preparing" : "ab-window")
      .style(Range{props.start, props.end}.stretch(a, b));
}

}  // namespace velmorin::views

namespace velmorin::views::waveform {

namespace {

using velmorin_core::edit::RecordingEdit;
using velmorin_core::edit::SplitState;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;
using webui::dom::fragment;

// An overlay's elements, made by `make(edit, out)` from the selected
// recording's edit; nothing without one or over an empty range. Reading the
// selection makes a change of recording re-render the overlay.
template <class F>
Element overlay(state::App& app, const Range& range, F&& make) {
  (void)app.selected.get();
  if (range.start >= range.end) return fragment({});
  auto made = app.edit([&](const RecordingEdit& e) {
    std::vector<Element> out;
    make(e, out);
    return out;
  });
  return fragment(made ? std::move(*made) : std::vector<Element>{});
}

// Calls `f(track, export name)` for every track of the edit overlapping the range.
template <class F>
void each_track(const RecordingEdit& e, std::uint64_t total, const Range& range, F&& f) {
  const auto tracks = e.tracks(total);
  const auto names = RecordingEdit::names(tracks);
  for (const auto& t : tracks) {
    if (range.start < t.end && t.start < range.end) f(t, names[t.index]);
  }
}

// The label of a track: its number, with its export name when it has one.
std::string numbered(std::size_t index, const std::optional<std::string>& name) {
  return name ? fmt::format("{} · {}", index + 1, *name) : fmt::format("{}", index + 1);
}

// The tick step of the ruler: about ten ticks at most.
double tick_step(double width) {
  for (double step : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0}) {
    if (width / step <= 10.0) return step;
  }
  return 1200.0;
}

std::string tick_label(double t, double step) {
  if (step >= 1.0) return velmorin_core::time::fmt_short(t);
  std::string text = velmorin_core::time::fmt_precise(t);
  // The point stays: a whole second reads "00:02.".
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text;
}

Element ruler(const state::View& view, std::uint32_t rate) {
  const double w = view.width;
  const double s0 = double(view.start) / double(rate);
  const double step = tick_step(w);
  std::vector<Element> ticks;
  for (std::int64_t k = runtime::saturating_cast<std::int64_t>(std::ceil(s0 / step));; ++k) {
    const double t = double(k) * step;
    if (!(t <= s0 + w)) break;
    const double x = (t - s0) / w * 100.0;
    // A label there would be cut off at the right edge, and every later one too.
    if (!(x < 96.0)) break;
    ticks.push_back(
        el("div").cls("tick").style(fmt::format("left: {}%", runtime::display_float(x))).text(tick_label(t, step)));
    if (k == std::numeric_limits<std::int64_t>::max()) break;
  }
  return el("div").cls("ruler").children(std::move(ticks));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Element Overview(const OverviewProps& props) {
  auto& app = webui::render::use_context<state::App>();
  const std::uint64_t length = props.scan ? props.scan->info.frames : 0;
  const std::uint64_t total = length == 0 ? 1 : length;
  const std::uint32_t rate = props.scan ? props.scan->info.sample_rate : 0;
  const state::View view = app.view.get();
  const double left = double(view.start) / double(total) * 100.0;
  double width = double(rate) * view.width / double(total) * 100.0;
  // A NaN limit leaves the width as it is.
  if (const double limit = 100.0 - left; width > limit) width = limit;
  using webui::dom::component;
  return el("div").cls("overview").add(
      component(Wave, WaveProps{props.scan, 0, total}),
      component(Silences, SilencesProps{total, 0, total}),
      component(Parts, PartsProps{total, 0, total, false}),
      component(AbBand, AbBandProps{0, total}),
      component(Markers, MarkersProps{0, total}),
      el("div").cls("window").style(
          fmt::format("left: {}%; width: {}%", runtime::display_float(left), runtime::display_float(width))),
      component(Playhead, PlayheadProps{0, total}),
      component(Interact, InteractProps{0, total, true, false}));
}

Element Detail(const DetailProps& props) {
  auto& app = webui::render::use_context<state::App>();
  const std::uint64_t total = props.scan ? props.scan->info.frames : 0;
  const std::uint32_t rate = props.scan ? props.scan->info.sample_rate : 0;
  const state::View view = app.view.get();
  const std::uint64_t start = view.start;
  const std::uint64_t end = saturating_add(start, state::span_frames(rate, view.width));
  const auto path = app.selected_path();
  const bool video = path && velmorin_core::is_video(*path);
  using webui::dom::component;
  auto wave = el("div").cls("detail-wave");
  wave.add(video ? webui::dom::empty() : component(Wave, WaveProps{props.scan, start, end}),
           component(Silences, SilencesProps{total, start, end}),
           component(Parts, PartsProps{total, start, end, true}),
           component(AbBand, AbBandProps{start, end}),
           component(Markers, MarkersProps{start, end}),
           component(TrackLabels, TrackLabelsProps{total, start, end}),
           component(Playhead, PlayheadProps{start, end}),
           component(Interact, InteractProps{start, end, false, true}));
  return el("div").cls("detail").add(ruler(view, rate), wave);
}

// No split's frame (a split comes before the recording's last frame), and no
// track's number.
constexpr std::uint64_t kCurrentMarker = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kFocusPart = std::numeric_limits<std::uint64_t>::max();

Element Markers(const MarkersProps& props) {
  auto& app = webui::render::use_context<state::App>();
  const auto selection = app.selection.get();
  const Range range{props.start, props.end};
  auto& kept = webui::render::use_kept_elements<std::tuple<bool, std::uint64_t, Range>>();
  return overlay(app, range, [&](const RecordingEdit& e, std::vector<Element>& out) {
    for (std::size_t i = 0; i < e.splits.size(); ++i) {
      const auto& s = e.splits[i];
      if (s.at < props.start || s.at > props.end) continue;
      const bool confirmed = s.state == SplitState::Confirmed, current = selection == i;
      // Keyed by its frame, which no other split has: a split added or taken
      // away inserts or removes its marker and leaves the others as they are.
      // The current one is keyed as the current one: the keys move it, and
      // so it moves in the page rather than being made anew at each step.
      const std::uint64_t key = current ? kCurrentMarker : s.at;
      out.push_back(kept.get(key, {confirmed, s.at, range}, [&] {
        std::string cls = confirmed ? "marker confirmed" : "marker suggested";
        if (current) cls += " current";
        return el("div")
            .key(current ? std::string("current") : std::to_string(s.at))
            .cls(std::move(cls))
            .style(range.point(s.at));
      }));
    }
  });
}

Element Silences(const SilencesProps& props) {
  auto& app = webui::render::use_context<state::App>();
  const Range range{props.start, props.end};
  auto& kept = webui::render::use_kept_elements<std::tuple<std::string_view, std::uint64_t, std::uint64_t, Range>>();
  return overlay(app, range, [&](const RecordingEdit& e, std::vector<Element>& out) {
    for (std::size_t i = 0; i < e.silences.size(); ++i) {
      const auto& s = e.silences[i];
      const std::uint64_t end = std::min(s.end, props.total);
      if (!(props.start < end && s.start < props.end)) continue;
      std::string_view cls = s.keep ? "silence kept" : "silence cut";
      // In the middle of the recording a silence only matters with a split in it.
      if (s.start != 0 && end < props.total) {
        const bool split_inside = std::any_of(e.splits.begin(), e.splits.end(),
                                              [&](const auto& split) { return s.start < split.at && split.at < end; });
        if (!split_inside) cls = "silence";
      }
      out.push_back(kept.get(i, {cls, s.start, end, range}, [&] {
        return el("div").key(std::to_string(i)).cls(std::string(cls)).style(range.stretch(s.start, end));
      }));
    }
  });
}

Element Parts(const PartsProps& props) {
  auto& app = webui::render::use_context<state::App>();
  const auto focus = use_focus_track().get();
  const Range range{props.start, props.end};
  auto& kept = webui::render::use_kept_elements<
      std::tuple<bool, bool, std::size_t, std::uint64_t, std::uint64_t, Range, bool, std::optional<std::string>>>();
  return overlay(app, range, [&](const RecordingEdit& e, std::vector<Element>& out) {
    each_track(e, props.total, range, [&](const velmorin_core::edit::Track& t, const std::optional<std::string>& name) {
      const bool cut = t.meta->drop;
      const bool focused = focus == t.index;
      if (!cut && !focused) return;
      // A kept track's part shows only while it has the focus, which the
      // keys move from track to track: keyed by that role, the part moves.
      const bool moving = focused && !cut;
      auto make = [&] {
        const char* cls = cut ? (focused ? "part cut focus" : "part cut") : "part focus";
        auto part = el("div")
                        .key(moving ? std::string("focus") : std::to_string(t.index))
                        .cls(cls)
                        .style(range.stretch(t.start, t.end));
        if (props.labels) {
          // The name and the key's hint apart, so that a narrow part cuts the
          // name and keeps the hint.
          std::string named = cut ? "✂ cut" : name ? *name : fmt::format("Track {}", t.index + 1);
          std::optional<std::string> hint;
          if (!cut) {
            hint = fmt::format(" · {} to cut", keys::label("KeyX"));
          } else if (focused) {
            hint = fmt::format(" · {} to keep", keys::label("KeyX"));
          }
          auto label = el("span").cls("part-label").child(el("span").cls("part-name").text(std::move(named)));
          if (hint) label.child(el("span").cls("part-hint").text(std::move(*hint)));
          part.child(std::move(label));
        }
        return part;
      };
      out.push_back(kept.get(
          moving ? kFocusPart : t.index,
          {cut, focused, t.index, t.start, t.end, range, props.labels, props.labels ? name : std::nullopt}, make));
    });
  });
}

Element TrackLabels(const TrackLabelsProps& props) {
  auto& app = webui::render::use_context<state::App>();
  const Range range{props.start, props.end};
  auto& kept = webui::render::use_kept_elements<
      std::tuple<std::string_view, std::uint64_t, std::uint64_t, Range, std::optional<std::string>>>();
  return overlay(app, range, [&](const RecordingEdit& e, std::vector<Element>& out) {
    each_track(e, props.total, range, [&](const velmorin_core::edit::Track& t, const std::optional<std::string>& name) {
      const std::string_view cls = t.index == 0                                           ? "track-label start"
                                   : e.splits[t.index - 1].state == SplitState::Confirmed ? "track-label confirmed"
                                                                                          : "track-label suggested";
      out.push_back(kept.get(t.index, {cls, t.start, t.end, range, name}, [&] {
        const std::string label = numbered(t.index, name);
        return el("div")
            .key(std::to_string(t.index))
            .cls("track-label-slot")
            .style(range.stretch(t.start, t.end))
            .child(el("span").cls(std::string(cls)).attr("title", label).text(label));
      }));
    });
  });
}

namespace {

// The layer's left edge and width in client pixels, as last measured.
struct Span {
  double left = 0;
  double width = 1;
  friend bool operator==(const Span&, const Span&) = default;
};

runtime::async::Task<void> measure(webui::dom::Mounted element, webui::Signal<Span> rect) {
  auto answer = co_await element.client_rect();
  // A failed request keeps the last measurement.
  if (answer) rect.set_if_changed(Span{answer->x, answer->width});
}

// Where a pointer at client x lies in the view's frames.
struct Pointer {
  InteractProps view;
  Span span;

  double pixels() const { return std::max(span.width, 1.0); }
  double frames() const { return double(view.end) - double(view.start); }
  std::uint64_t frame(double x) const {
    const double fraction = std::clamp((x - span.left) / pixels(), 0.0, 1.0);
    return runtime::saturating_cast<std::uint64_t>(double(view.start) + frames() * fraction);
  }
  // The split within six pixels of x, where splits can be grabbed at all.
  std::optional<std::size_t> hit(const state::App& app, double x) const {
    if (!view.draggable || view.start >= view.end) return std::nullopt;
    return app.split_near(frame(x), runtime::saturating_cast<std::uint64_t>(6.0 * frames() / pixels()));
  }
};

}  // namespace

Element Interact(const InteractProps& props) {
  using namespace webui::render;
  auto& app = use_context<state::App>();
  auto rect = use_signal<Span>([] { return Span{}; });
  auto element = use_signal<std::optional<webui::dom::Mounted>>([] { return std::optional<webui::dom::Mounted>(); });
  auto hover = use_signal<bool>([] { return false; });
  // Whether the button held began its press on this layer: only such a
  // press seeks as it moves, never a drag that began elsewhere (the
  // sidebar's edge, the empty sidebar) and crosses the waveform. It lasts
  // until the release over the layer or the first move without the button,
  // so that a split's drag that left the layer and comes back still seeks.
  auto pressed = use_signal<bool>([] { return false; });
  auto& scope = use_scope();
  const bool grab = hover.get();

  auto at = [props, rect] { return Pointer{props, rect.peek()}; };
  return el("div")
      .cls(grab ? "seek-layer grab" : "seek-layer")
      .on("mounted",
          [element, rect, &scope](Event& e) mutable {
            element.set(e.mounted);
            scope.spawn(measure(e.mounted, rect));
          })
      .on("resize",
          [element, rect, &scope](Event&) {
            if (auto known = element.peek()) scope.spawn(measure(*known, rect));
          })
      .on("mousedown",
          [app, at, props, pressed](Event& e) mutable {
            const Pointer p = at();
            pressed.set_if_changed(true);
            if (auto split = p.hit(app, e.client_x)) {
              app.begin_drag(*split);
            } else {
              app.seek(p.frame(e.client_x), props.recentre);
            }
          })
      .on("mousemove",
          [app, at, hover, pressed](Event& e) mutable {
            const Pointer p = at();
            if (app.drag.peek()) {
              // A release outside the layer is seen at the next move over it.
              if (e.primary_held()) {
                app.drag_to(p.frame(e.client_x));
              } else {
                pressed.set_if_changed(false);
                app.end_drag();
              }
            } else if (e.primary_held()) {
              if (pressed.peek()) app.seek(p.frame(e.client_x), false);
            } else {
              pressed.set_if_changed(false);
              hover.set_if_changed(p.hit(app, e.client_x).has_value());
            }
          })
      .on("mouseup",
          [app, pressed](Event&) mutable {
            pressed.set_if_changed(false);
            app.end_drag();
          })
      .on("mouseleave",
          [app, hover](Event&) mutable {
            app.end_drag();
            hover.set_if_changed(false);
          })
      .on(
          "wheel",
          [app, at](Event& e) mutable {
            if (e.modifiers.ctrl || e.modifiers.meta) {
              app.zoom(e.delta_y > 0 ? 1.25 : 0.8);
              return;
            }
            const Pointer p = at();
            const double d = std::fabs(e.delta_y) < std::fabs(e.delta_x) ? e.delta_x : e.delta_y;
            app.scroll_view(runtime::saturating_cast<std::int64_t>(d / p.pixels() * p.frames()));
          },
          // The wheel belongs to the view: the page around it must not scroll.
          webui::dom::Default::Prevent);
}

}  // namespace velmorin::views::waveform
