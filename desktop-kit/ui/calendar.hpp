// The pipeline calendar: a month of the shared library laid out in weeks from
// Monday, every dated item a small card on its day coloured by its status.
// The user moves between months, opens an item by its card, and changes the
// date of a video, audio or image item through a small form or by dragging
// its card (`calendar_drag`). It writes to the library only through
// `desktop_kit::library::set_date`.
//
// Threads: UI thread only; the date is written on the process's document
// writer (`library::change`), and its outcome shows once it comes back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-kit/ui/library.hpp"
#include "webui/dom.hpp"

namespace desktop_kit::ui::library {

// The same three fields as the library view's.
using PipelineCalendarProps = LibraryViewProps;

// The dates the grid of the month holding `month` shows: from the Monday on or
// before its first day to the Sunday of the week of its last, 28 to 42 days.
std::vector<std::chrono::year_month_day> grid_days(std::chrono::year_month_day month);

// "%B %Y" in English: "November 2026".
std::string month_title(std::chrono::year_month_day month);

webui::dom::Element PipelineCalendar(const PipelineCalendarProps& props);

}  // namespace desktop_kit::ui::library
