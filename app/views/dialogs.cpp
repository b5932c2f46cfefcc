/*
 * Draws the modal dialogs, the download bar and the download log from the editor state, and turns
 * their buttons and keys back into calls on that state. A component takes its hooks, reads its
 * field and returns an empty element when the field holds nothing, so opening and closing is a
 * matter of filling and emptying that field. The dialogs hand their content, confirm button and
 * close function to `frame`, which builds the shared box. Handlers peek at the field when they
 * run, because a render's copy may be older than the last input. Closing a dialog also returns the
 * focus to the root, where the single-key shortcuts listen.
 */
#include "app/views/dialogs.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/views/progress.hpp"
#include "core/tracklist.hpp"
#include "desktop-kit/ui/escape.hpp"
#include "desktop-kit/ui/modal.hpp"
#include "runtime/text.hpp"
#include "webui/render.hpp"

namespace velmorin::views::dialogs {

namespace {

namespace fs = std::filesystem;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

// Enter on a button activates that button; the box must not also take it as
// its confirm key.
void keep_enter(Event& e) {
  // Ends the bubbling of Enter alone, so Escape pressed on the same button still reaches the box.
  // Without this, Enter on a focused Cancel in the delete dialog would climb to the box's handler
  // and confirm the move to the Trash.
  if (e.key == "Enter") e.stop_propagation();
}

struct EscapeClosesProps {
  webui::dom::Callback<> close;
  friend bool operator==(const EscapeClosesProps&, const EscapeClosesProps&) = default;
};

// Escape closes the dialog wherever the focus is: a click on its text or its
// heading gives the focus to the root, where the dialog's own key handlers
// hear nothing. A press its field took has closed it already; closing it
// again changes nothing.
Element EscapeCloses(const EscapeClosesProps& props) {
  // The hook sits in a component of its own because `frame` needs it for some dialogs and not for
  // others, and a hook behind a condition would upset the hook order of the dialog that calls
  // `frame`. Rendering this component or leaving it out makes the choice instead.
  desktop_kit::ui::escape::use_escape(props.close);
  return webui::dom::empty();
}

}  // namespace

FrameHooks use_frame() { return {desktop_kit::ui::modal::use_modal()}; }

Element frame(const FrameHooks& hooks, Frame parts) {
  // One callback serves Cancel, the kit's close button and the Escape component, so these ways out
  // empty the field and return the focus alike.
  webui::dom::Callback<> close(parts.close);

  auto actions = el("div").cls("modal-actions");
  actions.add(el("button")
                  .on("click", [close](Event&) { close(); })
                  .on("keydown", keep_enter)
                  .add(webui::dom::text("Cancel"), el("kbd").text("Esc")),
              parts.confirm);

  auto body = el("div").cls("modal-body");
  for (auto& part : parts.content) body.child(part);
  body.child(actions);

  auto box = el("div");
  // A dialog without a text field passes `box_keys`: the tabindex makes the plain div focusable,
  // and focusing it on mount lets Enter and Escape work at once. A dialog with a field leaves
  // `box_keys` empty; its field takes the focus itself, and a focus grabbed by the box would
  // compete with it.
  if (parts.box_keys) {
    box.attr("tabindex", "0").on("keydown", parts.box_keys).on("mounted", webui::dom::focus_when_mounted());
  } else {
    body.child(webui::dom::component(EscapeCloses, EscapeClosesProps{close}));
  }
  return desktop_kit::ui::modal::frame(hooks.modal, {
                                                        .classes = {"modal-backdrop", "modal", "modal-head", "modal-close"},
                                                        .title = parts.title,
                                                        .close_title = "Close",
                                                        .window = box,
                                                        .content = {body},
                                                        .on_close = close,
                                                        .close_keys = keep_enter,
                                                    });
}

Element DeleteDialog() {
  auto& app = webui::render::use_context<state::App>();
  // Must stay above the early return: hooks have to run in the same order on every render, whether
  // the dialog is open or closed.
  auto hooks = use_frame();
  auto target = app.delete_target.get();
  if (!target) return webui::dom::empty();
  // The cut list is searched by file name, not by full path, so the name shown is also the lookup
  // key below. A path without a file name gives an empty name instead of a conversion of nothing.
  std::string name = target->has_filename() ? runtime::text::lossy_utf8(target->filename()) : "";
  // A recording that has no entry, or an entry without splits, gets the shorter text with no word
  // about losing edits.
  bool has_splits = app.cutlist.with([&](const auto& c) {
    auto it = c.recordings.find(name);
    return it != c.recordings.end() && !it->second.splits.empty();
  });
  std::string text = "The file goes to the system Trash, so you can still restore it from there.";
  if (has_splits) text += " Its splits and titles in Velmorin are removed.";
  text += " Tracks you already exported are not touched.";

  auto close = [app]() mutable {
    app.close_delete_dialog();
    app.focus_root();
  };
  auto confirm = [app]() mutable {
    // The path is copied out before the dialog closes, since closing empties the field. A second
    // confirm, such as a click that follows a key press, then finds no path and deletes nothing.
    auto path = app.delete_target.peek();
    app.close_delete_dialog();
    app.focus_root();
    if (path) app.delete_recording(*path);
  };
  return frame(hooks, {
      .title = "Move to the Trash?",
      .content = {el("p").cls("delete-name").text(name), el("p").cls("dim").text(text)},
      .confirm = el("button")
                     .cls("danger")
                     .on("click", [confirm](Event&) mutable { confirm(); })
                     .add(webui::dom::text("Move to Trash"), el("kbd").text("Enter")),
      .close = close,
      .box_keys = dialog_keys(close, confirm),
  });
}

// ---- Paste tracklist

Element PasteDialog() {
  auto& app = webui::render::use_context<state::App>();
  auto hooks = use_frame();
  auto text = app.paste_prompt.get();
  if (!text) return webui::dom::empty();

  // Parsed anew on each render; typing changes the prompt, which renders the dialog again, so the
  // count and the preview follow the text.
  const auto titles = velmorin_core::tracklist::parse(*text);
  const std::size_t n = titles.size();
  // Counted as the export counts them, whatever the recording's length.
  const std::size_t k = app.edit([](const state::RecordingEdit& e) {
                              // Counts just the tracks marked for export, as the titles go to
                              // those. When `edit` yields no value the count falls back to 0, and
                              // any title then reads as extra.
                              std::size_t kept = 0;
                              for (const auto& t : e.tracks(std::numeric_limits<std::uint64_t>::max())) {
                                if (t.exported()) ++kept;
                              }
                              return kept;
                            }).value_or(0);

  auto close = [app]() mutable {
    app.close_paste_dialog();
    app.focus_root();
  };
  auto apply = [app]() mutable {
    // The text is applied while the prompt still holds it; after the close there would be nothing
    // left to peek at.
    if (auto typed = app.paste_prompt.peek()) app.apply_tracklist(*typed);
    app.close_paste_dialog();
    app.focus_root();
  };

  // With 10 kept tracks, 12 titles add the note about extra ones and 8 titles the note about the
  // last tracks. Equal counts add no note, and neither does an empty text, where only the numbers
  // show.
  std::string match = fmt::format("{} titles for {} kept tracks", n, k);
  if (n > k) match += " — the extra titles will be ignored";
  if (n > 0 && n < k) match += " — the last tracks keep their titles";
  auto preview = el("ol").cls("preview");
  // Shows eight titles at most: 12 titles give eight rows and the "…" row, while exactly 8 give no
  // "…". The explicit type on `min` is needed because the literal is an int and deduction would
  // fail.
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i) {
    preview.child(el("li").key(std::to_string(i)).text(titles[i]));
  }
  if (n > 8) preview.child(el("li").key("more").cls("dim").text("…"));

  return frame(hooks,
               {
                   .title = "Paste tracklist",
                   .content =
                       {
                           el("p").cls("dim").text("One title per line. Track numbers, timestamps and durations are "
                                                   "removed. Titles go to the kept tracks in order."),
                           el("textarea")
                               .attr("rows", "10")
                               .attr("placeholder", "1. Intro\n2. First song (4:12)\n…")
                               .value(*text)
                               .on("mounted", webui::dom::focus_when_mounted())
                               .on("input", [app](Event& e) mutable { app.type_tracklist(e.value); })
                               .on("keydown", dialog_keys(close, apply, ConfirmKey::CmdEnter)),
                           el("div").cls(n == k ? "match ok" : "match todo").text(std::move(match)),
                           preview,
                       },
                   .confirm = el("button")
                                  .cls("primary")
                                  .disabled(n == 0)
                                  .on("click", [apply](Event&) mutable { apply(); })
                                  .add(webui::dom::text("Apply titles"), el("kbd").text("⌘Enter")),
                   .close = close,
                   .box_keys = {},
               });
}

// ---- Link download

namespace {

// The order here is the order of the buttons. A further kind would get its button from this table,
// but the description in `UrlDialog` tells audio from everything else and would show the video
// text for it.
constexpr std::pair<download::Kind, const char*> kKinds[] = {{download::Kind::Audio, "Audio"},
                                                             {download::Kind::Video, "Video"}};

}  // namespace

// Maps a phase to its line and bar. A phase without a known fraction returns `determinate` false
// and a width of 100, so the bar fills its track and is drawn with the indeterminate class.
PhaseView phase_view(const download::Phase& phase) {
  return std::visit(
      [](const auto& p) -> PhaseView {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, download::Setup>) {
          return {fmt::format("Setting up the downloader (first time)… {}%", progress::whole_percent(p.fraction)), true,
                  progress::exact_percent(p.fraction)};
        } else if constexpr (std::is_same_v<P, download::Info>) {
          return {"Fetching video info…", false, "100"};
        } else {
          // This branch takes whatever is neither setup nor info, so a new alternative with an
          // optional `fraction` would compile and be labelled as the conversion. The fraction is
          // tested before it is dereferenced, as it may be missing in these phases.
          const char* what = std::is_same_v<P, download::Downloading> ? "Downloading…" : "Converting to WAV…";
          if (!p.fraction) return {what, false, "100"};
          return {fmt::format("{} {}%", what, progress::whole_percent(*p.fraction)), true, progress::exact_percent(*p.fraction)};
        }
      },
      phase);
}

Element UrlDialog() {
  auto& app = webui::render::use_context<state::App>();
  auto hooks = use_frame();
  // Created before the early return, both for the hook order and so that the choice outlives a
  // closed dialog.
  auto kind = webui::render::use_signal<download::Kind>([] { return download::Kind::Audio; });
  auto text = app.url_prompt.get();
  if (!text) return webui::dom::empty();
  const download::Kind chosen = kind.get();

  auto close = [app]() mutable {
    app.close_url_dialog();
    app.focus_root();
  };
  // The dialog goes first, so that what the editor reports shows after it.
  auto submit = [app, kind]() mutable {
    // Copied before the close empties the prompt. If the prompt is already empty, a repeated
    // submit returns here and starts no second download.
    auto typed = app.url_prompt.peek();
    if (!typed) return;
    app.close_url_dialog();
    app.focus_root();
    app.start_download(*typed, kind.peek());
  };

  auto segmented = el("div").cls("segmented");
  // Each button's handler holds its own copy of the kind. Setting the signal renders the dialog
  // again, which moves the `on` class and swaps the description.
  for (const auto& [k, label] : kKinds) {
    segmented.child(el("button")
                        .cls(k == chosen ? "on" : "")
                        .on("click", [kind, k = k](Event&) mutable { kind.set(k); })
                        .text(label));
  }
  const std::string where = runtime::text::lossy_utf8(download::downloads_dir());

  return frame(hooks,
               {
                   .title = "Open from URL",
                   .content =
                       {
                           segmented,
                           el("p").cls("dim").add(
                               webui::dom::text(chosen == download::Kind::Audio
                                                    ? "The audio is downloaded, converted to WAV and saved in "
                                                    : "The video is downloaded as MP4 (H.264, up to 1080p) and saved in "),
                               webui::dom::text(fmt::format("{}. ", where)),
                               webui::dom::text("Works with YouTube and most other video sites. The first time, the "
                                                "downloader (yt-dlp, about 75 MB) is set up automatically.")),
                           el("input")
                               .cls("url")
                               .attr("type", "url")
                               .attr("spellcheck", "false")
                               .attr("placeholder", "https://www.youtube.com/watch?v=…")
                               .on("mounted", webui::dom::focus_when_mounted())
                               .on("input", [app](Event& e) mutable { app.type_url(e.value); })
                               .on("keydown", dialog_keys(close, submit)),
                       },
                   .confirm = el("button")
                                  .cls("primary")
                                  .disabled(runtime::text::trim(*text).empty())
                                  .on("click", [submit](Event&) mutable { submit(); })
                                  .add(webui::dom::text("Download"), el("kbd").text("Enter")),
                   .close = close,
                   .box_keys = {},
               });
}

Element DownloadStatus() {
  auto& app = webui::render::use_context<state::App>();
  // Copies out the phase alone, so nothing built below refers into the state. No download gives an
  // empty optional, and no bar.
  auto phase = app.download.with([](const auto& d) -> std::optional<download::Phase> {
    if (!d) return std::nullopt;
    return d->progress;
  });
  if (!phase) return webui::dom::empty();
  const PhaseView view = phase_view(*phase);
  return el("div").cls("download").add(
      el("div").cls("download-row").add(
          el("span").cls("dim").text(view.text),
          // The pressed button goes with the bar, and the focus with it:
          // the keys go back to the root.
          el("button")
              .on("click",
                  [app](Event&) mutable {
                    app.cancel_download();
                    app.focus_root();
                  })
              .text("Cancel")),
      progress::bar(view.determinate ? "progress" : "progress indeterminate", view.width));
}

Element DownloadLogPanel() {
  auto& app = webui::render::use_context<state::App>();
  auto log = app.download_log.get();
  if (!log) return webui::dom::empty();

  Element label;
  // No outcome yet means the download is still going. A success keeps its text in the tooltip,
  // while a failure's text gets a line of its own below, visible even with the log lines hidden.
  if (!log->outcome) {
    label = el("span").cls("dim").text("Downloader output");
  } else if (log->outcome->ok) {
    label = el("span").cls("ok").attr("title", log->outcome->text).text("✓ Downloaded");
  } else {
    label = el("span").cls("bad").text("✗ Download failed");
  }
  auto row = el("div").cls("download-row");
  row.add(label, el("span").cls("spacer"),
          el("button")
              .on("click",
                  [app](Event&) mutable { app.toggle_download_log(); })
              .text(log->show_lines ? "Hide log" : "Show log"));
  // The close button appears once there is an outcome; until then the lines can be hidden but the
  // panel stays.
  if (log->outcome) {
    row.child(el("button")
                  .attr("title", "Close")
                  .on("click", [app](Event&) mutable { app.close_download_log(); })
                  .text("×"));
  }

  auto panel = el("div").cls("download-log");
  panel.child(row);
  if (log->outcome && !log->outcome->ok) panel.child(el("div").cls("download-error").text(log->outcome->text));
  if (log->show_lines) {
    auto lines = el("div").cls("log");
    // Walks from the newest line to the oldest. The test comes before the decrement, so three
    // lines give 2, 1, 0 and an empty log gives no pass, without the unsigned index wrapping. The
    // key is the line's place in the log, so appending a line leaves the keys of the earlier ones
    // unchanged.
    for (std::size_t i = log->lines.size(); i-- > 0;) {
      lines.child(el("div").key(std::to_string(i)).text(log->lines[i]));
    }
    panel.child(lines);
  }
  return panel;
}

}  // namespace velmorin::views::dialogs
