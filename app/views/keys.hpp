// The keyboard map of the main window: key presses on the root element, by
// physical key position (UI Events "code"), turned into operations of the
// editor state, so a whole review can be done from the keyboard. The map is
// one table of bindings: the key handler looks presses up in it, and the
// shortcut texts of buttons and tooltips read their labels from it.
//
// Threads: UI thread only.
#pragma once

#include <span>
#include <string_view>

#include "app/state.hpp"
#include "app/views/app.hpp"
#include "webui/dom.hpp"

namespace velmorin::views::keys {

// What a binding asks of a modifier: either state, held, or not held.
enum class Held { Any, Yes, No };

// What a press gives the action it reaches.
struct Press {
  const webui::dom::Modifiers& modifiers;
  const webui::dom::Callback<>& open_folder;
};

struct Binding {
  std::string_view code;
  // Control or Meta, and Shift.
  Held cmd = Held::Any;
  Held shift = Held::Any;
  // The key as the shortcut texts write it.
  std::string_view label;
  void (*run)(state::App& app, const Press& press) = nullptr;
};

// Every binding, the first that fits a press taking it.
std::span<const Binding> bindings();

// The binding a press of `code` with these modifiers reaches, or none.
const Binding* find(std::string_view code, const webui::dom::Modifiers& modifiers);

// The label of the binding of `code` with these modifiers held (nothing
// for a key the map lacks).
std::string_view label(std::string_view code, webui::dom::Modifiers modifiers = {});

// Whether the map listens at all: the Tracks page is shown and no dialog, title
// editor or file-name editor takes the keys.
bool listening(const state::App& app, Pane pane);

// Performs the key's action; true when a row of the map took it (its default
// action is then to be prevented). `open_folder` starts the folder-open task.
bool on_key(state::App& app, PaneValue pane, const webui::dom::Event& event,
            const webui::dom::Callback<>& open_folder);

}  // namespace velmorin::views::keys
