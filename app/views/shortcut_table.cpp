/*
 * Builds the shortcut reminder from two constant tables, one for reviewing splits and one for
 * everything else. Keys() hands each table to key_rows, which turns every row into a span holding
 * a kbd element and a description, and key_text decides what the kbd shows. Key names are not
 * written in the tables: they hold key codes and modifiers, and keys::label supplies the text when
 * the element is built. The parts share no mutable state, so a shortcut is added or moved by
 * editing a table row alone.
 */
#include "app/views/shortcut_table.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/views/keys.hpp"

namespace velmorin::views::sidebar {

namespace {

using webui::dom::el;
using webui::dom::Element;

// A key of the shortcut table, named by the binding it reaches.
struct Key {
  // Passed unchanged to keys::label, so it has to be spelled as the keyboard map spells it, such
  // as "KeyS" or "ArrowLeft".
  std::string_view code;
  webui::dom::Modifiers held{};
};

// The tables fill this by position, so the order of the members matters. A row that names one key
// leaves the second Key value-initialised, with an empty code, and a row without a gesture keeps
// the null default.
struct KeyRow {
  // One or two keys; an empty code is no key.
  std::array<Key, 2> keys;
  // Shown as written. Modifier hints inside it, such as "(⇧ 100 ms)", are plain text that does not
  // follow the bindings, so they need a change by hand when those do.
  const char* description;
  // A gesture of the mouse, which the keyboard map knows nothing of.
  const char* gesture = nullptr;
};

constexpr webui::dom::Modifiers kShift{.shift = true};
// Sets ctrl, the same flag the sidebar passes to keys::label for its own shortcuts.
constexpr webui::dom::Modifiers kCmd{.ctrl = true};
// Designated initialisers must follow the declaration order of the struct, so ctrl has to stand
// before shift.
constexpr webui::dom::Modifiers kShiftCmd{.ctrl = true, .shift = true};

// Rows appear on the page in this order. The brace levels are, from the outside in, the KeyRow,
// the std::array, the array inside it and the single Key; dropping one changes what the values
// initialise.
constexpr KeyRow kReviewKeys[] = {
    {{{{"Tab"}, {"Tab", kShift}}}, "next / prev split"},
    {{{{"Enter"}}}, "keep + next"},
    {{{{"Backspace"}}}, "delete + next"},
    {{{{"Comma"}, {"Period"}}}, "nudge 10 ms (⇧ 100 ms)"},
    {{{{"KeyS"}}}, "snap to silence"},
    {{{{"KeyM"}}}, "add split"},
    {{{{"KeyC"}}}, "listen again"},
    {{{{"KeyZ", kCmd}}}, "undo"},
    {{{{"Enter", kCmd}}}, "file done"},
};

// The last row has no keys at all: its empty braces leave both codes empty, and the kbd text comes
// from the third value, the gesture.
constexpr KeyRow kOtherKeys[] = {
    {{{{"KeyT"}}}, "title"},
    {{{{"KeyR"}}}, "rename file"},
    {{{{"KeyP"}}}, "preview cuts"},
    {{{{"KeyX"}}}, "cut / keep this part"},
    {{{{"KeyG"}}}, "cut / keep silence"},
    {{{{"KeyA"}}}, "A/B compare"},
    {{{{"KeyF"}}}, "flag file"},
    {{{{"KeyE", kCmd}}}, "export"},
    {{{{"KeyE", kShiftCmd}}}, "export done files"},
    {{{{"Space"}}}, "play / pause"},
    {{{{"ArrowLeft"}, {"ArrowRight"}}}, "±5 s (⇧ 0.5 s, ⌥ 10 ms)"},
    {{{{"ArrowUp"}, {"ArrowDown"}}}, "prev / next file"},
    {{{{"Equal"}, {"Minus"}}}, "zoom"},
    {{}, "move split", "drag marker"},
};

// Joins the labels of a row's keys with single spaces: the row of "Comma" and "Period" gives the
// label of the first, a space, then the label of the second.
std::string key_text(const KeyRow& row) {
  // A gesture replaces the keys entirely, so a row that had both would show only the gesture.
  if (row.gesture) return row.gesture;
  std::string text;
  for (const Key& k : row.keys) {
    // Skips the unused slot of a one-key row, so that no label is asked for an empty code.
    if (k.code.empty()) continue;
    // The space is added only once something precedes it, which keeps a one-key row free of a
    // leading or trailing blank.
    if (!text.empty()) text += ' ';
    text += keys::label(k.code, k.held);
  }
  return text;
}

// Taking the array by reference lets N be deduced from each table, so a row can be added without
// updating a length. A pointer would lose the size and could not drive the range loop.
template <std::size_t N>
Element key_rows(const KeyRow (&rows)[N]) {
  auto keys = el("div").cls("keys");
  for (const KeyRow& row : rows) {
    // The space before the description sits inside the text node and is what separates it from the
    // kbd; the gap between whole entries comes from the .keys rule of the stylesheet.
    keys.child(el("span").add(el("kbd").text(key_text(row)), webui::dom::text(fmt::format(" {}", row.description))));
  }
  return keys;
}

}  // namespace

// A fragment adds no wrapper, so the two .keys blocks become direct children of whatever holds
// them, with the review keys first.
Element Keys() { return webui::dom::fragment({key_rows(kReviewKeys), key_rows(kOtherKeys)}); }

}  // namespace velmorin::views::sidebar
