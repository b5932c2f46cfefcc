// Which of the application's modal windows is open, as one value, and the one
// place that says where each is mounted. Each dialog keeps the cell of the
// editor state that holds what it edits (the paste dialog's text, the link,
// the recording to delete) and opens while that cell holds a value; this
// reads them together, so that whatever asks "is a modal open" (the keyboard
// map) asks once. Every alternative has its cell, its place and its component
// here, each found by overload: an alternative without one does not compile.
//
// Threads: UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "app/state.hpp"
#include "webui/dom.hpp"

namespace velmorin::views::modals {

struct Paste {};
struct Link {};
struct Delete {};
struct Assistant {};
struct Picker {};

using Open = std::variant<std::monostate, Paste, Link, Delete, Assistant, Picker>;

// Every dialog, one value per alternative of `Open` but "none", in its order.
inline constexpr auto kEvery = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Open, sizeof...(I)>{Open(std::in_place_index<I + 1>)...};
}(std::make_index_sequence<std::variant_size_v<Open> - 1>());

// The open modal (the first, should two cells hold a value); reading it
// subscribes the caller to the dialogs' cells up to the open one.
Open open(const state::App& app);

inline bool any(const Open& open) { return !std::holds_alternative<std::monostate>(open); }

// Where a dialog's element stands: among the root view's grid, after the main
// area, or at the end of the editor page's layout of a ready recording.
enum class Place { Root, Editor };

// Every dialog placed at `place`, in the order of `Open`, for the placing
// element to keep as its children for its whole life: a dialog renders
// nothing while its cell is empty, and what it keeps between openings (the
// link dialog's kind) lives as long as it is mounted.
std::vector<webui::dom::Element> mounts(Place place);

}  // namespace velmorin::views::modals
