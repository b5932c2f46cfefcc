#include "app/views/keys.hpp"

#include <cstdint>
#include <limits>

#include "app/views/modals.hpp"

namespace velmorin::views::keys {

namespace {

bool cmd_of(const webui::dom::Modifiers& m) { return m.ctrl || m.meta; }

double step(const Press& p) { return p.modifiers.alt ? 0.01 : p.modifiers.shift ? 0.5 : 5.0; }
double split_step(const Press& p) { return p.modifiers.shift ? 0.1 : 0.01; }

void toggle(state::App& app, const Press&) { app.toggle(); }
void back(state::App& app, const Press& p) { app.nudge(-step(p)); }
void forward(state::App& app, const Press& p) { app.nudge(step(p)); }
void previous_file(state::App& app, const Press&) { app.select_offset(-1); }
void next_file(state::App& app, const Press&) { app.select_offset(1); }
void to_start(state::App& app, const Press&) { app.seek(0, true); }
void to_end(state::App& app, const Press&) { app.seek(std::numeric_limits<std::uint64_t>::max(), true); }
void next_split(state::App& app, const Press&) { app.step_split(true); }
void previous_split(state::App& app, const Press&) { app.step_split(false); }
void file_done(state::App& app, const Press&) { app.finish_recording(); }
void keep_and_next(state::App& app, const Press&) { app.confirm_and_next(); }
void delete_split(state::App& app, const Press&) { app.delete_split(); }
void split_earlier(state::App& app, const Press& p) { app.nudge_split(-split_step(p)); }
void split_later(state::App& app, const Press& p) { app.nudge_split(split_step(p)); }
void zoom_in(state::App& app, const Press&) { app.zoom(0.5); }
void zoom_out(state::App& app, const Press&) { app.zoom(2.0); }
void escape(state::App& app, const Press&) {
  if (!std::holds_alternative<ab::Off>(app.ab.peek())) {
    app.ab_stop();
  } else {
    app.clear_selection();
  }
}
void export_done(state::App& app, const Press&) { app.export_done(); }
void export_current(state::App& app, const Press&) { app.export_current(); }
void open_folder(state::App&, const Press& p) { p.open_folder(); }
void open_recording(state::App& app, const Press&) { app.open_picker(); }
void ask_url(state::App& app, const Press&) { app.ask_url(); }
void redo(state::App& app, const Press&) { app.apply_history(false); }
void undo(state::App& app, const Press&) { app.undo(); }
void ab_toggle(state::App& app, const Press&) { app.ab_toggle(); }
void replay_split(state::App& app, const Press&) { app.replay_split(); }
void toggle_flag(state::App& app, const Press&) { app.toggle_flag(); }
void toggle_silence(state::App& app, const Press&) { app.toggle_silence(); }
void add_split(state::App& app, const Press&) { app.add_split_at_playhead(); }
void toggle_preview(state::App& app, const Press&) { app.toggle_preview(); }
void rename(state::App& app, const Press&) {
  // Only a selected recording has a file-name header to end rename mode;
  // without one the flag would shut out every key.
  if (app.selected_path()) app.start_rename();
}
void snap_split(state::App& app, const Press&) { app.snap_split(); }
void edit_title(state::App& app, const Press&) {
  // The title editor lives in the track list, which shows only once the
  // recording's analysis is ready.
  if (app.current_scan()) app.edit_title(std::nullopt);
}
void toggle_drop(state::App& app, const Press&) { app.toggle_drop(std::nullopt); }

using H = Held;

// The keys that want neither Control nor Meta come first and take a press
// whatever it holds; the letters after them belong to the Control rows when
// Control or Meta is held, and to the plain rows only without.
constexpr Binding kBindings[] = {
    {"Space", H::Any, H::Any, "Space", toggle},
    {"ArrowLeft", H::Any, H::Any, "←", back},
    {"ArrowRight", H::Any, H::Any, "→", forward},
    {"ArrowUp", H::Any, H::Any, "↑", previous_file},
    {"ArrowDown", H::Any, H::Any, "↓", next_file},
    {"Home", H::Any, H::Any, "Home", to_start},
    {"End", H::Any, H::Any, "End", to_end},
    {"Tab", H::Any, H::No, "Tab", next_split},
    {"Tab", H::Any, H::Yes, "⇧Tab", previous_split},
    {"Enter", H::Yes, H::Any, "⌘Enter", file_done},
    {"NumpadEnter", H::Yes, H::Any, "⌘Enter", file_done},
    {"Enter", H::No, H::Any, "Enter", keep_and_next},
    {"NumpadEnter", H::No, H::Any, "Enter", keep_and_next},
    {"Backspace", H::Any, H::Any, "⌫", delete_split},
    {"Delete", H::Any, H::Any, "⌦", delete_split},
    {"Comma", H::Any, H::Any, ",", split_earlier},
    {"Period", H::Any, H::Any, ".", split_later},
    {"Equal", H::Any, H::Any, "+", zoom_in},
    {"NumpadAdd", H::Any, H::Any, "+", zoom_in},
    {"Minus", H::Any, H::Any, "−", zoom_out},
    {"NumpadSubtract", H::Any, H::Any, "−", zoom_out},
    {"Escape", H::Any, H::Any, "Esc", escape},
    {"KeyE", H::Yes, H::Yes, "⇧⌘E", export_done},
    {"KeyE", H::Yes, H::No, "⌘E", export_current},
    {"KeyO", H::Yes, H::Yes, "⌘⇧O", open_folder},
    {"KeyO", H::Yes, H::No, "⌘O", open_recording},
    {"KeyU", H::Yes, H::Any, "⌘U", ask_url},
    {"KeyZ", H::Yes, H::Yes, "⇧⌘Z", redo},
    {"KeyZ", H::Yes, H::No, "⌘Z", undo},
    {"KeyA", H::No, H::Any, "A", ab_toggle},
    {"KeyC", H::No, H::Any, "C", replay_split},
    {"KeyF", H::No, H::Any, "F", toggle_flag},
    {"KeyG", H::No, H::Any, "G", toggle_silence},
    {"KeyM", H::No, H::Any, "M", add_split},
    {"KeyP", H::No, H::Any, "P", toggle_preview},
    {"KeyR", H::No, H::Any, "R", rename},
    {"KeyS", H::No, H::Any, "S", snap_split},
    {"KeyT", H::No, H::Any, "T", edit_title},
    {"KeyX", H::No, H::Any, "X", toggle_drop},
};

bool fits(Held wanted, bool held) { return wanted == Held::Any || (wanted == Held::Yes) == held; }

}  // namespace

std::span<const Binding> bindings() { return kBindings; }

const Binding* find(std::string_view code, const webui::dom::Modifiers& modifiers) {
  for (const Binding& b : kBindings) {
    if (b.code == code && fits(b.cmd, cmd_of(modifiers)) && fits(b.shift, modifiers.shift)) return &b;
  }
  return nullptr;
}

std::string_view label(std::string_view code, webui::dom::Modifiers modifiers) {
  const Binding* b = find(code, modifiers);
  return b ? b->label : std::string_view();
}

bool listening(const state::App& app, Pane pane) {
  return pane == Pane::Tracks && !modals::any(modals::open(app)) && !app.editing_title.get() && !app.renaming.get();
}

bool on_key(state::App& app, PaneValue pane, const webui::dom::Event& event,
            const webui::dom::Callback<>& open_folder) {
  if (!webui::untracked([&] { return listening(app, pane.get()); })) return false;
  const Binding* b = find(event.code, event.modifiers);
  if (!b) return false;
  b->run(app, Press{event.modifiers, open_folder});
  return true;
}

}  // namespace velmorin::views::keys
