#include "desktop-kit/ui/picker.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "desktop-kit/launch.hpp"
#include "desktop-kit/library.hpp"
#include "desktop-kit/ui/escape.hpp"
#include "desktop-kit/ui/library.hpp"
#include "desktop-kit/ui/library_row.hpp"
#include "desktop-kit/ui/library_style.hpp"
#include "desktop-kit/ui/modal.hpp"
#include "runtime/text.hpp"
#include "webui/render.hpp"

namespace desktop_kit::ui::picker {

namespace {

namespace fs = std::filesystem;
namespace lib = desktop_kit::library;
using lib::pick::Candidate;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

std::pair<const char*, const char*> kind_tile(lib::Kind kind) {
  switch (kind) {
    case lib::Kind::Video: return {"video", "▶"};
    case lib::Kind::Audio: return {"audio", "♪"};
    case lib::Kind::Image: return {"image", "▣"};
    case lib::Kind::Blog:
    case lib::Kind::Social: return {"text", "¶"};
  }
  return {"text", "¶"};
}

struct State {
  webui::Signal<std::string> search{std::string()};
  webui::Signal<std::set<fs::path>> chosen;
  webui::Signal<std::optional<fs::path>> pointed;
  webui::Signal<bool> drag_over{false};
  // Drag entries into the window and its elements not yet left: the page
  // enters a child before it leaves its parent, so a drag leaves the window
  // only when every entry is matched.
  std::shared_ptr<int> entered = std::make_shared<int>(0);
  webui::Signal<std::optional<std::string>> error;
  // When the window's own key handler last took an Escape press.
  std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> escape_taken =
      std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
};

// Chosen on the disk or dropped: picked at once, and kept in the library when
// it can be, on the document writer; the list shows them once that is done,
// without waiting for the watcher's next look.
void take(const std::vector<fs::path>& paths, State state, library::Items items,
          const webui::dom::Callback<std::vector<fs::path>>& on_pick) {
  if (paths.empty()) return;
  library::change(items, [paths] { return lib::add_files(paths); },
                  [error = state.error](runtime::Result<std::vector<lib::Item>> added) mutable {
                    if (!added) error.set(fmt::format("Chosen, but not kept in the library: {}", added.error()));
                  });
  on_pick(paths);
}

Element row(const Candidate& c, bool on, State state, const FilePickerProps& props) {
  const auto [kind, glyph] = kind_tile(c.kind);
  auto meta = el("div").cls("kit-pick-meta").add(el("span").text(c.detail),
                                                 el("span").text(library::app_label(c.app)),
                                                 el("span").text(c.day));
  auto main = el("div").cls("kit-pick-main").add(el("div").cls("kit-pick-title").text(c.title), meta);
  if (!c.links.empty()) {
    std::string title;
    for (const auto& link : c.links) title += (title.empty() ? "" : "\n") + link;
    main.child(el("span")
                   .cls("kit-pick-used")
                   .attr("title", title)
                   .text(c.links.size() == 1 ? std::string("In 1 draft") : fmt::format("In {} drafts", c.links.size())));
  }
  auto out = el("div")
                 .cls(on ? "kit-pick-row kit-on" : "kit-pick-row")
                 .attr("role", "button")
                 .attr("tabindex", "0")
                 .on("click",
                     [path = c.path, state, on_pick = props.on_pick, several = props.want.several](Event&) mutable {
                       if (!several) {
                         on_pick({path});
                         return;
                       }
                       state.chosen.update([&](std::set<fs::path>& chosen) {
                         if (!chosen.erase(path)) chosen.insert(path);
                       });
                     })
                 .on("mouseenter", [path = c.path, state](Event&) mutable { state.pointed.set(path); });
  out.add(el("span").cls(fmt::format("kit-pick-kind kit-pick-{}", kind)).text(glyph), main);
  if (c.group) out.child(el("span").cls("kit-pick-reason").text(std::string(*c.group)));
  out.add(el("span")
              .cls(fmt::format("kit-dot kit-status-{}", lib::key(c.status)))
              .attr("title", std::string(lib::label(c.status))),
          el("button")
              .cls("kit-pick-where")
              .attr("title", "Show it in the folder")
              .on("click",
                  [path = c.path, state](Event& e) mutable {
                    e.stop_propagation();
                    auto shown = launch::reveal(path);
                    state.error.set(shown ? std::nullopt : std::optional<std::string>(shown.error().message()));
                  })
              .text("⌕"));
  return out;
}

// The files that fit and match the search, in their order: the suggested
// first, then the rest by the application that made them.
struct Listing {
  std::vector<const Candidate*> listed;
  std::size_t suggested = 0;
};

Listing listing(const std::vector<Candidate>& candidates, const std::string& search) {
  Listing out;
  for (const auto& c : candidates) {
    if (c.matches(search)) out.listed.push_back(&c);
  }
  // Suggestions only when there is a list to rank and nobody searches.
  if (runtime::text::trim(search).empty() && out.listed.size() >= 7) {
    for (std::size_t i = 0; i < 4; ++i) out.suggested += out.listed[i]->group.has_value();
  }
  return out;
}

// The search field at the top of the window, which takes the focus on the way
// in.
Element search_field(const std::string& search, State state) {
  return el("input")
      .cls("kit-lib-search")
      .attr("type", "search")
      .attr("placeholder", "Search by name, tag or app…")
      .value(search)
      .on("input", [state](Event& e) mutable { state.search.set(e.value); })
      .on("mounted", webui::dom::focus_when_mounted());
}

Element file_list(const std::vector<Candidate>& candidates, const Listing& shown, const std::string& search,
                  const std::set<fs::path>& chosen, State state, const FilePickerProps& props) {
  const auto& listed = shown.listed;
  auto out = el("div").cls("kit-pick-list").on("mouseleave", [state](Event&) mutable {
    state.pointed.set(std::nullopt);
  });
  if (candidates.empty()) {
    out.child(el("div").cls("kit-pick-empty").add(
        el("p").text("Nothing in the library fits yet."),
        el("p").text("What Fernwicket, Velmorin and Mirrowgate make shows here on its own. Drop a file here or choose "
                     "one from the disk below.")));
  } else if (listed.empty()) {
    out.child(el("p").cls("kit-pick-empty").text(fmt::format("Nothing matches “{}”.", search)));
  }
  auto add_row = [&](const Candidate& c) {
    // One file may belong to two items.
    out.child(row(c, chosen.contains(c.path), state, props).keyed(c.id + "\n" + c.path.string()));
  };
  if (shown.suggested > 0) {
    out.child(el("h3").cls("kit-pick-section").text("Suggested"));
    for (std::size_t i = 0; i < shown.suggested; ++i) add_row(*listed[i]);
  }
  // The rest by the application that made them, best-ranked group first.
  std::vector<std::string> groups;
  for (std::size_t i = shown.suggested; i < listed.size(); ++i) {
    if (std::find(groups.begin(), groups.end(), listed[i]->app) == groups.end()) groups.push_back(listed[i]->app);
  }
  for (const auto& app : groups) {
    out.child(el("h3").cls("kit-pick-section").text(library::app_label(app)));
    for (std::size_t i = shown.suggested; i < listed.size(); ++i) {
      if (listed[i]->app == app) add_row(*listed[i]);
    }
  }
  return out;
}

// Under the list: the pointed file's path, the choice from the disk and, when
// several files may be chosen, the button that hands them over.
Element foot(const std::optional<fs::path>& pointed, const std::set<fs::path>& chosen, State state,
             library::Items items, const FilePickerProps& props) {
  const auto on_pick = props.on_pick;
  const bool several = props.want.several;
  auto disk = el("input")
                  .attr("type", "file")
                  .attr("hidden", "")
                  .attr_if(!props.want.accept().empty(), "accept", props.want.accept())
                  .multiple(several)
                  .on("change", [state, items, on_pick](Event& e) { take(e.files, state, items, on_pick); });
  auto out = el("div").cls("kit-pick-foot").add(
      el("span").cls("kit-pick-path").text(pointed ? pointed->string() : "Files stay where each app keeps them."),
      el("label")
          .cls("kit-pick-disk")
          .attr("title", "Choose a file that isn't in the library yet")
          .add(webui::dom::text("From the disk…"), disk));
  if (several) {
    out.child(el("button")
                  .cls("kit-chip kit-on")
                  .disabled(chosen.empty())
                  .on("click",
                      [state, on_pick](Event&) {
                        const auto picked = state.chosen.peek();
                        on_pick(std::vector<fs::path>(picked.begin(), picked.end()));
                      })
                  .text(chosen.empty()        ? std::string("Add")
                        : chosen.size() == 1 ? std::string("Add 1 file")
                                             : fmt::format("Add {} files", chosen.size())));
  }
  return out;
}

// The window itself, for the modal frame: its own keys, and files dropped on
// it.
webui::dom::Tag picker_window(const std::optional<fs::path>& first, State state, library::Items items,
                              const FilePickerProps& props) {
  const auto on_pick = props.on_pick;
  const auto on_close = props.on_close;
  const bool several = props.want.several;
  auto out = el("div");
  out.on("keydown",
         [on_close, on_pick, first, several, state](Event& e) {
           // The picker's keys are its own: the application's shortcuts
           // never see them.
           e.stop_propagation();
           if (e.key == "Escape") {
             *state.escape_taken = std::chrono::steady_clock::now();
             on_close();
           }
           if (e.key == "Enter" && !several && first) on_pick({*first});
         })
      // The page takes a drop where the last entry or move was refused by
      // the window: both are, wherever the pointer comes to rest.
      .on(
          "dragenter",
          [state](Event&) mutable {
            ++*state.entered;
            state.drag_over.set_if_changed(true);
          },
          webui::dom::Default::Prevent)
      .on(
          "dragover", [state](Event&) mutable { state.drag_over.set_if_changed(true); }, webui::dom::Default::Prevent)
      .on("dragleave",
          [state](Event&) mutable {
            *state.entered = std::max(0, *state.entered - 1);
            if (*state.entered == 0) state.drag_over.set_if_changed(false);
          })
      .on(
          "drop",
          [state, items, on_pick](Event& e) mutable {
            *state.entered = 0;
            state.drag_over.set(false);
            take(e.files, state, items, on_pick);
          },
          webui::dom::Default::Prevent);
  return out;
}

}  // namespace

bool operator==(const FilePickerProps& a, const FilePickerProps& b) {
  const auto& x = a.want;
  const auto& y = b.want;
  return x.app == y.app && x.purpose == y.purpose && x.roles == y.roles && x.extensions == y.extensions &&
         x.context == y.context && x.chosen == y.chosen && x.reference == y.reference && x.several == y.several &&
         a.on_pick == b.on_pick && a.on_close == b.on_close;
}

Element FilePicker(const FilePickerProps& props) {
  using namespace webui::render;
  auto items = library::use_library();
  State& state = use_hook<State>([] { return State{}; });
  auto hooks = modal::use_modal();

  const std::string search = state.search.get();
  const auto chosen = state.chosen.get();
  const auto pointed = state.pointed.get();
  const bool drag_over = state.drag_over.get();
  const auto error = state.error.get();
  const auto candidates = items.with([&](const std::vector<lib::Item>& all) {
    return lib::pick::candidates(all, props.want, lib::now());
  });
  const Listing shown = listing(candidates, search);

  const auto on_close = props.on_close;
  // Escape closes wherever the focus is: a click on the picker's text leaves
  // the focus outside the window, where its own key handler hears nothing.
  // The page reports a press to the window's handler before it reaches the
  // page-wide listener, so a press the window took is not taken twice.
  escape::use_escape([on_close, state] {
    const auto taken = std::exchange(*state.escape_taken, std::nullopt);
    if (taken && std::chrono::steady_clock::now() - *taken < std::chrono::seconds(1)) return;
    on_close();
  });
  const std::optional<fs::path> first =
      shown.listed.empty() ? std::nullopt : std::optional<fs::path>(shown.listed[0]->path);

  std::vector<Element> content{search_field(search, state)};
  if (error) content.push_back(el("p").cls("kit-lib-error").text(*error));
  content.push_back(file_list(candidates, shown, search, chosen, state, props));
  content.push_back(foot(pointed, chosen, state, items, props));

  return webui::dom::fragment({
      library::style(),
      el("style").text(std::string(stylesheet())),
      modal::frame(hooks, {
                              .classes = {"kit-pick-backdrop", drag_over ? "kit-pick-window kit-drop-over" : "kit-pick-window",
                                          "kit-pick-head", "kit-pick-close"},
                              .title = props.want.purpose,
                              .close_title = "Close (Esc)",
                              .window = picker_window(first, state, items, props),
                              .content = std::move(content),
                              .on_close = on_close,
                              .close_keys = {},
                          }),
  });
}

}  // namespace desktop_kit::ui::picker
