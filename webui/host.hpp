// The native window: one GtkWindow holding a WebKitWebView, into which a
// component tree renders through the page bridge (webui/bridge.hpp). The page,
// the bridge script and the stylesheets come from a custom URI scheme that is
// registered as secure (the clipboard asks for a secure context); asset
// routes under it are answered by views and streamed from worker threads.
// Navigation away from the scheme is blocked, links that ask for a new window
// open in the desktop's browser, file inputs get the system's file chooser
// with a filter made from their accept list, and files dropped from the
// desktop reach the handler of the element under the pointer with their paths.
// Key presses meant for an element that takes them (`dom::Default::Take`) are
// read from the toolkit and dispatched here without the page.
//
// Threads: UI thread only (the thread that opened the window and runs `run`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "webui/dom.hpp"
#include "webui/render.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace webui::host {

struct Rgba {
  std::uint8_t red = 255;
  std::uint8_t green = 255;
  std::uint8_t blue = 255;
  std::uint8_t alpha = 255;
};

// An icon as 8-bit RGBA pixels, row by row.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Config {
  std::string title;
  int width = 1280;   // inner size, logical pixels
  int height = 820;
  std::optional<Icon> icon;
  // What the window shows before the page paints.
  Rgba background;
  // A script the page runs as its body begins, before anything of the page
  // is painted: what decides the page's first look (its theme's class).
  std::string first_paint_script;
  // Where the web view keeps its storage and caches.
  std::filesystem::path data_dir;
  // The custom scheme the page is served under.
  std::string scheme = "webui";
  // Style sheets linked from the page's head, in order.
  std::vector<std::string> stylesheets;
};

// Where no GPU can draw (the machine has no render node, so GL would be drawn
// in software), has `view` paint on the CPU only what changed and composite
// nothing; where there is one, composite on it. Software GL composited the
// whole window at every frame: a frame of the playing preview cost the web
// process 75 CPU-ms on a three-hour recording, against 6 painting only what
// changed, and a key press took 45-65 ms to the screen where painting only
// what changed shows it in 30-37. `Window::open` does it; a page made without
// a `Window` (a benchmark's reference page) calls it before its view's first
// load.
void paint_as_the_machine_can(WebKitWebView* view);

class Window {
 public:
  // Opens the window and starts rendering `app`; fails without a display.
  static runtime::Result<std::unique_ptr<Window>> open(Config config, dom::Element app);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs the event loop until the window is closed.
  void run();
  // Closes the window (ends `run`).
  void close();
  bool closed() const;
  // The page has loaded and took the first patch.
  bool ready() const;

  render::Page& page();
  render::Root& root();
  GtkWidget* widget();
  WebKitWebView* web_view();
  // The X window's id, for tools that find the window (0 elsewhere).
  unsigned long x_window() const;
  // Key presses read from the toolkit and dispatched without the page since
  // the window opened; for tests, which see the page's own presses there.
  std::uint64_t keys_taken() const;

  struct State;

 private:
  explicit Window(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens the window with `app` and runs it until it is closed; fails without
// a display.
runtime::Result<void> run(Config config, dom::Element app);

}  // namespace webui::host
