// One row of the library view: an item of the shared media library with every
// action on it (open it where it belongs, play, go online, show it in its
// folder, take it out, set its status and tags), and the item helpers the
// pipeline calendar and the file picker share: the kind and application
// labels and the opening of an item in the application that made it.
//
// Threads: UI thread only. Rows render and handle events there; what they
// write (an item's change, a hand-off) runs on the process's document writer,
// and its outcome comes back to the UI thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop-kit/library.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "runtime/writer.hpp"
#include "webui/dom.hpp"
#include "webui/reactive.hpp"

namespace desktop_kit::ui::library {

using Items = webui::Signal<std::vector<desktop_kit::library::Item>>;
// The one message line of a view; none while there is nothing to say.
using ErrorLine = webui::Signal<std::optional<std::string>>;

// "Video", "Audio", "Image", "Blog post"; a social post by its network ("X",
// "TikTok", "LinkedIn", "Instagram", any other network as it is written), or
// "Social post" without one.
std::string kind_label(const desktop_kit::library::Item& item);

// The display name of an application identifier; "library", which marks
// items added by hand or planned in the library view, reads "Added by hand".
std::string app_label(std::string_view app);

// The file that stands for the item: the first video, else audio, clip,
// source, text, image, thumbnail, else the first file; none without files.
const desktop_kit::library::File* main_file(const desktop_kit::library::Item& item);

// What became of an opening, for the view's message line.
using Opened = std::move_only_function<void(runtime::Result<void>)>;

// Opens `open` in the application `owner`: here through `on_open` when the
// owner is `app` itself, otherwise by an "open" hand-off to the owner and a
// start of its program. The owner's identifier comes from the shared folder,
// which any program can write: only the family's own identifiers are handed
// to or started, anything else fails with the not-installed message and
// nothing is written or run. `then` gets the outcome: in the call when
// nothing is written, else once the document writer has written the hand-off
// and started the owner.
void open_in(std::string_view app, std::string_view owner, std::string_view open,
             const webui::dom::Callback<std::string>& on_open, Opened then);

// Opens an item from its title or its calendar card: a planned idea without
// files does nothing; an item of another owner with an open text goes through
// `open_in`; otherwise its main file goes to the desktop's opener. `then`
// gets the outcome as from `open_in`.
void open_item(std::string_view app, const desktop_kit::library::Item& item,
               const webui::dom::Callback<std::string>& on_open, Opened then);

// Changes the library on the process's document writer, behind every document
// the UI thread gave it before, and reads the library folder there right
// after, so that the list read shows the change; then, on the UI thread,
// `items` gets the list and `then` what `write` returned. Of two changes given
// in turn, the second lands last and shows last.
template <class Write, class Then>
void change(Items items, Write write, Then then) {
  using Outcome = std::invoke_result_t<Write&>;
  runtime::writer::after_writing(
      runtime::writer::documents(),
      [write = std::move(write)]() mutable {
        Outcome outcome = write();
        return std::pair<Outcome, std::vector<desktop_kit::library::Item>>(std::move(outcome),
                                                                          desktop_kit::library::load_all());
      },
      [items, then = std::move(then)](std::pair<Outcome, std::vector<desktop_kit::library::Item>> done) mutable {
        items.set(std::move(done.second));
        then(std::move(done.first));
      });
}

struct LibraryRowProps {
  desktop_kit::library::Item item;
  std::string_view app;
  Items items;
  webui::dom::Callback<std::string> on_open;
  ErrorLine error;
  // The item's files that the view's last look found missing, which the row
  // marks: when that changes the row renders again.
  std::vector<std::filesystem::path> gone = {};

  friend bool operator==(const LibraryRowProps&, const LibraryRowProps&) = default;
};

webui::dom::Element LibraryRow(const LibraryRowProps& props);

}  // namespace desktop_kit::ui::library
