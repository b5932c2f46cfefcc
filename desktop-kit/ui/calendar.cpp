/*
 * Shows the library's items on a month grid and lets the user give them another date, by dragging
 * a card or through a small form. PipelineCalendar() rebuilds the view from the signals in
 * CalendarState and the shared item list, while the mouse handlers of cards, cells and grid feed
 * the drag functions. Dropping a card and confirming the form both end in move_item(), which asks
 * the library for the change and puts a failure in the error line. Handlers capture copies of the
 * state that share its cells, so what they write reaches the next render.
 */
#include "desktop-kit/ui/calendar.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "desktop-kit/ui/calendar_drag.hpp"
#include "desktop-kit/ui/library_row.hpp"
#include "desktop-kit/ui/library_style.hpp"
#include "webui/render.hpp"

namespace desktop_kit::ui::library {

namespace {

namespace lib = desktop_kit::library;
namespace chr = std::chrono;
using webui::Signal;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

using lib::kStatuses;

// The item as it was when the form opened, with the raw text of the two input fields beside it. An
// empty time stands for the whole day.
struct Editing {
  lib::Item item;
  std::string day;
  std::string time;
  friend bool operator==(const Editing&, const Editing&) = default;
};

// The first exists in every month, so adding or subtracting months from it keeps a real day; from
// January 31, one month on would be February 31.
chr::year_month_day first_of(chr::year_month_day day) { return day.year() / day.month() / 1; }

// The fallback takes its day from the system clock, which counts in UTC, so near midnight it can
// differ from the local date.
chr::year_month_day today() {
  // The library's own local date; it is always a valid day.
  return parse_day(lib::today()).value_or(chr::year_month_day(chr::floor<chr::days>(chr::system_clock::now())));
}

// Kept in a hook for as long as the calendar is mounted. The month always holds the first of a
// month: the start value, the arrows, "Today" and the form all keep to that.
struct CalendarState {
  Signal<chr::year_month_day> month{first_of(today())};
  ErrorLine error{std::nullopt};
  DragCells drag;
  Signal<std::optional<Editing>> editing{std::nullopt};
};

// Changes the item's date, shows the outcome and reloads the list either way;
// `moved` runs after a change that worked.
void move_item(CalendarState& s, Items& items, const std::string& id, const std::string& date,
               std::move_only_function<void()> moved = [] {}) {
  change(items, [id, date] { return lib::set_date(id, date); },
         [error = s.error, moved = std::move(moved)](runtime::Result<void> outcome) mutable {
           // A move that worked also clears the message left by an earlier one that did not.
           error.set(outcome ? std::nullopt
                             : std::optional<std::string>(fmt::format("Couldn't move it: {}", outcome.error())));
           if (outcome) moved();
         });
}

// Batched so that no render sees the form open with the old error still showing. An item without a
// time opens with an empty time field.
void edit_date(CalendarState& s, const lib::Item& item) {
  webui::batch([&] {
    s.error.set(std::nullopt);
    s.editing.set(Editing{item, std::string(day_part(item.date)), std::string(time_part(item.date).value_or(""))});
  });
}

// The first five bytes of the time field ("HH:MM" of "HH:MM:SS"), unless they
// would cut a character.
std::string_view hours_minutes(std::string_view time) {
  // The bit test recognizes a UTF-8 continuation byte, where a cut would split a character. In
  // "09:30:15" the sixth byte is ":", so "09:30" is returned; text of up to five bytes comes back
  // whole, which also keeps time[5] within bounds.
  if (time.size() <= 5 || (static_cast<unsigned char>(time[5]) & 0xC0) == 0x80) return time;
  return time.substr(0, 5);
}

// The fields show the values of this render and write each change back to the signal, which the
// "Move" button then reads afresh. With an empty day that button is disabled.
Element date_form(CalendarState& s, const Editing& editing, Items items) {
  auto field = [cell = s.editing](bool day) mutable {
    return [cell, day](Event& e) mutable {
      cell.update([&](std::optional<Editing>& ed) {
        // Chooses the field by the flag given to field(): true for the day, false for the time.
        // Input that arrives after the form was closed is dropped.
        if (ed) (day ? ed->day : ed->time) = e.value;
      });
    };
  };
  return el("div").cls("kit-lib-plan kit-cal-edit").add(
      el("span").cls("kit-cal-edit-title").text(fmt::format("Move “{}” to", editing.item.title)),
      el("input").cls("kit-lib-select").attr("type", "date").value(editing.day).on("input", field(true)),
      el("input")
          .cls("kit-lib-select")
          .attr("type", "time")
          .attr("title", "Leave empty for the whole day")
          .value(editing.time)
          .on("input", field(false)),
      el("button")
          .cls("kit-chip kit-on")
          .disabled(editing.day.empty())
          .on("click",
              [state = s, items](Event&) mutable {
                // Looks at the signal at the time of the click, and takes a copy that stays valid
                // when the form is closed.
                auto ed = state.editing.peek();
                if (!ed) return;
                // Without a time the date is the day alone, such as "2026-03-14"; with "09:30:00"
                // it becomes "2026-03-14T09:30".
                const std::string date =
                    ed->time.empty() ? ed->day : fmt::format("{}T{}", ed->day, hours_minutes(ed->time));
                // The form stays open, with its message, until a move worked.
                move_item(state, items, ed->item.id, date,
                          [editing = state.editing, month = state.month, day = parse_day(ed->day)]() mutable {
                            // Closes the form and turns the calendar to the month the item went
                            // to. A day that does not parse leaves the month as it is.
                            editing.set(std::nullopt);
                            if (day) month.set(first_of(*day));
                          });
              })
          .text("Move"),
      el("button")
          .cls("kit-chip")
          .on("click", [cell = s.editing](Event&) mutable { cell.set(std::nullopt); })
          .text("Cancel"));
}

// Every card can be clicked to open its item, but only a movable one gets the context menu action,
// the pen and the hint about dragging.
Element card(CalendarState& s, const lib::Item& item, const std::optional<lib::Item>& held,
             const PipelineCalendarProps& props) {
  const bool can_move = movable(item);
  std::string cls = fmt::format("kit-cal-item kit-status-{}", lib::key(item.status));
  if (can_move) cls += " kit-cal-movable";
  // Marks the card in the grid that is being dragged, found by its id because the held item is a
  // separate copy.
  if (held && held->id == item.id) cls += " kit-cal-held";
  const std::string about = fmt::format("{} · {} · {}", kind_label(item), app_label(item.app), lib::label(item.status));
  auto c = el("div")
               .attr("role", "button")
               .cls(std::move(cls))
               .attr("title", can_move ? about + " — drag it to another day to move it" : about + " — move it in Mirrowgate")
               .on("mousedown", [state = s, item](Event& e) mutable { on_card_down(state.drag, item, e); })
               .on("click", [state = s, item, app = props.app, on_open = props.on_open](Event&) mutable {
                 // Releasing the button after a drag can also produce a click on the card. The
                 // flag tells the two apart: such a click only resets it, and the next one opens
                 // the item.
                 if (state.drag.dragging.peek()) {
                   state.drag.dragging.set(false);
                   return;
                 }
                 // A successful opening clears the error line, including a message from an earlier
                 // failed move.
                 open_item(app, item, on_open, [error = state.error](runtime::Result<void> opened) mutable {
                   error.set(opened ? std::nullopt : std::optional<std::string>(opened.error().message()));
                 });
               });
  if (can_move) {
    // Takes the place of the usual context menu; cards that cannot be moved leave that menu alone.
    c.on("contextmenu", [state = s, item](Event&) mutable { edit_date(state, item); }, webui::dom::Default::Prevent);
  }
  if (auto time = time_part(item.date)) c.child(el("span").cls("kit-cal-time").text(std::string(*time)));
  c.child(el("span").cls("kit-cal-label").text(item.title));
  // The pen sits inside the card, so its events would reach the card's handlers too. Its press is
  // stopped so that it starts no drag, and its click so that it does not open the item as well.
  if (can_move) {
    c.child(el("span")
                .cls("kit-cal-pen")
                .attr("title", "Change its date")
                .on("mousedown", [](Event& e) { e.stop_propagation(); })
                .on("click",
                    [state = s, item](Event& e) mutable {
                      e.stop_propagation();
                      edit_date(state, item);
                    })
                .text("✎"));
  }
  return c;
}

}  // namespace

// Returns whole weeks from Monday to Sunday that cover the month, with days of its neighbours at
// both ends. The count varies with the month, so callers must not assume a fixed number of rows.
std::vector<chr::year_month_day> grid_days(chr::year_month_day month) {
  const chr::year_month_day first = first_of(month);
  const chr::year_month_day next = first + chr::months(1);
  // Goes back to the Monday on or before the first. iso_encoding() runs from 1 for Monday to 7 for
  // Sunday, so February 1, 2026, a Sunday, goes back six days to January 26.
  const chr::sys_days start = chr::sys_days(first) - chr::days(chr::weekday(chr::sys_days(first)).iso_encoding() - 1);
  const auto days = (chr::sys_days(next.ok() ? next : first) - start).count();
  // Rounds up to full weeks. February 2026 has 6 days before it and 28 of its own: (34 + 6) / 7 *
  // 7 = 35 cells. A February that starts on a Monday needs just 28.
  const auto cells = (days + 6) / 7 * 7;
  std::vector<chr::year_month_day> out;
  out.reserve(static_cast<std::size_t>(cells));
  for (long i = 0; i < cells; ++i) out.emplace_back(start + chr::days(i));
  return out;
}

std::string month_title(chr::year_month_day month) {
  static constexpr std::array<std::string_view, 12> kMonths{"January", "February", "March",     "April",
                                                            "May",     "June",     "July",      "August",
                                                            "September", "October", "November", "December"};
  // Months count from 1 and the table from 0. The month must be a valid one, as nothing here
  // checks the index.
  return fmt::format("{} {}", kMonths[static_cast<unsigned>(month.month()) - 1], static_cast<int>(month.year()));
}

Element PipelineCalendar(const PipelineCalendarProps& props) {
  using namespace webui::render;
  CalendarState& s = use_hook<CalendarState>([] { return CalendarState{}; });
  Items items = props.items;

  const chr::year_month_day now = today();
  const chr::year_month_day month = s.month.get();
  // Stays on the current month when the next one lies outside the range the date type can hold, so
  // the "›" button then does nothing.
  const chr::year_month_day next_month = (month + chr::months(1)).ok() ? month + chr::months(1) : month;
  const auto days = grid_days(month);
  // A copy of the list for this render. The cells below keep pointers into it, so it must live,
  // unchanged, until the last card is built.
  const auto all = items.get();
  const auto held = s.drag.held.get();
  const auto drop_day = s.drag.drop_day.get();
  const auto editing = s.editing.get();
  const auto error = s.error.get();

  auto nav = [](std::string label, auto go) {
    return el("button").cls("kit-chip").on("click", [go](Event&) mutable { go(); }).text(std::move(label));
  };
  auto legend = el("div").cls("kit-lib-chips kit-cal-legend");
  for (lib::Status status : kStatuses) {
    legend.child(el("span").cls("kit-legend").add(el("span").cls(fmt::format("kit-dot kit-status-{}", lib::key(status))),
                                                  webui::dom::text(std::string(lib::label(status)))));
  }
  auto bar = el("div").cls("kit-lib-bar").add(
      nav("‹",
          [m = s.month]() mutable {
            // Works from the month at the time of the click, and ignores a step that would leave
            // the valid range.
            const auto before = m.peek() - chr::months(1);
            if (before.ok()) m.set(before);
          }),
      el("h3").cls("kit-cal-month").text(month_title(month)),
      nav("›", [m = s.month, next_month]() mutable { m.set(next_month); }),
      nav("Today", [m = s.month, now]() mutable { m.set(first_of(now)); }), legend);

  auto grid = el("div")
                  .cls(held ? "kit-cal-grid kit-cal-dragging" : "kit-cal-grid")
                  .on("mouseleave", [state = s](Event&) mutable { on_grid_leave(state.drag); })
                  .on("mousemove", [state = s](Event& e) mutable { on_grid_move(state.drag, e); })
                  .on("mouseup", [state = s](Event&) mutable { on_grid_up(state.drag); });
  // The ghost is given the pointer's signal itself but only the current value of the grab, so this
  // function does not read the pointer's position.
  if (held) {
    grid.child(webui::dom::component(
        DragGhost, DragGhostProps{fmt::format("kit-cal-item kit-cal-ghost kit-status-{}", lib::key(held->status)),
                                  held->title, s.drag.pointer, s.drag.grab.get()}));
  } else {
    // Fills the ghost's place when nothing is held, so the headings and cells keep the same
    // positions among the grid's children.
    grid.child(webui::dom::empty());
  }
  for (const char* head : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    grid.child(el("div").cls("kit-cal-head").text(head));
  }
  for (const chr::year_month_day& d : days) {
    std::string cls = "kit-cal-day";
    // Days of the neighbouring months are greyed by class only; they show their items and accept
    // drops like the others.
    if (d.month() != month.month() || d.year() != month.year()) cls += " kit-cal-out";
    if (d == now) cls += " kit-cal-today";
    // While no day is targeted the optional is empty and equals no cell.
    if (drop_day == d) cls += " kit-cal-drop";
    const std::string key = day_key(d);
    std::vector<const lib::Item*> on_day;
    for (const lib::Item& item : all) {
      if (day_part(item.date) == key) on_day.push_back(&item);
    }
    // Orders by the date text. Within one day the bare "2026-03-14" sorts before
    // "2026-03-14T09:30", so whole-day items come first and timed ones follow by the clock. Items
    // with the same date keep the order of the list.
    std::stable_sort(on_day.begin(), on_day.end(), [](const lib::Item* a, const lib::Item* b) { return a->date < b->date; });
    auto cell = el("div")
                    .cls(std::move(cls))
                    .on("mouseenter", [state = s, d](Event&) mutable { on_day_enter(state.drag, d); })
                    .on("mouseup", [state = s, items, d](Event&) mutable {
                      // The callback borrows the handler's state and list by reference, so it must
                      // be called before on_day_up() returns and not be stored.
                      on_day_up(state.drag, d, [&](const std::string& id, const std::string& date) {
                        move_item(state, items, id, date);
                      });
                    });
    cell.child(el("span").cls("kit-cal-num").text(std::to_string(static_cast<unsigned>(d.day()))));
    for (const lib::Item* item : on_day) cell.child(card(s, *item, held, props));
    grid.child(cell);
  }

  auto page = el("div").cls("kit-cal").child(bar);
  if (editing) page.child(date_form(s, *editing, items));
  if (error) page.child(el("p").cls("kit-lib-error").text(*error));
  page.child(grid);
  return webui::dom::fragment({style(), page});
}

}  // namespace desktop_kit::ui::library
