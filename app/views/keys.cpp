/*
 * Carries a key press from the root element to the editor state. `on_key` first asks `listening`
 * whether the map may act, then looks the key up with `find`, and hands the command to `perform`
 * together with the modifiers and the folder callback. Its result tells the caller whether the
 * press was taken, not whether the command changed anything.
 */
#include "app/views/keys.hpp"

#include <cstdint>
#include <limits>

#include "app/views/modals.hpp"

namespace velmorin::views::keys {

namespace {

// What a press gives the command it reaches.
struct Press {
  // Both members are references into the arguments of `on_key`, so a `Press` must not be kept
  // beyond that call.
  const webui::dom::Modifiers& modifiers;
  const webui::dom::Callback<>& open_folder;
};

// Alt is tested first, so Alt and Shift together give the fine step of 0.01.
double step(const Press& p) { return p.modifiers.alt ? 0.01 : p.modifiers.shift ? 0.5 : 5.0; }
// Shift works the other way round here: it makes the step ten times larger, not smaller.
double split_step(const Press& p) { return p.modifiers.shift ? 0.1 : 0.01; }

void perform(shortcuts::Command command, state::App& app, const Press& p) {
  using C = shortcuts::Command;
  // There is no default case, so a compiler that checks switches over enums can point out a
  // command added without an action.
  switch (command) {
    case C::Toggle: return app.toggle();
    case C::Back: return app.nudge(-step(p));
    case C::Forward: return app.nudge(step(p));
    case C::PreviousFile: return app.select_offset(-1);
    case C::NextFile: return app.select_offset(1);
    case C::ToStart: return app.seek(0, true);
    // The recording's length is not looked up here; the largest position stands for the end.
    case C::ToEnd: return app.seek(std::numeric_limits<std::uint64_t>::max(), true);
    case C::NextSplit: return app.step_split(true);
    case C::PreviousSplit: return app.step_split(false);
    case C::FileDone: return app.finish_recording();
    case C::KeepAndNext: return app.confirm_and_next();
    case C::DeleteSplit: return app.delete_split();
    case C::SplitEarlier: return app.nudge_split(-split_step(p));
    case C::SplitLater: return app.nudge_split(split_step(p));
    case C::ZoomIn: return app.zoom(0.5);
    case C::ZoomOut: return app.zoom(2.0);
    case C::Escape:
      // One press ends one thing: while `ab` is not `Off` it is stopped and the selection stays,
      // and the next Escape clears the selection.
      if (!std::holds_alternative<ab::Off>(app.ab.peek())) return app.ab_stop();
      return app.clear_selection();
    case C::ExportDone: return app.export_done();
    case C::ExportCurrent: return app.export_current();
    case C::OpenFolder: return p.open_folder();
    case C::OpenRecording: return app.open_picker();
    case C::AskUrl: return app.ask_url();
    case C::Redo: return app.apply_history(false);
    case C::Undo: return app.undo();
    case C::AbToggle: return app.ab_toggle();
    case C::ReplaySplit: return app.replay_split();
    case C::ToggleFlag: return app.toggle_flag();
    case C::ToggleSilence: return app.toggle_silence();
    case C::AddSplit: return app.add_split_at_playhead();
    case C::TogglePreview: return app.toggle_preview();
    case C::Rename:
      // Only a selected recording has a file-name header to end rename mode;
      // without one the flag would shut out every key.
      if (app.selected_path()) app.start_rename();
      return;
    case C::SnapSplit: return app.snap_split();
    case C::EditTitle:
      // The title editor lives in the track list, which shows only once the
      // recording's analysis is ready.
      if (app.current_scan()) app.edit_title(std::nullopt);
      return;
    case C::ToggleDrop: return app.toggle_drop(std::nullopt);
  }
}

}  // namespace

// Reads with `get`, so a caller that renders is subscribed to the cells read. The chain stops at
// the first false condition and leaves the later cells unread.
bool listening(const state::App& app, Pane pane) {
  return pane == Pane::Tracks && !modals::any(modals::open(app)) && !app.editing_title.get() && !app.renaming.get();
}

bool on_key(state::App& app, PaneValue pane, const webui::dom::Event& event,
            const webui::dom::Callback<>& open_folder) {
  // A key handler only needs the present answer, so the reads inside `listening` are kept from
  // subscribing anything. Returning before the lookup leaves keys typed into a dialog or an editor
  // to that field.
  if (!webui::untracked([&] { return listening(app, pane.get()); })) return false;
  const Binding* b = find(event.code, event.modifiers);
  if (!b) return false;
  // Checked after the lookup, so repeats of a key outside the map still reach the page.
  if (event.repeat && b->repeat != shortcuts::Repeat::Held) return true;
  perform(b->command, app, Press{event.modifiers, open_folder});
  // Also true when the command had nothing to do, such as Rename without a selected recording.
  return true;
}

}  // namespace velmorin::views::keys
