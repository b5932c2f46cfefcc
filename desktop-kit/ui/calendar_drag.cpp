/*
 * Turns pointer events on the month grid into a date change for one held item, through the shared
 * DragCells. A press on a card fills `held`, `press` and `grab`; moves past a small threshold set
 * `dragging` and feed `pointer`, where DragGhost draws the card; a release over a day takes `held`
 * and hands the new date text to `move_item`.
 */
#include "desktop-kit/ui/calendar_drag.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "runtime/number.hpp"

namespace desktop_kit::ui::library {

namespace {

namespace lib = desktop_kit::library;
namespace chr = std::chrono;

// UTF-8 continuation bytes look like 10xxxxxx, so any other byte begins a character. The end of
// the text counts as a boundary, which also keeps the index in range.
bool starts_character(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// A press further right than this would leave the pointer outside the
// 180-pixel dragged card.
constexpr double kMaxGrabX = 170;
// More than this many pixels (across plus down) from the press is a drag.
constexpr double kDragThreshold = 4;

}  // namespace

std::string_view day_part(std::string_view date) {
  if (date.size() > 10 && starts_character(date, 10)) return date.substr(0, 10);
  return date;
}

// Takes bytes 11 to 15, so "2026-11-05T09:30:12" gives "09:30"; a shorter text, or a cut inside a
// character, gives none.
std::optional<std::string_view> time_part(std::string_view date) {
  if (date.size() < 16 || !starts_character(date, 11)) return std::nullopt;
  if (date.size() > 16 && !starts_character(date, 16)) return std::nullopt;
  return date.substr(11, 5);
}

std::string day_key(chr::year_month_day day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::optional<chr::year_month_day> parse_day(std::string_view text) {
  if (text.size() != 10 || !lib::is_day(text)) return std::nullopt;
  auto number = [&](std::size_t from, std::size_t count) {
    int n = 0;
    for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  chr::year_month_day day{chr::year(number(0, 4)), chr::month(static_cast<unsigned>(number(5, 2))),
                          chr::day(static_cast<unsigned>(number(8, 2)))};
  // Well-formed digits can still name a day that does not exist, such as 2026-02-30.
  if (!day.ok()) return std::nullopt;
  return day;
}

bool movable(const lib::Item& item) { return lib::is_media(item.kind); }

std::string moved_date(const lib::Item& item, chr::year_month_day day) {
  if (auto time = time_part(item.date)) return fmt::format("{}T{}", day_key(day), *time);
  return day_key(day);
}

// The corner is pointer minus grab: a pointer at x 500 with a grab of 30 puts the left edge at
// 470. Without `pointer-events: none` the card would lie under the pointer and keep the day cells
// from seeing it enter or release.
webui::dom::Element DragGhost(const DragGhostProps& props) {
  const auto at = props.pointer.get();
  if (!at) return webui::dom::empty();
  return webui::dom::el("div")
      .cls(props.class_)
      .style(fmt::format("position: fixed; left: {}px; top: {}px; pointer-events: none;",
                         runtime::display_float(at->first - props.grab.first),
                         runtime::display_float(at->second - props.grab.second)))
      .text(props.label);
}

void on_card_down(DragCells& cells, const lib::Item& item, const webui::dom::Event& e) {
  webui::batch([&] {
    // Cleared before the check, so a press on a card that cannot move also resets the flag of the
    // previous drag.
    cells.dragging.set_if_changed(false);
    if (!movable(item) || e.button != 0) return;
    cells.press.set(Point{e.client_x, e.client_y});
    cells.grab.set_if_changed(Point{std::min(e.x, kMaxGrabX), e.y});
    cells.held.set(item);
  });
}

void on_grid_move(DragCells& cells, const webui::dom::Event& e) {
  if (!cells.held.peek()) return;
  const Point p{e.client_x, e.client_y};
  // From a press at (100, 100), a move to (102, 102) sums to 4 and is no drag yet; (103, 102) sums
  // to 5 and starts one.
  if (auto press = cells.press.peek(); press && !cells.dragging.peek() &&
                                       std::abs(p.first - press->first) + std::abs(p.second - press->second) >
                                           kDragThreshold) {
    cells.dragging.set(true);
  }
  if (cells.dragging.peek()) cells.pointer.set(p);
}

void on_day_enter(DragCells& cells, chr::year_month_day day) {
  if (cells.held.peek()) cells.drop_day.set_if_changed(day);
}

void on_day_up(DragCells& cells, chr::year_month_day day,
               const std::function<void(const std::string&, const std::string&)>& move_item) {
  cells.drop_day.set_if_changed(std::nullopt);
  // Taking the item empties `held`, so one press leads to at most one move. A release on the
  // item's own day, as after a plain click, writes nothing.
  auto item = cells.held.take();
  if (!item || day_part(item->date) == day_key(day)) return;
  move_item(item->id, moved_date(*item, day));
}

void on_grid_up(DragCells& cells) { cells.pointer.set_if_changed(std::nullopt); }

void on_grid_leave(DragCells& cells) {
  webui::batch([&] {
    cells.held.set_if_changed(std::nullopt);
    cells.drop_day.set_if_changed(std::nullopt);
    cells.pointer.set_if_changed(std::nullopt);
  });
}

}  // namespace desktop_kit::ui::library
