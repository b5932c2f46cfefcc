/*
 * Renders the library page and keeps its data fresh. A watcher on the document writer reloads the
 * shared item list when the folder's stamp moves, and a second loop checks on the blocking pool
 * whether the listed files still exist. Both publish through signals, so a result reaches the page
 * as a new render, which filters the list again and builds one keyed row per item that passes.
 * Edits go the other way: handlers pass a write to `change`, which brings back the new list and an
 * outcome for the error line. Handlers and loops hold copies of signals that stand for the same
 * cells as the view's own.
 */
#include "desktop-kit/ui/library.hpp"

#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "desktop-kit/ui/library_style.hpp"
#include "runtime/text.hpp"
#include "runtime/writer.hpp"
#include "webui/render.hpp"

namespace desktop_kit::ui::library {

namespace {

namespace lib = desktop_kit::library;
using webui::Signal;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

using lib::kKinds;
using lib::kStatuses;

// The idea form's contents while it is open. Equality matters here: `plan_form` compares the draft
// it sent with the current one to tell whether the user has typed since.
struct PlanDraft {
  std::string title;
  std::string date;
  lib::Kind kind = lib::Kind::Video;
  std::string notes;
  friend bool operator==(const PlanDraft&, const PlanDraft&) = default;
};

// One view's own state, kept between renders. `LibraryView` copies the whole struct into its drop
// handler, which works because a copied signal still sets the value the page reads.
struct ViewState {
  Signal<std::string> search{std::string()};
  Signal<Shown> shown{Shown::media()};
  Signal<std::optional<lib::Status>> status_filter{std::nullopt};
  ErrorLine error{std::nullopt};
  Signal<bool> drop_over{false};
  Signal<std::optional<PlanDraft>> plan_draft{std::nullopt};
};

// Each look runs on the document writer, behind the views' own changes of the
// library: the UI thread never reads the folder, and a look never hands the
// list an older state than a change's reload before it did.
runtime::async::Task<void> watch(Items items, uint64_t last, std::function<std::vector<lib::Item>()> load) {
  // A list together with the stamp it belongs to, so that the loop moves `last` and `items`
  // forward as a pair.
  struct Seen {
    uint64_t stamp;
    std::vector<lib::Item> items;
  };
  for (;;) {
    co_await runtime::async::sleep(kWatchEvery);
    auto looking = runtime::writer::behind(runtime::writer::documents(), [last, load]() -> std::optional<Seen> {
      // The stamp is read before the load and is the one returned. If a write lands while `load`
      // runs, `last` stays behind the folder's stamp and the next look loads again; a stamp read
      // after the load could hide that write.
      const uint64_t now = lib::stamp();
      if (now == last) return std::nullopt;
      return Seen{now, load()};
    });
    // Waiting here before the next sleep keeps looks from overlapping. An empty result means the
    // stamp had not moved, so the signal stays untouched and nothing renders.
    std::optional<Seen> seen = co_await std::move(looking);
    if (!seen) continue;
    last = seen->stamp;
    items.set(std::move(seen->items));
  }
}

// The files of the listed items that the last look found missing, by item id.
using Gone = std::map<std::string, std::vector<std::filesystem::path>>;

// The view's own look at the files it lists: the library folder's stamp does
// not change when a file an item names is moved away, and an item that reads
// the same gives its row the same properties.
struct Presence {
  // The listed items as of the latest render, with their id and files only.
  std::shared_ptr<std::vector<lib::Item>> listed = std::make_shared<std::vector<lib::Item>>();
  // Empty until the first look is done, so no row is marked as missing files before then.
  Signal<Gone> gone{Gone{}};
};

// At the watcher's pace, on the blocking pool, so that a large list or a slow
// disk never holds the UI thread; one look at a time. The first comes right
// after the first render, which lists the items to look at.
runtime::async::Task<void> watch_presence(Presence presence) {
  for (;;) {
    // The capture copies the list before the work leaves for the pool. Renders clear and refill
    // the shared vector in place, so the pool thread must not read it directly.
    auto looking = runtime::async::spawn_blocking([listed = *presence.listed] {
      Gone gone;
      for (const lib::Item& item : listed) {
        // An item gets an entry just when something is missing, so an id absent from the map means
        // that nothing was found missing.
        if (auto missing = item.missing(); !missing.empty()) gone.emplace(item.id, std::move(missing));
      }
      return gone;
    });
    // A look that finds the same as the last one leaves the signal alone. A plain `set` would
    // announce a change at each round, even with no file moved.
    presence.gone.set_if_changed(co_await std::move(looking));
    co_await runtime::async::sleep(kWatchEvery);
  }
}

// The option values are `Shown::key()` texts, and the change handler turns the chosen one back
// with `Shown::from_key`, so the two must stay inverses of each other.
Element kind_select(ViewState& s) {
  const Shown shown = s.shown.get();
  const std::pair<Shown, std::string_view> options[] = {
      {Shown::media(), "Recordings, pictures, ideas"},  {Shown::all(), "Everything, posts too"},
      {Shown::kind(lib::Kind::Video), "Video"},         {Shown::kind(lib::Kind::Audio), "Audio"},
      {Shown::kind(lib::Kind::Image), "Image"},         {Shown::kind(lib::Kind::Blog), "Blog post"},
      {Shown::kind(lib::Kind::Social), "Social post"},
  };
  auto select = el("select").cls("kit-lib-select").on("change", [shown = s.shown](Event& e) mutable {
    shown.set(Shown::from_key(e.value));
  });
  for (const auto& [value, label] : options) {
    select.child(el("option").attr("value", value.key()).selected(value == shown).text(std::string(label)));
  }
  return select;
}

// One status at most is in force: "All" is lit while the filter is empty, otherwise the chip of
// the chosen status is.
Element chips(ViewState& s) {
  const auto filter = s.status_filter.get();
  auto box = el("div").cls("kit-lib-chips");
  box.child(el("button")
                .cls(filter ? "kit-chip" : "kit-chip kit-on")
                .on("click", [f = s.status_filter](Event&) mutable { f.set(std::nullopt); })
                .text("All"));
  for (lib::Status status : kStatuses) {
    box.child(el("button")
                  .cls(filter == status ? "kit-chip kit-on" : "kit-chip")
                  .on("click",
                      [f = s.status_filter, status](Event&) mutable {
                        // Pressing the lit chip clears the filter and pressing another replaces
                        // it. The value is peeked at the press, so the toggle goes by the current
                        // filter and not by the one this chip was rendered with.
                        f.set(f.peek() == status ? std::nullopt : std::optional<lib::Status>(status));
                      })
                  .add(el("span").cls(fmt::format("kit-dot kit-status-{}", lib::key(status))),
                       webui::dom::text(std::string(lib::label(status)))));
  }
  return box;
}

// The fields hold no state of their own: `edit` wraps a small setter into an event handler that
// changes the draft signal, and the next render fills the inputs from the draft.
Element plan_form(ViewState& s, const PlanDraft& draft, Items items) {
  auto edit = [draft_cell = s.plan_draft](auto change) mutable {
    return [draft_cell, change](Event& e) mutable {
      // The draft may have been closed or sent before a late event arrives; without the check,
      // `*d` would read an empty optional.
      draft_cell.update([&](std::optional<PlanDraft>& d) {
        if (d) change(*d, e.value);
      });
    };
  };
  auto kinds = el("select").cls("kit-lib-select").on("change", edit([](PlanDraft& d, const std::string& v) {
    // Video stands when the text matches no kind's name, so the draft holds a valid kind whatever
    // the event carries.
    d.kind = lib::Kind::Video;
    for (lib::Kind k : kKinds) {
      if (lib::name(k) == v) {
        d.kind = k;
        break;
      }
    }
  }));
  // Images are left out: an idea can be planned as video, audio, blog post or social post. A new
  // draft starts as Video, which is in this list, so one option is selected.
  for (lib::Kind k : {lib::Kind::Video, lib::Kind::Audio, lib::Kind::Blog, lib::Kind::Social}) {
    kinds.child(el("option").attr("value", std::string(lib::name(k))).selected(k == draft.kind).text(std::string(lib::label(k))));
  }
  // Trimming serves the test alone: a title of three spaces keeps the button disabled, while a
  // title with spaces around it is sent as typed.
  const bool ready = !runtime::text::trim(draft.title).empty() && !draft.date.empty();
  return el("div").cls("kit-lib-plan").add(
      el("input")
          .cls("kit-lib-search")
          .attr("type", "text")
          .attr("placeholder", "What you'll make")
          .value(draft.title)
          .on("input", edit([](PlanDraft& d, const std::string& v) { d.title = v; })),
      el("input")
          .cls("kit-lib-select")
          .attr("type", "date")
          .value(draft.date)
          .on("input", edit([](PlanDraft& d, const std::string& v) { d.date = v; })),
      kinds,
      el("textarea")
          .cls("kit-lib-notes-input")
          .attr("placeholder", "Outline, script, what to show")
          .value(draft.notes)
          .on("input", edit([](PlanDraft& d, const std::string& v) { d.notes = v; })),
      el("button")
          .cls("kit-chip kit-on")
          .disabled(!ready)
          .on("click",
              [draft_cell = s.plan_draft, error = s.error, items](Event&) mutable {
                auto d = draft_cell.peek();
                if (!d) return;
                // The draft is copied twice: one copy goes to the writer, the other, `sent`, stays
                // with the callback to be compared with whatever the form holds once the write is
                // done.
                change(items, [d = *d] { return lib::plan(d.kind, d.title, d.date, d.notes, {}); },
                       [draft_cell, error, sent = *d](runtime::Result<lib::Item> planned) mutable {
                         // On failure the draft is kept, so the user can press again without
                         // retyping. On success the form closes if it still equals `sent`; if the
                         // title went from "Intro" to "Intro 2" meanwhile, it stays open with the
                         // new text.
                         if (!planned) {
                           error.set(fmt::format("Couldn't plan it: {}", planned.error()));
                           return;
                         }
                         // What was typed since the press is the next idea's.
                         if (draft_cell.peek() == sent) draft_cell.set(std::nullopt);
                         error.set(std::nullopt);
                       });
              })
          .text("Put it on the calendar"));
}

// Ends the drop highlight at once, since no "dragleave" is sure to follow a drop, then adds the
// files on the writer.
void drop(ViewState& s, Items& items, const std::vector<std::filesystem::path>& paths) {
  s.drop_over.set(false);
  change(items, [paths] { return lib::add_files(paths); },
         [error = s.error, dropped_some = !paths.empty()](const runtime::Result<std::vector<lib::Item>>& added) mutable {
           if (!added) {
             error.set(fmt::format("Couldn't add them: {}", added.error()));
           } else if (added->empty() && dropped_some) {
             // An empty result is worth a message just when files were dropped. Dragged text or a
             // link can arrive with no paths; that drop adds nothing and clears the line.
             error.set("Nothing added: drop videos, audio or pictures that aren't in the library yet.");
           } else {
             error.set(std::nullopt);
           }
         });
}

}  // namespace

// The two checks leave a `Kind` as the one remaining alternative, so `std::get` cannot throw.
// Another alternative in the variant needs its own case before it.
std::string Shown::key() const {
  if (std::holds_alternative<Media>(value)) return "media";
  if (std::holds_alternative<All>(value)) return "all";
  return std::string(lib::name(std::get<lib::Kind>(value)));
}

// Compares against `key()` and the kinds' names rather than a table of its own, so both directions
// stay in step. The match is by exact case: "Video" gives that kind, "video" falls through to
// `media()`.
Shown Shown::from_key(std::string_view key) {
  for (Shown s : {media(), all()}) {
    if (s.key() == key) return s;
  }
  for (lib::Kind k : kKinds) {
    if (lib::name(k) == key) return kind(k);
  }
  return media();
}

// A planned idea of a kind that is not media passes `Media` through its status alone, and drops
// out of that choice once its status changes. A single kind looks at the kind and ignores the
// status.
bool Shown::passes(const lib::Item& item) const {
  if (std::holds_alternative<Media>(value)) return lib::is_media(item.kind) || item.status == lib::Status::Planned;
  if (std::holds_alternative<All>(value)) return true;
  return item.kind == std::get<lib::Kind>(value);
}

namespace detail {

// The first load runs within the call, so the returned list is already filled for the first
// render. `load` is moved into the watcher afterwards, and the watcher's copy of `items` feeds the
// signal that is returned.
Items watch_library(runtime::async::Scope& scope, std::function<std::vector<lib::Item>()> load) {
  const uint64_t last = lib::stamp();
  Items items(load());
  scope.spawn(watch(items, last, std::move(load)));
  return items;
}

}  // namespace detail

// The hook keeps the signal between renders, so the loader runs and the watcher starts once per
// calling component, not at each render.
Items use_library() {
  auto& scope = webui::render::use_scope();
  return webui::render::use_hook<Items>([&] { return detail::watch_library(scope, [] { return lib::load_all(); }); });
}

// The hooks come first and unconditionally, then the signals are read, the list is filtered and
// the page is built from top to bottom.
Element LibraryView(const LibraryViewProps& props) {
  using namespace webui::render;
  ViewState& s = use_hook<ViewState>([] { return ViewState{}; });
  auto& scope = use_scope();
  // The task gets a copy of `Presence` that shares the `listed` vector and the `gone` signal with
  // the one kept here; renders fill the first and the task sets the second.
  Presence& presence = use_hook<Presence>([&] {
    Presence made;
    scope.spawn(watch_presence(made));
    return made;
  });
  Items items = props.items;

  const auto all = items.get();
  const auto shown = s.shown.get();
  const auto filter = s.status_filter.get();
  const auto search = s.search.get();
  // Points into `all`, a local copy that outlives the uses below, so the filter copies no items.
  std::vector<const lib::Item*> listed;
  // An item must pass all three tests. With `media()`, the Planned filter and a search for
  // "intro", an audio recording that matches "intro" but has another status is skipped at the
  // second.
  for (const lib::Item& item : all) {
    if (!shown.passes(item)) continue;
    if (filter && item.status != *filter) continue;
    if (!item.matches(search)) continue;
    listed.push_back(&item);
  }

  const auto draft = s.plan_draft.get();
  auto bar = el("div").cls("kit-lib-bar").add(
      el("input")
          .cls("kit-lib-search")
          .attr("type", "search")
          .attr("placeholder", "Search titles, tags, files…")
          .value(search)
          .on("input", [search = s.search](Event& e) mutable { search.set(e.value); }),
      kind_select(s), chips(s),
      el("span").cls("kit-lib-count").text(fmt::format("{} of {}", listed.size(), all.size())),
      el("button")
          .cls("kit-chip")
          .attr("title", "Put a video, audio or post you mean to make on the calendar")
          .on("click",
              [draft_cell = s.plan_draft](Event&) mutable {
                // The same button opens and closes the form. Closing discards what was typed;
                // opening starts with an empty title, so the send button stays disabled until one
                // is entered.
                if (draft_cell.peek()) {
                  draft_cell.set(std::nullopt);
                } else {
                  draft_cell.set(PlanDraft{.title = {}, .date = lib::today(), .kind = lib::Kind::Video, .notes = {}});
                }
              })
          .text("Plan…"));

  // Preventing the default on "dragover" is what makes the page accept a drop, and on "drop" it
  // stops the file from being opened instead. "dragover" repeats while the pointer is held, hence
  // `set_if_changed`.
  auto page = el("div")
                  .cls(s.drop_over.get() ? "kit-library kit-drop-over" : "kit-library")
                  .on("dragover", [over = s.drop_over](Event&) mutable { over.set_if_changed(true); },
                      webui::dom::Default::Prevent)
                  .on("dragleave", [over = s.drop_over](Event&) mutable { over.set_if_changed(false); })
                  .on("drop", [state = s, items](Event& e) mutable { drop(state, items, e.files); }, webui::dom::Default::Prevent);
  page.child(bar);
  if (draft) page.child(plan_form(s, *draft, items));
  if (auto message = s.error.get()) page.child(el("p").cls("kit-lib-error").text(*message));
  // Two different empty cases: a library without items explains how to fill it, while a library
  // whose items are all filtered out says that nothing matches.
  if (all.empty()) {
    page.child(el("div").cls("kit-lib-empty").add(
        el("p").text("Nothing here yet."),
        el("p").text("Takes from Fernwicket, recordings from Velmorin and posts from Mirrowgate show up here on their "
                     "own. Drop videos, audio or pictures here to add them.")));
  } else if (listed.empty()) {
    page.child(el("p").cls("kit-lib-empty").text("Nothing matches."));
  }
  const Gone gone = presence.gone.get();
  // The vector is refilled in place and the pointer kept, because the presence task holds the same
  // pointer; a new vector would leave it looking at the old list. Items hidden by the filters are
  // not looked at until they show again.
  presence.listed->clear();
  std::vector<Element> rows;
  rows.reserve(listed.size());
  for (const lib::Item* item : listed) {
    lib::Item looked;
    looked.id = item->id;
    looked.files = item->files;
    presence.listed->push_back(std::move(looked));
    const auto found = gone.find(item->id);
    // The id as key lets a row stay with its item when filtering shifts its position. An item
    // without an entry gets an empty list, so its properties compare equal from one render to the
    // next.
    rows.push_back(webui::dom::component(LibraryRow, LibraryRowProps{*item, props.app, items, props.on_open, s.error,
                                                                      found == gone.end() ? std::vector<std::filesystem::path>()
                                                                                          : found->second})
                       .keyed(item->id));
  }
  page.child(el("div").cls("kit-lib-list").children(std::move(rows)));
  page.child(el("p").cls("kit-lib-hint").text("Drop videos, audio or pictures anywhere here to add them. Files stay where they are."));
  return webui::dom::fragment({style(), page});
}

}  // namespace desktop_kit::ui::library
