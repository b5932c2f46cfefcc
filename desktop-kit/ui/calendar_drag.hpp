// Dragging a video, audio or image card of the pipeline calendar to another
// day: the pointer handlers the calendar attaches to its cards, day cells and
// grid, the card that follows the pointer, and the date an item gets on the
// day it is dropped on (it keeps its time of day). Posts are never dragged.
//
// Threads: UI thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop-kit/library.hpp"
#include "webui/dom.hpp"
#include "webui/reactive.hpp"

namespace desktop_kit::ui::library {

// A point in CSS pixels.
using Point = std::pair<double, double>;

// The calendar's cells of one drag.
struct DragCells {
  // The pressed or dragged item.
  webui::Signal<std::optional<desktop_kit::library::Item>> held{std::nullopt};
  // The day cell under the pointer while an item is held.
  webui::Signal<std::optional<std::chrono::year_month_day>> drop_day{std::nullopt};
  // Where the dragged card is drawn, in window coordinates; only the dragged
  // card reads it, so pointer moves redraw nothing else.
  webui::Signal<std::optional<Point>> pointer{std::nullopt};
  // The window point of the last press on a movable card, and that press's
  // point inside the card.
  webui::Signal<std::optional<Point>> press{std::nullopt};
  webui::Signal<Point> grab{Point{0, 0}};
  // The pointer went far enough from the press to count as a drag.
  webui::Signal<bool> dragging{false};
};

struct DragGhostProps {
  std::string class_;
  std::string label;
  webui::Signal<std::optional<Point>> pointer;
  Point grab;

  friend bool operator==(const DragGhostProps&, const DragGhostProps&) = default;
};

// The card that follows the pointer, drawn only while `pointer` holds a point.
webui::dom::Element DragGhost(const DragGhostProps& props);

// The item's date on `day`: the day, and "T" with its time when it has one.
std::string moved_date(const desktop_kit::library::Item& item, std::chrono::year_month_day day);

// Video, audio and image items; posts are moved in their own application.
bool movable(const desktop_kit::library::Item& item);

// The handlers. `move_item` changes an item's date (id, date text) as the
// calendar does from its form.
void on_card_down(DragCells& cells, const desktop_kit::library::Item& item, const webui::dom::Event& e);
void on_grid_move(DragCells& cells, const webui::dom::Event& e);
void on_day_enter(DragCells& cells, std::chrono::year_month_day day);
void on_day_up(DragCells& cells, std::chrono::year_month_day day,
               const std::function<void(const std::string& id, const std::string& date)>& move_item);
void on_grid_up(DragCells& cells);
void on_grid_leave(DragCells& cells);

// The date texts of the library: its day part ("YYYY-MM-DD", or the whole
// text when it is not longer) and its time ("HH:MM"), when it has one.
std::string_view day_part(std::string_view date);
std::optional<std::string_view> time_part(std::string_view date);
// "%Y-%m-%d"; and back, for a text that is exactly such a day.
std::string day_key(std::chrono::year_month_day day);
std::optional<std::chrono::year_month_day> parse_day(std::string_view text);

}  // namespace desktop_kit::ui::library
