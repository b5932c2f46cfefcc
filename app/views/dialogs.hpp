// The application's modal dialogs and the frame they share, the kit's modal
// window: a dimmed backdrop over the whole window, the box with its title and × button, the content,
// and the actions row with Cancel first. A dialog is open exactly while its
// field of the editor state holds a value; closing empties the field and gives
// the keyboard focus back to the root element.
//
// Threads: UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/download.hpp"
#include "app/state.hpp"
#include "desktop-kit/ui/modal.hpp"
#include "webui/dom.hpp"

namespace velmorin::views::dialogs {

// What one dialog puts into the frame.
struct Frame {
  std::string title;
  std::vector<webui::dom::Element> content;
  // The confirm button (and anything beside it), after Cancel.
  webui::dom::Element confirm;
  // Empties the dialog's field and gives the focus back.
  std::function<void()> close;
  // The box's own key handler and focus when the box is what takes the keys
  // (the delete dialog); otherwise the dialog's field does that itself.
  webui::dom::Handler box_keys;
};

// What the frame keeps while its dialog's component is mounted: the kit
// modal's (where the last press began).
struct FrameHooks {
  desktop_kit::ui::modal::Hooks modal;
};
// Call at the top of every render of a dialog's component, open or closed.
FrameHooks use_frame();

// The frame around a dialog's content.
webui::dom::Element frame(const FrameHooks& hooks, Frame parts);

// What confirms a dialog from the keyboard: Enter, or in a text of several
// lines, where Enter starts a line, ⌘Enter (Ctrl+Enter).
enum class ConfirmKey { Enter, CmdEnter };

// The keys of a dialog or of a text field, which the keyboard map never sees:
// Escape closes the dialog (or leaves the field), its confirming key confirms
// it.
template <class Close, class Confirm>
auto dialog_keys(Close close, Confirm confirm, ConfirmKey key = ConfirmKey::Enter) {
  return [close, confirm, key](webui::dom::Event& e) mutable {
    e.stop_propagation();
    if (e.key == "Escape") {
      close();
    } else if (e.key == "Enter" && (key == ConfirmKey::Enter || e.modifiers.ctrl || e.modifiers.meta)) {
      confirm();
    }
  };
}

// The paste-tracklist dialog: titles for the kept tracks of the selected
// recording, one per line; open while `paste_prompt` holds a text.
webui::dom::Element PasteDialog();

// The link dialog: a link and whether its audio or its video is fetched;
// open while `url_prompt` holds a text. The choice stays for the next
// opening while the component lives.
webui::dom::Element UrlDialog();

// The running download's phase and progress with its Cancel button; nothing
// while no download runs.
webui::dom::Element DownloadStatus();

// How the last download ended and, on request, the downloader's output
// lines, newest first; nothing while there is no log.
webui::dom::Element DownloadLogPanel();

// The status line's text, whether its bar shows a fraction, and the bar's
// width in per cent.
struct PhaseView {
  std::string text;
  bool determinate = false;
  std::string width;
  friend bool operator==(const PhaseView&, const PhaseView&) = default;
};
PhaseView phase_view(const download::Phase& phase);

// Asks to move a recording to the Trash while `delete_target` holds it.
webui::dom::Element DeleteDialog();

}  // namespace velmorin::views::dialogs
