// Which of the application's modal windows is open, as one value. Each
// dialog keeps the cell of the editor state that holds what it edits (the
// paste dialog's text, the link, the recording to delete) and opens while
// that cell holds a value; this reads them together, so that whatever asks
// "is a modal open" (the keyboard map) asks once.
//
// Threads: UI thread only.
#pragma once

#include <variant>

#include "app/state.hpp"

namespace velmorin::views::modals {

struct Paste {};
struct Link {};
struct Delete {};
struct Assistant {};
struct Picker {};

using Open = std::variant<std::monostate, Paste, Link, Delete, Assistant, Picker>;

// The open modal (the first, should two cells hold a value); reading it
// subscribes the caller to every dialog's cell.
Open open(const state::App& app);

inline bool any(const Open& open) { return !std::holds_alternative<std::monostate>(open); }

}  // namespace velmorin::views::modals
