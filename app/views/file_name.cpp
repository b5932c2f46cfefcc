/*
 * Draws the editor page's title in one of two modes, picked by the app's `renaming` flag, and the
 * row of format chips. In display mode the pencil button calls `start_rename`; in rename mode each
 * input event goes into the `name_edit` signal, and Enter, Escape and blur all end in one `commit`
 * closure that leaves the mode. `Info` wraps each string of `facts` in a chip, and `facts` takes
 * its bit rate and channel wording from the two helpers at the top.
 */
#include "app/views/file_name.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/views/dialogs.hpp"
#include "app/views/editor.hpp"
#include "app/views/keys.hpp"
#include "core/time.hpp"
#include "runtime/text.hpp"
#include "webui/render.hpp"

namespace velmorin::views::sidebar {

namespace {

using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;
namespace scan = velmorin_audio::scan;

// The branch is chosen at compile time for each alternative of the variant. An alternative without
// a branch would still compile and give an empty text, so a new one needs its own line here.
std::string bitrate_text(const scan::Bitrate& bitrate) {
  return std::visit(
      [](const auto& b) -> std::string {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, scan::Bitrate::Cbr>) return fmt::format("CBR {} kbps", b.kbps);
        if constexpr (std::is_same_v<B, scan::Bitrate::Vbr>)
          return fmt::format("VBR {}–{} kbps (avg {})", b.min, b.max, b.avg);
        if constexpr (std::is_same_v<B, scan::Bitrate::Pcm>) return fmt::format("{} kbps", b.kbps);
        if constexpr (std::is_same_v<B, scan::Bitrate::Unknown>) return "bitrate unknown";
        if constexpr (std::is_same_v<B, scan::Bitrate::Average>) return fmt::format("~{} kbps", b.kbps);
        return "";
      },
      bitrate.value);
}

// Counts without a name of their own show as a number: 6 gives "6 ch", and 0 gives "0 ch".
std::string channels_text(std::uint16_t channels) {
  if (channels == 1) return "mono";
  if (channels == 2) return "stereo";
  return fmt::format("{} ch", channels);
}

}  // namespace

Element FileName(const FileNameProps& props) {
  auto& app = webui::render::use_context<state::App>();
  auto& scope = webui::render::use_scope();
  auto page = webui::render::use_page();
  // A path's bytes need not be valid UTF-8, so both parts are converted before they reach the
  // page. For "live.mp3" the stem is "live" and the extension ".mp3", dot included.
  const std::string stem = props.path.has_stem() ? runtime::text::lossy_utf8(props.path.stem()) : "";
  const std::string extension = runtime::text::lossy_utf8(props.path.extension());
  // Only the creation sets them from the path: a rename makes a new header.
  auto name_edit = webui::render::use_signal<std::string>([&] { return stem; });
  auto name_reset = webui::render::use_signal<std::string>([&] { return stem; });

  auto line = el("div").cls("file-name");
  // `get` subscribes the header to the flag, so it renders again when rename mode starts or ends;
  // the handlers below use `peek`, which only looks.
  if (!app.renaming.get()) {
    return line.add(el("h1").cls("title").add(webui::dom::text(stem), el("span").cls("dim").text(extension)),
                    el("button")
                        .cls("rename")
                        .attr("title", fmt::format("Rename the file and its export folder ({})", keys::label("KeyR")))
                        .on("click", [app](Event&) mutable { app.start_rename(); })
                        .text("✎"),
                    el("span").cls("spacer"), webui::dom::component(ApplyCuts));
  }

  // Enter and leaving the field rename, Escape cancels; whichever comes
  // second (the blur after an Enter) finds rename mode over.
  auto commit = [app, name_edit, name_reset](bool rename) mutable {
    if (!app.renaming.peek()) return;
    // The flag drops before anything else happens, so a blur caused by `focus_root` below returns
    // at the check above instead of renaming a second time.
    app.end_rename();
    // Copied out first, because the next line overwrites the field's text. The reset runs for a
    // rename and a cancel alike.
    std::string typed = name_edit.peek();
    name_edit.set(name_reset.peek());
    // A name of nothing but white space renames nothing, yet still leaves rename mode. Trimming
    // serves only this test: the text is passed on as typed.
    if (rename && !runtime::text::trim(typed).empty()) app.rename_recording(typed);
    app.focus_root();
  };
  // Only the stem is editable; the extension stands beside the field as plain text. The first
  // callback given to `dialog_keys` cancels and the second renames. Leaving the field in any other
  // way counts as a rename.
  return line.add(el("input")
                      .cls("title-input name-input")
                      .value(name_edit.get())
                      .on("mounted", focus_field(scope, page))
                      .on("input", [name_edit](Event& e) mutable { name_edit.set(e.value); })
                      .on("keydown", dialogs::dialog_keys([commit]() mutable { commit(false); },
                                                          [commit]() mutable { commit(true); }))
                      .on("blur", [commit](Event&) mutable { commit(true); }),
                  el("span").cls("dim").text(extension),
                  el("span").cls("dim hint").text("Enter renames the file and its export folder · Esc cancels"));
}

std::vector<std::string> facts(const scan::SourceInfo& info) {
  // Both counts become doubles before the division, which keeps fractions of a second: 66150
  // frames at 44100 Hz are 1.5 s.
  const std::string duration =
      velmorin_core::time::fmt_short(double(info.frames) / double(info.sample_rate));
  // A megabyte here is 1048576 bytes, so 5242880 bytes show as "5.0 MB".
  const std::string size = fmt::format("{:.1f} MB", double(info.bytes) * (1.0 / 1048576.0));
  if (info.no_sound) return {info.codec, duration, size};
  return {info.codec,
          bitrate_text(info.bitrate),
          fmt::format("{:.1f} kHz", double(info.sample_rate) / 1000.0),
          channels_text(info.channels),
          duration,
          size};
}

Element Info(const InfoProps& props) {
  auto row = el("div").cls("info");
  // Without an analysis the row is still returned, only without chips.
  if (!props.scan) return row;
  // The loop keeps the returned vector alive until it ends and nothing else refers to it, so its
  // strings can be moved out.
  for (auto& fact : facts(props.scan->info)) row.child(el("span").cls("chip").text(std::move(fact)));
  return row;
}

}  // namespace velmorin::views::sidebar
