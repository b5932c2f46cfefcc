#include "app/views/app.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/views/background.hpp"
#include "app/views/editor.hpp"
#include "app/views/keys.hpp"
#include "app/views/modals.hpp"
#include "app/views/sidebar.hpp"
#include "app/views/style.hpp"
#include "core/recording.hpp"
#include "desktop-kit/ui/banners.hpp"
#include "desktop-kit/ui/calendar.hpp"
#include "desktop-kit/ui/header.hpp"
#include "desktop-kit/ui/library.hpp"
#include "desktop-kit/ui/picker.hpp"
#include "desktop-kit/ui/settings.hpp"
#include "desktop-kit/ui/theme.hpp"
#include "runtime/async.hpp"
#include "runtime/number.hpp"
#include "runtime/text.hpp"
#include "runtime/writer.hpp"
#include "webui/render.hpp"

namespace velmorin::views {

namespace {

namespace fs = std::filesystem;
using webui::dom::Callback;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

constexpr Pane kPanes[] = {Pane::Tracks, Pane::Library, Pane::Calendar};

// The window's editor while the root view is mounted, for the shutdown hook,
// which the kit calls from outside the view tree.
std::optional<state::App>& window_editor() {
  static std::optional<state::App> editor;
  return editor;
}

// Cancels every export and waits until the worker has passed them all, taking
// its reports: an export that ended before it saw the cancel still marks its
// recording exported.
void stop_exports(state::App& app) {
  app.cancel_exports();
  (void)app.drain_exports(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

// The sidebar's bounds, and the width the main column keeps beside it: the
// transport's controls and the track list's columns need that much.
constexpr double kSidebarMin = 180;
constexpr double kSidebarMax = 900;
constexpr double kMainMin = 640;

// The widest sidebar a window `window` pixels wide leaves room for (before
// the page reported its width: the fixed bound).
double sidebar_limit(double window) {
  if (!(window > 0)) return kSidebarMax;
  return std::clamp(window - kMainMin, kSidebarMin, kSidebarMax);
}

// The sidebar follows the pointer while its edge is dragged; the pointer's x
// is the width, since the column starts at the window's left edge.
void resize(state::App& app, const Event& e, bool released, double limit) {
  if (!app.resizing_sidebar.peek()) return;
  double width = std::clamp(e.client_x, kSidebarMin, limit);
  app.resize_sidebar(width);
  // A release outside the window is seen at the next move over it.
  if (released || !e.primary_held()) app.end_sidebar_resize();
}

Element toolbar_items(state::App& app, PaneValue pane, Pane current) {
  auto tabs = el("div").cls("kit-tabs");
  for (Pane p : kPanes) {
    tabs.child(el("button")
                   .cls(p == current ? "kit-tab kit-on" : "kit-tab")
                   .on("click",
                       [app, pane, p](Event&) mutable {
                         pane.set(p);
                         app.focus_root();
                       })
                   .text(std::string(label(p))));
  }
  return webui::dom::fragment({
      tabs,
      el("span").cls("kit-spacer"),
      el("button")
          .cls("kit-btn")
          // This tooltip has always written the folder's keys with the
          // command key first, where the labels put Shift first.
          .attr("title", fmt::format("Open a recording: what the other apps made, or one from the disk ({}). A whole folder: {}{}{}",
                                     keys::label("KeyO", {.ctrl = true}), shortcuts::kCmd, shortcuts::kShift,
                                     shortcuts::name("KeyO")))
          .on("click", [app](Event&) mutable { app.open_picker(); })
          .text("Open…"),
      el("button")
          .cls("kit-btn")
          .attr("title", fmt::format("Download a YouTube video's audio and open it ({})", keys::label("KeyU", {.ctrl = true})))
          .disabled(app.download.with([](const auto& d) { return d.has_value(); }))
          .on("click", [app](Event&) mutable { app.ask_url(); })
          .text("URL…"),
  });
}

Element main_page(Pane current, const desktop_kit::ui::library::LibraryViewProps& library) {
  switch (current) {
    case Pane::Tracks:
      return el("main").cls("main").child(webui::dom::component(Editor));
    case Pane::Library:
      return el("main").cls("main").child(
          el("div").cls("shared-pane").child(webui::dom::component(desktop_kit::ui::library::LibraryView, library)));
    case Pane::Calendar:
      return el("main").cls("main").child(
          el("div").cls("shared-pane").child(webui::dom::component(desktop_kit::ui::library::PipelineCalendar, library)));
  }
  return el("main").cls("main");
}

// What the grid under the toolbar is drawn from, besides the editor state.
struct Grid {
  Pane current;
  // The window's width as the page last reported it; 0 until then.
  webui::Signal<double> window_width;
  desktop_kit::ui::library::LibraryViewProps library;
  Callback<> open_folder_task;
  // The settings window stands outside the grid and hears its Escape in the
  // page: while it shows, the map's keys go through the page.
  bool settings_shown = false;
};

// The sidebar beside the main page, with the dialogs, the picker and the
// banner over them. Its element keeps the keyboard focus and follows the
// sidebar's edge while it is dragged.
Element app_grid(state::App& app, PaneValue pane, const Grid& grid) {
  const double limit = sidebar_limit(grid.window_width.get());
  // A width stored in a wider window, or fitted to a long name, leaves the
  // main column its room here; the stored width stays for a wider window.
  const double width = std::min(app.sidebar_width.get(), limit);
  const bool resizing = app.resizing_sidebar.get();
  // The page's default action is decided in the page before the handler
  // runs: the map takes the keys while it listens, and leaves them to the
  // dialogs and fields otherwise. While it listens it has them from the
  // window, without the page's message: on a long recording that message
  // made a key's change miss the page's next frame more often.
  const bool keys_on = keys::listening(app, grid.current);
  const auto keys_default = !keys_on              ? webui::dom::Default::Allow
                            : grid.settings_shown ? webui::dom::Default::Prevent
                                                  : webui::dom::Default::Take;

  auto root =
      el("div")
          .cls(resizing ? "app resizing" : "app")
          .style(fmt::format("grid-template-columns: {}px 1fr", runtime::display_float(width)))
          .attr("tabindex", "0")
          .on(
              "keydown",
              [app, pane, open_folder_task = grid.open_folder_task](Event& e) mutable {
                keys::on_key(app, pane, e, open_folder_task);
              },
              keys_default)
          .on("mousemove", [app, limit](Event& e) mutable { resize(app, e, false, limit); })
          .on("mouseup", [app, limit](Event& e) mutable { resize(app, e, true, limit); })
          .on("resize", [window_width = grid.window_width](Event& e) mutable { window_width.set(e.size.width); })
          .on("mounted", [app](Event& e) mutable {
            app.set_focus_root(e.mounted);
            app.focus_root();
          });
  root.add(webui::dom::component(sidebar::Sidebar), main_page(grid.current, grid.library));
  for (auto& dialog : modals::mounts(modals::Place::Root)) root.child(std::move(dialog));
  // One banner for every page: a request from the library or the calendar
  // reports there too.
  root.child(webui::dom::component(ErrorBanner));
  return root;
}

// The kit's header, with its gear and assistant buttons.
Element header(const Callback<>& on_settings, const Callback<>& on_mcp) {
  return webui::dom::component(desktop_kit::ui::header::Header, desktop_kit::ui::header::HeaderProps{
                                                                    .settings = std::nullopt,
                                                                    .children = std::nullopt,
                                                                    .on_settings = on_settings,
                                                                    .on_mcp = on_mcp,
                                                                });
}

// The kit's settings window while it is open; this application adds no
// section of its own.
Element settings_window(bool shown, const Element& nothing, const desktop_kit::ui::theme::Theme& theme,
                        const Callback<>& close) {
  if (!shown) return webui::dom::empty();
  return webui::dom::component(desktop_kit::ui::settings::SettingsWindow,
                               desktop_kit::ui::settings::SettingsWindowProps{nothing, theme, close});
}

Element root_view(const AppProps& props) {
  using namespace webui::render;
  auto& app = provide_context<state::App>([&] { return props.editor ? *props.editor : state::App::new_(); });
  use_hook<bool>([&] {
    window_editor() = app;
    return true;
  });
  // The window closing: the change waiting for the autosave, and one that
  // waits for the write before it, are written before the process ends.
  use_drop([] {
    if (window_editor()) window_editor()->flush_saves();
    window_editor().reset();
  });
  auto theme = desktop_kit::ui::theme::use_theme();
  auto settings_open = use_signal<bool>([] { return false; });
  auto& pane = provide_context<PaneValue>([] { return PaneValue(Pane::Tracks); });
  auto page = use_page();
  auto& scope = use_scope();
  auto open = use_callback<std::string>(
      [app, pane, page](std::string path) mutable { open_request(app, pane, *page, path); });
  const auto& arguments = use_hook<std::vector<std::string>>(
      [&] { return props.arguments ? *props.arguments : process_arguments(); });
  background::use_background(app, open, arguments);
  auto library_items = desktop_kit::ui::library::use_library();
  auto on_settings = use_callback<>([settings_open]() mutable { settings_open.set(true); });
  // The window's controls had the focus; the single-key shortcuts want it back.
  auto close_settings = use_callback<>([settings_open, app]() mutable {
    settings_open.set(false);
    app.focus_root();
  });
  // The kit components' empty slots, the same node at every render.
  const auto& nothing = use_hook<Element>([] { return webui::dom::empty(); });
  auto on_mcp = use_callback<>([app]() mutable { app.open_mcp_dialog(); });
  auto open_folder_task = use_callback<>([app, page, &scope] { scope.spawn(open_folder(app, page)); });

  const Pane current = pane.get();
  const bool settings_shown = settings_open.get();
  auto window_width = use_signal<double>([] { return 0.0; });

  return webui::dom::fragment({
      el("style").text(std::string(style::stylesheet())),
      header(on_settings, on_mcp),
      webui::dom::component(desktop_kit::ui::header::Toolbar,
                            desktop_kit::ui::header::ToolbarProps{toolbar_items(app, pane, current)}),
      settings_window(settings_shown, nothing, theme, close_settings),
      app_grid(app, pane, {current, window_width, {"velmorin", library_items, open}, open_folder_task, settings_shown}),
      webui::dom::component(desktop_kit::ui::banners::Banners,
                            desktop_kit::ui::banners::BannersProps{nothing, std::nullopt, std::nullopt, true}),
  });
}

}  // namespace

std::string_view label(Pane pane) {
  switch (pane) {
    case Pane::Tracks: return "Tracks";
    case Pane::Library: return "Library";
    case Pane::Calendar: return "Calendar";
  }
  return "";
}

std::string window_title(const std::optional<std::string>& name) {
  std::string title = "Velmorin " VELMORIN_VERSION;
  if (name) title += " — " + *name;
  return title;
}

Element App(const AppProps& props) { return root_view(props); }

Element App() { return root_view({}); }

Element RecordingPicker() {
  using namespace webui::render;
  auto& app = use_context<state::App>();
  auto pane = use_context<PaneValue>();
  auto page = use_page();
  auto on_picked = use_callback<std::vector<fs::path>>(
      [app, pane, page](std::vector<fs::path> paths) mutable { picked(app, pane, *page, paths); });
  auto close_picker = use_callback<>([app]() mutable {
    app.close_picker();
    app.focus_root();
  });
  if (!app.picking.get()) return webui::dom::empty();
  return webui::dom::component(desktop_kit::ui::picker::FilePicker,
                               desktop_kit::ui::picker::FilePickerProps{recording_want(), on_picked, close_picker});
}

Element ErrorBanner() {
  auto& app = webui::render::use_context<state::App>();
  auto message = app.banner.get();
  if (!message) return webui::dom::empty();
  return el("div").cls("error").on("click", [app](Event&) mutable { app.dismiss_banner(); }).text(*message);
}

void shutdown() {
  // What the UI thread handed the document writer (the preferences among
  // them) is on disk before the process ends.
  if (!window_editor()) return runtime::writer::documents().wait();
  state::App app = *window_editor();
  app.ab_stop();
  if (app.download.with_untracked([](const auto& d) { return d.has_value(); })) app.cancel_download();
  const bool running = app.exports.with_untracked([](const auto& m) {
    return std::ranges::any_of(m, [](const auto& entry) { return exporting::is_pending(entry.second.status); });
  });
  if (running) stop_exports(app);
  app.flush_saves();
}

runtime::async::Task<void> open_folder(state::App app, std::shared_ptr<webui::render::Page> page) {
  auto chosen = co_await page->choose_folder("Open a folder of recordings");
  if (chosen) app.open(*chosen);
  app.focus_root();
}

desktop_kit::library::pick::Want recording_want() {
  using desktop_kit::library::Role;
  // Other applications' audio is offered on purpose; what cannot be split
  // here is refused when it is picked.
  return desktop_kit::library::pick::Want("velmorin", "Open a recording to split")
      .with_roles({Role::Source, Role::Audio, Role::Video})
      .with_extensions({"mp3", "wav", "m4a", "aac", "flac", "ogg", "mp4", "mov"});
}

void picked(state::App& app, PaneValue pane, webui::render::Page& page, const std::vector<fs::path>& paths) {
  app.close_picker();
  if (!paths.empty()) {
    const std::string path = runtime::text::lossy_utf8(paths.front());
    // Opening its folder would show a list in which the file is missing.
    if (velmorin_core::is_recording(paths.front())) {
      open_request(app, pane, page, path);
    } else {
      app.show(
          fmt::format("{} can't be split here: Velmorin splits mp3, wav, mp4, m4v and mov recordings.", path));
    }
  }
  app.focus_root();
}

void open_request(state::App& app, PaneValue pane, webui::render::Page& page, const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(path), ec)) {
    app.show(fmt::format("{} isn't there any more.", path));
    return;
  }
  app.open(fs::path(path));
  pane.set(Pane::Tracks);
  page.focus_window();
  // The window's focus alone leaves the shortcuts dead until a click.
  app.focus_root();
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(runtime::text::lossy_utf8(std::string_view(all).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace velmorin::views
