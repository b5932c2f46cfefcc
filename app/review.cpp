#include "app/review.hpp"

#include "app/state.hpp"
#include "core/detect.hpp"
#include "runtime/number.hpp"

namespace velmorin::review {

namespace detect = velmorin_core::detect;
using velmorin_core::edit::RecordingEdit;

namespace {

void suggest(RecordingEdit& edit, const velmorin_audio::scan::Scan& scan) {
  const auto& levels = scan.loudness;
  edit.apply_detection(detect::suggest(levels.db, levels.hop, scan.info.sample_rate, edit.detect),
                       tolerance(scan.info.sample_rate));
}

void tag(RecordingEdit& edit, const velmorin_audio::scan::Scan& scan) {
  const auto& levels = scan.loudness;
  edit.set_silences(detect::tag(levels.db, levels.hop, scan.info.sample_rate, edit.detect));
}

}  // namespace

std::uint64_t tolerance(std::uint32_t rate) { return runtime::saturating_cast<std::uint64_t>(double(rate) * 2.0); }

bool detect_once(RecordingEdit& edit, const velmorin_audio::scan::Scan& scan) {
  if (edit.detected && edit.silences_detected) return false;
  if (!edit.detected) suggest(edit, scan);
  tag(edit, scan);
  return true;
}

void detect_again(RecordingEdit& edit, const velmorin_audio::scan::Scan& scan) {
  suggest(edit, scan);
  tag(edit, scan);
}

}  // namespace velmorin::review

// ---- The editor's selection, title editor and paste dialog as the views set
// them

namespace velmorin::state {

void App::clear_selection() {
  selection.set(std::nullopt);
  active_track.set(std::nullopt);
}

void App::close_title_editor() { editing_title.set(std::nullopt); }

void App::ask_tracklist() { paste_prompt.set(std::string()); }

void App::type_tracklist(std::string text) { paste_prompt.set(std::move(text)); }

void App::close_paste_dialog() { paste_prompt.set(std::nullopt); }

}  // namespace velmorin::state
