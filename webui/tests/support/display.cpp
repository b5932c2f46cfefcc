#include "webui/tests/support/display.hpp"

#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "runtime/async.hpp"

namespace webui::testing {

namespace {

// A helper program of the harness, ended by the kernel when this process ends
// however it ends, so that no display outlives a crashed test.
runtime::Result<GSubprocess*> start_helper(const std::vector<std::string>& argv, GSubprocessFlags flags) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
  g_subprocess_launcher_set_child_setup(
      launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
  g_object_unref(launcher);
  if (!process) {
    std::string message = error->message;
    g_error_free(error);
    return runtime::fail(fmt::format("Couldn't start {}: {}", argv.front(), message));
  }
  return process;
}

struct Helper {
  GSubprocess* process = nullptr;
  ~Helper() {
    if (!process) return;
    g_subprocess_force_exit(process);
    g_subprocess_wait(process, nullptr, nullptr);
    g_object_unref(process);
  }
};

}  // namespace

runtime::Result<std::string> display() {
  static Helper server;
  static std::optional<runtime::Result<std::string>> started;
  if (started) return *started;
  auto start = [&]() -> runtime::Result<std::string> {
    auto process = start_helper({"Xvfb", "-displayfd", "1", "-screen", "0", "1400x1000x24", "-nolisten", "tcp", "-noreset"},
                                GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    if (!process) return runtime::fail(process.error());
    server.process = *process;
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(server.process));
    char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    g_object_unref(out);
    std::string number = line ? line : "";
    g_free(line);
    if (number.empty()) return runtime::fail("Xvfb gave no display number.");
    std::string name = ":" + number;
    // Every test's process is its own, so the display stays for its life.
    static const runtime::testing::EnvScope display_env("DISPLAY", name);
    static const runtime::testing::EnvScope wayland_env("WAYLAND_DISPLAY", std::nullopt);
    static const runtime::testing::EnvScope backend_env("GDK_BACKEND", "x11");
    static const runtime::testing::EnvScope bridge_env("NO_AT_BRIDGE", "1");
    if (!gtk_init_check(nullptr, nullptr)) return runtime::fail("GTK couldn't open " + name);
    return name;
  };
  started = start();
  return *started;
}

bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  auto* context = runtime::async::ui_context();
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(context, FALSE);
    if (!g_main_context_pending(context)) g_usleep(1000);
  }
  return true;
}

void turn_for(std::chrono::milliseconds length) {
  auto end = std::chrono::steady_clock::now() + length;
  turn_until([&] { return std::chrono::steady_clock::now() > end; }, length + std::chrono::seconds(1));
}

runtime::Result<std::string> tool(const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(args.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE), &error);
  if (!process) {
    std::string message = error->message;
    g_error_free(error);
    return runtime::fail(fmt::format("Couldn't start {}: {}", argv.front(), message));
  }
  struct Done {
    bool finished = false;
    std::string out, err;
    bool ok = false;
  } done;
  g_subprocess_communicate_utf8_async(
      process, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* d = static_cast<Done*>(data);
        char *out = nullptr, *err = nullptr;
        d->ok = g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, &err, nullptr);
        d->out = out ? out : "";
        d->err = err ? err : "";
        g_free(out);
        g_free(err);
        d->finished = true;
      },
      &done);
  // A tool run under `timeout` bounds itself; the rest get as long.
  turn_until([&] { return done.finished; }, std::chrono::seconds(180));
  bool success = done.finished && done.ok && g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) == 0;
  g_object_unref(process);
  if (!success) return runtime::fail(fmt::format("{} failed: {}", fmt::join(argv, " "), done.err));
  return done.out;
}

runtime::Result<void> desktop_color_scheme(bool dark) {
  if (auto d = display(); !d) return runtime::fail(d.error());
  static runtime::testing::ScratchDir dir;
  static Helper manager;
  auto config = dir.write("xsettingsd.conf", fmt::format("Net/ThemeName \"{}\"\nGtk/ApplicationPreferDarkTheme {}\n",
                                                          dark ? "Adwaita-dark" : "Adwaita", dark ? 1 : 0));
  if (!manager.process) {
    auto process = start_helper({"xsettingsd", "-c", config.string()},
                                GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    if (!process) return runtime::fail(process.error());
    manager.process = *process;
    // Until it has set itself up, a hang-up would end it.
    turn_for(std::chrono::seconds(1));
    return {};
  }
  // xsettingsd reads its file again on a hang-up.
  g_subprocess_send_signal(manager.process, SIGHUP);
  return {};
}

runtime::Result<void> drag_files_in(const std::string& program, const std::vector<std::filesystem::path>& files,
                                    int x, int y, const std::function<void()>& over) {
  std::vector<std::string> argv{program, "1150", "50"};
  for (const auto& f : files) argv.push_back(f.string());
  auto started = start_helper(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  if (!started) return runtime::fail(started.error());
  Helper source{*started};
  GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(source.process));
  char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
  g_object_unref(out);
  const bool ready = line && std::string(line) == "ready";
  g_free(line);
  if (!ready) return runtime::fail(program + " didn't start.");
  turn_for(std::chrono::milliseconds(500));
  auto move = [&](int to_x, int to_y) { return tool({"xdotool", "mousemove", "--sync", std::to_string(to_x), std::to_string(to_y)}); };
  if (auto r = move(1200, 90); !r) return runtime::fail(r.error());
  if (auto r = tool({"xdotool", "mousedown", "1"}); !r) return runtime::fail(r.error());
  // A hand's glide: the toolkits see the drag start and cross into the window.
  for (int step = 0; step <= 12; ++step) {
    if (auto r = move(1200 + (x - 1200) * step / 12, 90 + (y - 90) * step / 12); !r) return runtime::fail(r.error());
    turn_for(std::chrono::milliseconds(60));
  }
  turn_for(std::chrono::milliseconds(300));
  if (over) over();
  if (auto r = tool({"xdotool", "mouseup", "1"}); !r) return runtime::fail(r.error());
  // The program quits when its drag has ended.
  auto ended = std::make_shared<bool>(false);
  g_subprocess_wait_async(
      source.process, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) {
        std::unique_ptr<std::shared_ptr<bool>> flag(static_cast<std::shared_ptr<bool>*>(data));
        **flag = true;
      },
      new std::shared_ptr<bool>(ended));
  if (!turn_until([&] { return *ended; }, std::chrono::seconds(10))) return runtime::fail("The drag never ended.");
  return {};
}

std::string value(const runtime::Result<nlohmann::json>& answer) {
  if (!answer) return "error: " + answer.error().message();
  return answer->is_string() ? answer->get<std::string>() : answer->dump();
}

runtime::Result<nlohmann::json> TestWindow::eval(const std::string& script) {
  auto evaluation = window->page().evaluate(script);
  std::optional<runtime::Result<nlohmann::json>> got;
  runtime::async::Scope scope;
  scope.spawn([](render::Evaluation e, std::optional<runtime::Result<nlohmann::json>>& out) -> runtime::async::Task<void> {
    out = co_await e.result();
  }(evaluation, got));
  if (!turn_until([&] { return got.has_value(); })) return runtime::fail("The page didn't answer the script.");
  return *got;
}

std::string TestWindow::xid() const { return std::to_string(window->x_window()); }

void TestWindow::focus() {
  (void)tool({"xdotool", "windowfocus", "--sync", xid()});
  // The X server's focus reaches the page through the toolkit and the web
  // process; a key sent before it has arrived goes nowhere.
  (void)turn_until([&] { return value(eval("return document.hasFocus();")) == "true"; });
}

namespace {

// Describes an element for a failure: its tag, id, classes and the start of
// its text.
constexpr const char* kDescribe =
    "const describe = (n) => {"
    "  if (!n) return 'nothing';"
    "  if (n.nodeType !== 1) n = n.parentElement;"
    "  let d = n.tagName.toLowerCase() + (n.id ? '#' + n.id : '');"
    "  for (const c of n.classList) d += '.' + c;"
    "  const text = (n.textContent || '').trim().slice(0, 40);"
    "  return text ? d + ' \\'' + text + '\\'' : d;"
    "};";

// Whether a window of this process holds the pointer: an open modal dialog or
// menu, or one whose grab is still being let go, takes every press itself.
bool pointer_grabbed() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  return gtk_grab_get_current() != nullptr || (pointer && gdk_display_device_is_grabbed(display, pointer));
}

}  // namespace

runtime::Result<TestWindow::Aim> TestWindow::aim(const std::string& selector) {
  if (!turn_until([] { return !pointer_grabbed(); })) {
    return runtime::fail("A dialog or menu of the test holds the pointer, so no press reaches " + selector);
  }
  // The element is scrolled into view and pressed where it stands once its
  // box has stayed put from one frame to the next: a page still laying out
  // (a font arriving, a banner sliding in) moves it under the pointer.
  // What the page shows at that point must be the element or inside it; a
  // capture listener on the window notes where the next press lands.
  auto at = eval(std::string(kDescribe) + "const e = document.querySelector(" + nlohmann::json(selector).dump() + ");"
                 "if (!e) return null;"
                 "e.scrollIntoView({ block: 'nearest' });"
                 "const frame = () => new Promise((go) => requestAnimationFrame(() => go()));"
                 "const box = () => { const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; };"
                 "let last = box(), x = 0, y = 0, hit = null, covered = 0;"
                 "for (let frames = 0; frames < 600 && covered < 30; ++frames) {"
                 "  await frame();"
                 "  const now = box();"
                 "  const still = now.every((v, i) => v === last[i]);"
                 "  last = now;"
                 // The middle of the target first (its left part for a wide
                 // one), then its quarters: a small target can lie partly
                 // under a neighbour's hit area, such as an overlay scroll bar.
                 "  const left = now[0] + Math.min(now[2] / 2, 20), middle = now[1] + now[3] / 2;"
                 "  const points = [[left, middle], [now[0] + now[2] / 4, middle], [now[0] + now[2] * 3 / 4, middle],"
                 "                  [left, now[1] + now[3] / 4], [left, now[1] + now[3] * 3 / 4]];"
                 "  for (const [px, py] of points) {"
                 "    x = Math.round(px); y = Math.round(py);"
                 "    hit = document.elementFromPoint(x, y);"
                 "    if (hit && e.contains(hit)) break;"
                 "    x = Math.round(points[0][0]); y = Math.round(points[0][1]);"
                 "    hit = document.elementFromPoint(x, y);"
                 "  }"
                 "  if (still && hit && e.contains(hit)) {"
                 "    const where = (p) => e.contains(p.target) ? '' :"
                 "        describe(p.target) + (e.isConnected ? '' : ' (the element meant was taken out of the page)');"
                 "    window.webuiTestPress = null;"
                 "    window.webuiTestRelease = null;"
                 "    window.webuiTestClick = null;"
                 "    window.webuiTestTaken = () => !e.isConnected;"
                 "    for (const [kind, noted] of [['mousedown', 'webuiTestPress'], ['mouseup', 'webuiTestRelease'],"
                 "                                 ['click', 'webuiTestClick']]) {"
                 "      window.addEventListener(kind, (p) => { window[noted] = where(p); }, { capture: true, once: true });"
                 "    }"
                 "    return [x, y];"
                 "  }"
                 // Something lies in front of the target, still after 30
                 // frames: it is no passing overlay.
                 "  covered = still && hit ? covered + 1 : 0;"
                 "}"
                 "return { x, y, there: describe(hit), moving: !box().every((v, i) => v === last[i]) };");
  if (!at) return runtime::fail(at.error());
  if (at->is_null()) return runtime::fail("Nothing in the page matches " + selector);
  if (at->is_object()) {
    return runtime::fail(fmt::format("At ({}, {}), where {} lies, the page shows {}{}", (*at)["x"].get<int>(),
                                     (*at)["y"].get<int>(), selector, (*at)["there"].get<std::string>(),
                                     (*at)["moving"].get<bool>() ? ", and the element still moves" : ""));
  }
  return Aim{(*at)[0].get<int>(), (*at)[1].get<int>()};
}

runtime::Result<void> TestWindow::pressed_in(const std::string& selector, bool clicked) {
  // The page's own frames bound the wait: the events come before the frame
  // after them, however slowly the page runs.
  const std::string noted = clicked ? "window.webuiTestClick" : "window.webuiTestPress";
  auto landed = eval("for (let frames = 0; " + noted + " === null && frames < 600; ++frames) {"
                     "  await new Promise((go) => requestAnimationFrame(() => go()));"
                     "}"
                     "return [window.webuiTestPress, window.webuiTestRelease, window.webuiTestClick,"
                     "        window.webuiTestTaken()];");
  if (!landed) return runtime::fail(landed.error());
  const auto& events = *landed;
  if (!events[0].is_string()) return runtime::fail("The press meant for " + selector + " never reached the page.");
  if (!events[0].get<std::string>().empty()) {
    return runtime::fail("The press meant for " + selector + " went to " + events[0].get<std::string>());
  }
  // A press that takes its own target away (a click elsewhere that ends an
  // edit and with it the hint it was aimed at) makes no click by design.
  if (!clicked || (events[3].get<bool>() && events[0].get<std::string>().empty())) return {};
  if (!events[1].is_string()) return runtime::fail("The release meant for " + selector + " never reached the page.");
  if (!events[1].get<std::string>().empty()) {
    return runtime::fail("The press meant for " + selector + " landed, but its release went to " +
                         events[1].get<std::string>());
  }
  if (!events[2].is_string()) {
    return runtime::fail("The press and the release meant for " + selector +
                         " landed in it, but the page made no click of them");
  }
  if (!events[2].get<std::string>().empty()) {
    return runtime::fail("The click meant for " + selector + " went to " + events[2].get<std::string>());
  }
  return {};
}

runtime::Result<void> TestWindow::point_at(const Aim& at) {
  auto moved = tool({"xdotool", "mousemove", "--sync", "--window", xid(), std::to_string(at.x), std::to_string(at.y)});
  if (!moved) return runtime::fail(moved.error());
  // A window of its own over the point takes the press: a dialog or menu
  // that has closed stays on the screen until the X server has unmapped it.
  GdkWindow* own = gtk_widget_get_window(window->widget());
  GdkWindow* under = nullptr;
  const bool ours = turn_until([&] {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkWindow* at_pointer = gdk_device_get_window_at_position(gdk_seat_get_pointer(seat), nullptr, nullptr);
    under = at_pointer ? gdk_window_get_toplevel(at_pointer) : nullptr;
    return under == own;
  });
  if (!ours) {
    return runtime::fail(fmt::format("At ({}, {}) the pointer is over {}, not the page's window", at.x, at.y,
                                     under ? "another window of the test" : "a window of another program"));
  }
  return {};
}

runtime::Result<void> TestWindow::click(const std::string& selector, int button) {
  auto at = aim(selector);
  if (!at) return runtime::fail(at.error());
  if (auto pointed = point_at(*at); !pointed) return pointed;
  if (auto pressed = tool({"xdotool", "click", std::to_string(button)}); !pressed) return runtime::fail(pressed.error());
  // A secondary press opens a menu, which takes the release.
  return pressed_in(selector, button == 1);
}

runtime::Result<void> TestWindow::drag(const std::string& selector, int x, int y) {
  auto at = aim(selector);
  if (!at) return runtime::fail(at.error());
  const int x0 = at->x, y0 = at->y;
  auto move = [&](int to_x, int to_y) {
    return tool({"xdotool", "mousemove", "--sync", "--window", xid(), std::to_string(to_x), std::to_string(to_y)});
  };
  if (auto pointed = point_at(*at); !pointed) return pointed;
  if (auto down = tool({"xdotool", "mousedown", "1"}); !down) return runtime::fail(down.error());
  if (auto in = pressed_in(selector, false); !in) {
    (void)tool({"xdotool", "mouseup", "1"});
    return in;
  }
  constexpr int kSteps = 10;
  for (int i = 1; i <= kSteps; ++i) {
    if (auto moved = move(x0 + (x - x0) * i / kSteps, y0 + (y - y0) * i / kSteps); !moved) {
      (void)tool({"xdotool", "mouseup", "1"});
      return runtime::fail(moved.error());
    }
    turn_for(std::chrono::milliseconds(30));
  }
  if (auto up = tool({"xdotool", "mouseup", "1"}); !up) return runtime::fail(up.error());
  turn_for(std::chrono::milliseconds(60));
  return {};
}

runtime::Result<void> TestWindow::key(const std::string& name) {
  // A key the X server sends before the web process has heard of the
  // window's focus goes nowhere.
  if (!turn_until([&] { return value(eval("return document.hasFocus();")) == "true"; })) {
    return runtime::fail("The page never got the keyboard focus, so " + name + " would go nowhere");
  }
  auto armed = eval("window.webuiTestKey = null;"
                    "window.addEventListener('keydown', () => { window.webuiTestKey = true; }, { capture: true, once: true });"
                    "return 1;");
  if (!armed) return runtime::fail(armed.error());
  // An element that takes key presses has them from the toolkit, and the
  // page never hears of them.
  const auto taken = window->keys_taken();
  if (auto sent = tool({"xdotool", "key", "--clearmodifiers", name}); !sent) return runtime::fail(sent.error());
  const bool heard = turn_until(
      [&] { return window->keys_taken() > taken || value(eval("return window.webuiTestKey === true;")) == "true"; },
      std::chrono::seconds(30));
  if (!heard) {
    return runtime::fail(fmt::format("Neither the page nor the window heard {} (its focus: {}, on {})", name,
                                     value(eval("return document.hasFocus();")),
                                     value(eval(std::string(kDescribe) + "return describe(document.activeElement);"))));
  }
  return {};
}

unsigned TestWindow::pixel(int x, int y) {
  GdkWindow* gdk = gtk_widget_get_window(window->widget());
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, x, y, 1, 1);
  if (!shot) return 0xffffffffu;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  unsigned rgb = (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
  g_object_unref(shot);
  return rgb;
}

runtime::Result<std::unique_ptr<TestWindow>> open_window(dom::Element app, host::Config config) {
  if (auto d = display(); !d) return runtime::fail(d.error());
  auto w = std::make_unique<TestWindow>();
  if (config.title.empty()) config.title = "webui test";
  config.width = 1000;
  config.height = 700;
  config.data_dir = w->dir.path();
  auto window = host::Window::open(std::move(config), std::move(app));
  if (!window) return runtime::fail(window.error());
  w->window = std::move(*window);
  // A web process started beside many others on a busy machine can take far
  // longer than the 20 s of an ordinary wait to show its first page; waiting
  // longer costs nothing when it comes sooner.
  if (!turn_until([&] { return w->window->ready(); }, std::chrono::seconds(120)))
    return runtime::fail("The page never loaded within 120 s.");
  // One round trip through the page: the first patch has landed.
  if (auto r = w->eval("return 1;"); !r) return runtime::fail(r.error());
  return w;
}

namespace {

double luminance(unsigned rgb) {
  auto channel = [](unsigned v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel((rgb >> 16) & 0xff) + 0.7152 * channel((rgb >> 8) & 0xff) + 0.0722 * channel(rgb & 0xff);
}

}  // namespace

double contrast(unsigned a, unsigned b) {
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

}  // namespace webui::testing

// Fontconfig's caches and JavaScriptCore's heap live until the process ends
// by design, and GLib lets go of its quark table's old block when the table
// grows (GTK's file chooser makes it grow); without frame pointers in GLib
// that block's allocation shows as g_malloc alone. What the window's
// libraries keep is not a leak of the layer.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:^g_malloc$\n";
}
