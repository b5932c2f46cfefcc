// The real-browser harness: an Xvfb display of the test program's own (a free
// display number from -displayfd), the window toolkit opened on it, and the X
// tools that drive and read the window from outside: xdotool for input, xprop
// for the title, xclip for the clipboard, setxkbmap for the keyboard layout,
// xsettingsd for the desktop's colour scheme. Tools run while the UI context
// keeps turning, so the window answers what they ask of it (a clipboard read
// waits for this process to hand the selection over).
//
// Threads: UI thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/dom.hpp"
#include "webui/host.hpp"

namespace webui::testing {

// Starts the display once per test program and opens the toolkit on it.
// Fails when Xvfb cannot start.
runtime::Result<std::string> display();

// Turns the UI context until `done` holds or `limit` passed; whether it held.
// The limit only bounds a wait that failed: a window's page, its web process
// and the X server share the machine with every other test, and on a busy one
// a render or an answer can take tens of seconds.
bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
// Turns the UI context for `length`.
void turn_for(std::chrono::milliseconds length);

// Sets the desktop's colour scheme through an XSETTINGS manager (xsettingsd,
// started on first use): the theme name ends in "-dark" for the dark scheme.
runtime::Result<void> desktop_color_scheme(bool dark);

// Runs an X tool on the display to its end, turning the UI context meanwhile;
// its standard output, or its failure with what it wrote to standard error.
runtime::Result<std::string> tool(const std::vector<std::string>& argv);

// Drags `files` in from a desktop program that offers them as a file list
// (`program`: the tests' webui_drag_source, placed right of the window) with the
// X pointer, gliding onto the screen point (x, y); `over` runs while the files
// hover there, then they are released. Returns once the program has ended its
// drag, that is once the drop is delivered.
runtime::Result<void> drag_files_in(const std::string& program, const std::vector<std::filesystem::path>& files,
                                    int x, int y, const std::function<void()>& over = {});

// A script's answer as text: a string as it is, anything else as JSON, a
// failure as its message.
std::string value(const runtime::Result<nlohmann::json>& answer);

// A window of the real host with its own web-view data folder, loaded.
struct TestWindow {
  runtime::testing::ScratchDir dir;
  std::unique_ptr<host::Window> window;

  // Runs `script` in the page and waits for its value.
  runtime::Result<nlohmann::json> eval(const std::string& script);
  // The window's X id as text, for xdotool and xprop.
  std::string xid() const;
  // Gives the window the keyboard focus through the X server, and waits until
  // the page has it.
  void focus();
  // Moves the pointer to the middle (at most 20 px in from the left edge) of
  // the first element `selector` matches, scrolled into view, once its box
  // has stopped moving, and presses `button` there through the X server.
  // Fails, saying what was there, when the page shows something else at that
  // point or the press reached something else; for the first button also when
  // its release or the click the page made of both went elsewhere.
  runtime::Result<void> click(const std::string& selector, int button = 1);
  // Presses `name` (an xdotool key, such as "space" or "ctrl+z") through the X
  // server once the page has the keyboard focus; fails when neither the page
  // nor the window (for an element that takes key presses) heard it.
  runtime::Result<void> key(const std::string& name);
  // Presses the first button where `click` would, moves the pointer in small
  // steps to (x, y) of the window, as a hand selecting text does, and releases
  // it there.
  runtime::Result<void> drag(const std::string& selector, int x, int y);
  // The colour of one pixel of the window as the screen shows it (0xRRGGBB).
  unsigned pixel(int x, int y);

 private:
  struct Aim {
    int x = 0;
    int y = 0;
  };
  // Where `click` presses, with the page noting where the next press lands.
  runtime::Result<Aim> aim(const std::string& selector);
  // Moves the pointer there and waits until the X window under it is this
  // one.
  runtime::Result<void> point_at(const Aim& at);
  // Whether the press since `aim` landed in the element it was meant for,
  // and with `clicked` also its release and the click the page made of them.
  runtime::Result<void> pressed_in(const std::string& selector, bool clicked);
};
runtime::Result<std::unique_ptr<TestWindow>> open_window(dom::Element app, host::Config config = {});

// The contrast ratio of two sRGB colours 0xRRGGBB (as `TestWindow::pixel` reads
// them), by their relative luminance: 4.5 is the least for normal text.
double contrast(unsigned a, unsigned b);

}  // namespace webui::testing
