#include "app/views/keys.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

namespace velmorin::views::keys {

bool listening(const state::App& app, Pane pane) {
  return pane == Pane::Tracks && !app.paste_prompt.get() && !app.editing_title.get() && !app.url_prompt.get() &&
         !app.mcp_dialog.get() && !app.renaming.get() && !app.delete_target.get() && !app.picking.get();
}

bool on_key(state::App& app, PaneValue pane, const webui::dom::Event& event,
            const webui::dom::Callback<>& open_folder) {
  if (!webui::untracked([&] { return listening(app, pane.get()); })) return false;
  const auto& m = event.modifiers;
  const bool cmd = m.ctrl || m.meta;
  const bool shift = m.shift;
  const double step = m.alt ? 0.01 : shift ? 0.5 : 5.0;
  const double split_step = shift ? 0.1 : 0.01;
  const std::string_view code = event.code;

  if (code == "Space") {
    app.toggle();
  } else if (code == "ArrowLeft") {
    app.nudge(-step);
  } else if (code == "ArrowRight") {
    app.nudge(step);
  } else if (code == "ArrowUp") {
    app.select_offset(-1);
  } else if (code == "ArrowDown") {
    app.select_offset(1);
  } else if (code == "Home") {
    app.seek(0, true);
  } else if (code == "End") {
    app.seek(std::numeric_limits<std::uint64_t>::max(), true);
  } else if (code == "Tab") {
    app.step_split(!shift);
  } else if (code == "Enter" || code == "NumpadEnter") {
    if (cmd) {
      app.finish_recording();
    } else {
      app.confirm_and_next();
    }
  } else if (code == "Backspace" || code == "Delete") {
    app.delete_split();
  } else if (code == "Comma") {
    app.nudge_split(-split_step);
  } else if (code == "Period") {
    app.nudge_split(split_step);
  } else if (code == "Equal" || code == "NumpadAdd") {
    app.zoom(0.5);
  } else if (code == "Minus" || code == "NumpadSubtract") {
    app.zoom(2.0);
  } else if (code == "Escape") {
    if (!std::holds_alternative<ab::Off>(app.ab.peek())) {
      app.ab_stop();
    } else {
      app.selection.set(std::nullopt);
      app.active_track.set(std::nullopt);
    }
  } else if (cmd) {
    // The rows that want Control or Meta.
    if (code == "KeyE") {
      if (shift) {
        app.export_done();
      } else {
        app.export_current();
      }
    } else if (code == "KeyO") {
      if (shift) {
        open_folder();
      } else {
        app.picking.set(true);
      }
    } else if (code == "KeyU") {
      app.ask_url();
    } else if (code == "KeyZ") {
      if (shift) {
        app.apply_history(false);
      } else {
        app.undo();
      }
    } else {
      return false;
    }
  } else if (code == "KeyA") {
    app.ab_toggle();
  } else if (code == "KeyC") {
    app.replay_split();
  } else if (code == "KeyF") {
    app.toggle_flag();
  } else if (code == "KeyG") {
    app.toggle_silence();
  } else if (code == "KeyM") {
    app.add_split_at_playhead();
  } else if (code == "KeyP") {
    app.toggle_preview();
  } else if (code == "KeyR") {
    // Only a selected recording has a file-name header to end rename mode;
    // without one the flag would shut out every key.
    if (app.selected_path()) app.renaming.set(true);
  } else if (code == "KeyS") {
    app.snap_split();
  } else if (code == "KeyT") {
    // The title editor lives in the track list, which shows only once the
    // recording's analysis is ready.
    if (app.current_scan()) app.edit_title(std::nullopt);
  } else if (code == "KeyX") {
    app.toggle_drop(std::nullopt);
  } else {
    return false;
  }
  return true;
}

}  // namespace velmorin::views::keys
