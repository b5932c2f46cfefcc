/*
 * Builds one library row and carries out its actions. Status, tags and removal go through
 * `change`, which writes on the document writer and returns a fresh list; titles and links go
 * through `open_item` and `open_in`, which call the host back, hand the item to another
 * application or open a file. Most outcomes end in the view's shared error signal, where a success
 * clears the message before it. Handlers capture copies of what they need, because they run after
 * the render that made them.
 */
#include "desktop-kit/ui/library_row.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop-kit/browser.hpp"
#include "desktop-kit/handoff.hpp"
#include "desktop-kit/launch.hpp"
#include "runtime/text.hpp"

namespace desktop_kit::ui::library {

namespace {

namespace lib = desktop_kit::library;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

using lib::kStatuses;

// A success sets the line to none, so an old failure does not stay on screen after a later action
// worked.
void show_outcome(ErrorLine& error, const runtime::Result<void>& outcome) {
  error.set(outcome ? std::nullopt : std::optional<std::string>(outcome.error().message()));
}

// The same, for an outcome that comes back later (from the document writer).
auto showing_outcome(ErrorLine error) {
  // The callback owns its handle to the signal, so the outcome can arrive after the row's
  // properties are gone.
  return [error](const runtime::Result<void>& outcome) mutable { show_outcome(error, outcome); };
}

// The first ten bytes of the date, unless they would cut a character.
std::string day_of(std::string_view date) {
  // A text such as "YYYY-MM-DDThh:mm" is cut before the "T". If byte 10 has the form 10xxxxxx, it
  // continues a UTF-8 character begun earlier, and the whole text is returned instead of a broken
  // one.
  if (date.size() <= 10 || (static_cast<unsigned char>(date[10]) & 0xC0) == 0x80) return std::string(date);
  return std::string(date.substr(0, 10));
}

// A path without a last component gives an empty text. The lossy conversion keeps a name that is
// not valid UTF-8 displayable, so the result is for show and must not be used to find the file.
std::string file_name_text(const std::filesystem::path& path) {
  auto name = lib::last_component(path);
  return name ? runtime::text::lossy_utf8(*name) : std::string();
}

Element status_select(const LibraryRowProps& p) {
  // The lock goes by kind alone, so a planned idea of a kind that is not media cannot have its
  // status changed here either.
  const bool post = !lib::is_media(p.item.kind) ;
  auto select = el("select")
                    .cls(fmt::format("kit-lib-select kit-status-select kit-status-{}", lib::key(p.item.status)))
                    .attr("title", post ? "Set by Mirrowgate: publish or schedule it there" : "Where it stands")
                    .disabled(post);
  for (lib::Status s : kStatuses) {
    select.child(el("option").attr("value", std::string(lib::key(s))).selected(s == p.item.status).text(std::string(lib::label(s))));
  }
  select.on("change", [id = p.item.id, items = p.items, error = p.error](Event& e) mutable {
    auto status = lib::status_from_key(e.value);
    // A value that is no status key is ignored, and the item keeps its status.
    if (!status) return;
    change(items, [id, status = *status] { return lib::set_status(id, status); }, showing_outcome(error));
  });
  return select;
}

// Listens to "change", not "input", so the library is written when the edit is committed and not
// at each keystroke.
Element tags_field(const LibraryRowProps& p) {
  return el("input")
      .cls("kit-lib-tags")
      .attr("type", "text")
      .attr("placeholder", "Tags")
      .value(fmt::format("{}", fmt::join(p.item.tags, ", ")))
      .on("change", [id = p.item.id, items = p.items, error = p.error](Event& e) mutable {
        // The library trims the pieces and drops the empty ones.
        std::vector<std::string> pieces;
        std::string_view rest = e.value;
        for (;;) {
          // Without a comma left, `substr(0, npos)` takes the whole rest, and the loop ends after
          // storing it. "a, b," gives "a", " b" and "", and an emptied field gives one empty
          // piece. The pieces are copied into strings because `rest` views the event's text, which
          // the later write cannot rely on.
          auto comma = rest.find(',');
          pieces.emplace_back(rest.substr(0, comma));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        change(items, [id, pieces = std::move(pieces)] { return lib::set_tags(id, pieces); }, showing_outcome(error));
      });
}

Element chip(std::string label, std::string tooltip, std::function<void()> click) {
  return el("button").cls("kit-chip").attr("title", std::move(tooltip)).on("click", [click = std::move(click)](Event&) {
    click();
  }).text(std::move(label));
}

// The buttons depend on what the item has: "Play" and "Show" need a file, "Online" needs an
// address. A planned idea with neither gets "Remove" alone.
Element actions(const LibraryRowProps& p) {
  auto box = el("div").cls("kit-lib-actions");
  const lib::File* file = main_file(p.item);
  auto error = p.error;
  if (file) {
    box.child(chip("Play", "Open the file", [path = file->path, error]() mutable {
      show_outcome(error, desktop_kit::launch::open_file(path));
    }));
  }
  if (p.item.url) {
    box.child(chip("Online", *p.item.url, [url = *p.item.url] { (void)desktop_kit::browser::open(url); }));
  }
  if (file) {
    box.child(chip("Show", "Show it in its folder", [path = file->path, error]() mutable {
      show_outcome(error, desktop_kit::launch::reveal(path));
    }));
  }
  // Items that another application made can be removed here just while they are planned; those
  // added by hand can be removed at any status.
  if (p.item.app == "library" || p.item.status == lib::Status::Planned) {
    box.child(chip("Remove", "Take it out of the library; the file stays where it is",
                   [id = p.item.id, items = p.items, error]() mutable {
                     change(items, [id] { return lib::remove(id); }, showing_outcome(error));
                   }));
  }
  return box;
}

// What the view's last look found missing is marked; a render never looks at
// the files itself, since it runs again at every keystroke of the search box.
Element meta(const lib::Item& item, const std::vector<std::filesystem::path>& missing) {
  // Takes the missing paths as data and compares them with the item's own, so a file is marked
  // when its path is in the list.
  auto line = el("div").cls("kit-lib-meta");
  line.child(el("span").text(app_label(item.app)));
  line.child(el("span").text(day_of(item.date)));
  for (std::size_t i = 0; i < item.files.size() && i < 4; ++i) {
    const lib::File& f = item.files[i];
    const bool gone = std::find(missing.begin(), missing.end(), f.path) != missing.end();
    line.child(el("span")
                   .cls(gone ? "kit-lib-file kit-missing" : "kit-lib-file")
                   .attr("title", f.path.string())
                   .text(fmt::format("{}: {}", lib::label(f.role), file_name_text(f.path))));
  }
  // With seven files, four are named and this reads "+3 files". The count below covers the whole
  // missing list, so a missing sixth file is counted there although its name is not shown.
  if (item.files.size() > 4) line.child(el("span").text(fmt::format("+{} files", item.files.size() - 4)));
  if (!missing.empty()) {
    line.child(el("span").cls("kit-missing").text(fmt::format("{} moved or deleted", missing.size())));
  }
  return line;
}

}  // namespace

// Networks are matched by exact lower-case identifier; any other spelling or an unknown network is
// returned as the item has it.
std::string kind_label(const lib::Item& item) {
  if (item.kind != lib::Kind::Social || !item.network) return std::string(lib::label(item.kind));
  static constexpr std::pair<std::string_view, std::string_view> kNetworks[] = {
      {"x", "X"}, {"tiktok", "TikTok"}, {"linkedin", "LinkedIn"}, {"instagram", "Instagram"}};
  for (auto [id, name] : kNetworks) {
    if (*item.network == id) return std::string(name);
  }
  return *item.network;
}

std::string app_label(std::string_view app) {
  if (app == "library") return "Added by hand";
  return std::string(desktop_kit::launch::display_name(app));
}

// The role is the outer loop, so it outweighs the position: image, audio, video in that order
// gives the video, and of two videos the first wins. The pointer leads into `item.files` and is
// valid while the item lives unchanged, which is why the click handlers copy the path.
const lib::File* main_file(const lib::Item& item) {
  static constexpr lib::Role kPriority[] = {lib::Role::Video, lib::Role::Audio, lib::Role::Clip,     lib::Role::Source,
                                            lib::Role::Text,  lib::Role::Image, lib::Role::Thumbnail};
  for (lib::Role role : kPriority) {
    for (const lib::File& f : item.files) {
      if (f.role == role) return &f;
    }
  }
  return item.files.empty() ? nullptr : &item.files.front();
}

// Each path either calls `then` itself or passes it on to the writer, so a caller must be ready
// for it to run before this returns. The views are copied into strings for the writer, since they
// may be gone by the time it runs.
void open_in(std::string_view app, std::string_view owner, std::string_view open,
             const webui::dom::Callback<std::string>& on_open, Opened then) {
  // `on_open` returns nothing to judge by, so opening in the host itself is reported as a success.
  if (owner == app) {
    on_open(std::string(open));
    return then({});
  }
  // A path or any other name here would become a file written outside the
  // hand-off folder and a program started from anywhere.
  if (!desktop_kit::launch::is_family(owner)) return then(runtime::fail(desktop_kit::launch::not_installed(owner)));
  // The owner is started once its request is on disk, and both wait for the
  // disk: on the writer, behind what the UI thread wrote before.
  runtime::writer::after_writing(
      runtime::writer::documents(),
      [owner = std::string(owner), from = std::string(app), open = std::string(open)]() -> runtime::Result<void> {
        // `sent` holds the path of the written request, needed below to take it back. If the
        // request could not be written, the owner is not started, as it would find nothing to
        // open.
        auto sent = desktop_kit::handoff::send(owner, "open", from, nlohmann::json{{"open", open}});
        if (!sent) return runtime::fail(std::move(sent.error()));
        auto opened = desktop_kit::launch::open_app(owner);
        if (!opened) {
          // Nobody is started to take it: left there, it would open this item
          // at some later start of that application, long after the user gave up.
          std::error_code ignored;
          // The `error_code` form does not throw, and its result is dropped so that the user gets
          // the reason the start failed and not one about the clean-up.
          std::filesystem::remove(*sent, ignored);
        }
        return opened;
      },
      std::move(then));
}

// The order of the cases counts. A planned idea without files ends as a quiet success even if it
// has an `open` text; one with files goes on like any other item. An item added by hand has no
// application to return to, so it falls through to its main file, as does an item without an
// `open` text.
void open_item(std::string_view app, const lib::Item& item, const webui::dom::Callback<std::string>& on_open,
               Opened then) {
  if (item.status == lib::Status::Planned && item.files.empty()) return then({});
  if (item.app != "library" && !item.open.empty()) return open_in(app, item.app, item.open, on_open, std::move(then));
  const lib::File* file = main_file(item);
  if (!file) return then(runtime::fail("It has no file to open."));
  then(desktop_kit::launch::open_file(file->path));
}

// Puts the title, details, notes and links on one side and the controls on the other. `app` is a
// view that the click handlers keep, so the host's identifier must outlive the page.
Element LibraryRow(const LibraryRowProps& p) {
  const lib::Item& item = p.item;
  auto title = el("div").cls("kit-lib-title").add(
      el("span").cls("kit-lib-kind").text(kind_label(item)),
      el("button")
          .cls("kit-lib-name")
          .attr("title", fmt::format("Open in {}", app_label(item.app)))
          .on("click", [app = p.app, item, on_open = p.on_open, error = p.error](Event&) mutable {
            // The handler has its own copy of the item, so a click acts on the item as this row
            // showed it, even if the list has been replaced since.
            open_item(app, item, on_open, showing_outcome(error));
          })
          .text(item.title));
  auto main = el("div").cls("kit-lib-main").add(title, meta(item, p.gone));
  if (!item.notes.empty()) main.child(el("p").cls("kit-lib-notes").text(item.notes));
  if (!item.links.empty()) {
    auto links = el("div").cls("kit-lib-links");
    for (const lib::Link& link : item.links) {
      links.child(el("button")
                      .cls("kit-link")
                      .attr("title", fmt::format("Open in {}", desktop_kit::launch::display_name(link.app)))
                      .on("click", [app = p.app, link, on_open = p.on_open, error = p.error](Event&) mutable {
                        // A link names its own application, which need not be the item's, so it
                        // goes straight to `open_in`: a link to the host ends in `on_open`, one to
                        // an identifier outside the family shows the not-installed message.
                        open_in(app, link.app, link.target, on_open, showing_outcome(error));
                      })
                      .text(fmt::format("→ {}", link.label)));
    }
    main.child(links);
  }
  auto side = el("div").cls("kit-lib-side").add(status_select(p), tags_field(p), actions(p));
  return el("div").cls("kit-lib-row").add(main, side);
}

}  // namespace desktop_kit::ui::library
