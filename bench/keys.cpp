// A key press as the user sees it: the program itself in its real window under
// Xvfb, on a recording made now by sox with silences the analysis splits at;
// each key is timed from its press to the first change of the screen where the
// review line sits. Side by side, interleaved round by round, two references
// in windows of the same size, each a WebKitGTK page of its own process that
// makes the change of the review line by hand in its key handler:
// - the same-document page holds the program's own page as it stood on this
//   recording at this size (bench/keys_page.html: the markup with its
//   stylesheets, the waveforms, sidebar, export bar and track list, taken
//   from the running program's page with its bridge script left out), and
//   besides the review line moves or hands on the current split's markers in
//   both waveform views as the program does. The ratio against it is what the
//   program adds to the page's own style, layout and paint of that document:
//   reading the key, the message to the host, the operation, the render and
//   the patch;
// - the one-line page holds the review line alone, the floor of any page on
//   this display; its figures are shown beside, without a goal.
// Keys: Tab (review the next split; Shift+Tab, the previous one, every other
// round), period and comma (move the split later, earlier) and Control+Z
// (undo). On the program Tab also moves the detail view onto the split, which
// redraws its waveform; the references leave their waveforms as they are.
// Goals: each key's median within 1.2 x the same-document page's, and under
// 50 ms.
//
// The reference was the one-line page alone until a key press was traced from
// the X event to the screen: the program's own share (GTK, the page's key
// event, the message to the host, the operation, the render and a patch of 7
// operations for a nudge, the page applying it with style and layout) ends
// within 5 to 15 ms of the press; the rest is the web process painting the
// changed parts of the whole editor with llvmpipe (about 120 CPU-ms a press,
// 40 of them without the waveform views), which the one-line page never has
// to. Measured at a load of 25 on 8 cores, medians of 5 rounds: Tab 250 ms
// against 189 (same document) and 85 (one line), period 146 / 158 / 45,
// comma 158 / 151 / 48, Control+Z 195 / 184 / 59. That painting went
// through GL, which llvmpipe draws in software; on a quiet machine without a
// GPU it still held the same-document page at 77-81 ms a press. Painted on
// the CPU and composited through GL (`webui::host::paint_on_the_cpu_without_a_gpu`,
// which the program's window and both references take), the same page takes
// 33-38 ms and the program 33-42 ms.
// The page's markup is a snapshot: after a change of the editor's markup it
// is taken again from the program on this recording (the document's outerHTML
// once the first presses are done, without the bridge script, each of the
// program's stylesheets left as an empty `<style data-file="...">` naming its
// file), or the reference no longer holds what the program shows. The
// stylesheets themselves are read from the checkout at every run.
//
// The screen is read as a user would see it, with XGetImage of the strip
// where the program's review line sits in its 1280 x 820 window (both
// references put their line there too), compared with the strip before the
// press: the program's title does not change with these keys, a whole-window
// comparison would also catch the banner that comes and goes by itself, and
// the page's own idea of when it painted is what is being checked. The press
// is the X server's own synthetic key event (XTest, what xdotool sends), made
// in this process so that starting a tool is not part of the figure; xdotool
// raises and focuses the windows.
//
//   ./dev bench keys [--rounds N] [--accelerated-bare]
// N rounds, 7 by default. The references composite as WebKitGTK does by
// default, or with --accelerated-bare always on the GL path as the program's
// window does (software GL under Xvfb).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench/bench.hpp"
#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/host.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webui::testing::tool;
using webui::testing::turn_for;
using webui::testing::turn_until;

constexpr int kWidth = 1280, kHeight = 820;

double ms(Clock::duration t) { return std::chrono::duration<double, std::milli>(t).count(); }

// ---- The reference pages (each a process of its own, as the program is)

// The one-line page: the review line and what the keys do to it, written by hand: Tab selects the
// next of five splits, period and comma move the selected one by 10 ms,
// Control+Z takes the last move back.
constexpr const char* kBarePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; background: #18181b; color: #e4e4e7; font: 13px sans-serif; }
.review { position: absolute; left: 313px; top: 455px; right: 20px; }
.current-split { font-variant-numeric: tabular-nums; }
</style></head><body>
<div class="review"><span class="current-split" id="line"></span></div>
<script>
const splits = [18, 36, 54, 72, 90];
let selected = 0;
const history = [];
const line = document.getElementById('line');
function clock(secs) {
  const m = Math.floor(secs / 60), s = secs - 60 * m;
  return m + ':' + (s < 10 ? '0' : '') + s.toFixed(3);
}
function show() {
  line.textContent = 'Split ' + (selected + 1) + ' at ' + clock(splits[selected]) +
      ' · 3.0 s silence · silence cut (G keeps it) · suggested';
}
document.addEventListener('keydown', e => {
  if (e.code === 'Tab') {
    selected = (selected + (e.shiftKey ? splits.length - 1 : 1)) % splits.length;
  } else if (e.code === 'Period' || e.code === 'Comma') {
    history.push([selected, splits[selected]]);
    splits[selected] += e.code === 'Period' ? 0.01 : -0.01;
  } else if (e.code === 'KeyZ' && e.ctrlKey && history.length) {
    const [at, was] = history.pop();
    selected = at;
    splits[at] = was;
  } else {
    return;
  }
  e.preventDefault();
  show();
});
show();
</script></body></html>)";

// What the same-document page does to the program's page by hand: the review
// line names the next split or moves the current one by 10 ms, and the current
// split's markers in both views take the class or move with it, as the
// program's patch for the key does.
constexpr const char* kDocumentKeys = R"(<script>
(() => {
  const line = document.querySelector('.current-split');
  const starts = [...document.querySelectorAll('.tracks .track .t')].slice(1).map(t => t.textContent);
  const rest = line.textContent.replace(/^Split \d+ at \S+/, '');
  let selected = Math.max(0, Number((line.textContent.match(/^Split (\d+)/) || [0, 1])[1]) - 1);
  const moved = starts.map(() => 0);
  const history = [];
  // Per view its markers and the per cent one millisecond takes there.
  const views = [['.overview', 100 / 132000], ['.detail-wave', 100 / 20000]].map(([v, scale]) => {
    const markers = [...document.querySelectorAll(v + ' .marker')];
    return { markers, scale, current: Math.max(0, markers.findIndex(m => m.classList.contains('current'))) };
  });
  const clock = (text, ms) => {
    const [m, s] = text.split(':').map(Number);
    const t = Math.max(0, m * 60 + s + ms / 1000), mm = Math.floor(t / 60), ss = t - 60 * mm;
    return String(mm).padStart(2, '0') + ':' + (ss < 10 ? '0' : '') + ss.toFixed(3);
  };
  const show = () => {
    line.textContent = 'Split ' + (selected + 1) + ' at ' + clock(starts[selected], moved[selected]) + rest;
  };
  const hand_on = (step) => {
    selected = (selected + step + starts.length) % starts.length;
    for (const v of views) {
      v.markers[v.current].classList.remove('current');
      v.current = (v.current + step + v.markers.length) % v.markers.length;
      v.markers[v.current].classList.add('current');
    }
  };
  const move = (ms) => {
    moved[selected] += ms;
    for (const v of views) {
      const m = v.markers[v.current];
      m.style.left = (parseFloat(m.style.left) + ms * v.scale) + '%';
    }
  };
  document.addEventListener('keydown', e => {
    if (e.code === 'Tab') {
      hand_on(e.shiftKey ? -1 : 1);
    } else if (e.code === 'Period' || e.code === 'Comma') {
      const ms = e.code === 'Period' ? 10 : -10;
      history.push(ms);
      move(ms);
    } else if (e.code === 'KeyZ' && e.ctrlKey && history.length) {
      move(-history.pop());
    } else {
      return;
    }
    e.preventDefault();
    show();
  }, { capture: true });
})();
</script>)";

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program's page as the same-document page shows it, with its keys. The
// snapshot names each stylesheet the program carries by its file
// (`<style data-file="app/views/style.css">`), which is filled in here from the
// checkout, so that a change of a stylesheet reaches the reference too.
std::optional<std::string> document_page() {
  auto html = read_text(fs::path(VELMORIN_BENCH_DIR) / "keys_page.html");
  if (!html) return std::nullopt;
  constexpr std::string_view kOpen = "<style data-file=\"";
  for (std::size_t at = html->find(kOpen); at != std::string::npos; at = html->find(kOpen, at)) {
    const std::size_t name = at + kOpen.size();
    const std::size_t quote = html->find('"', name);
    const std::size_t body = html->find('>', name);
    if (quote == std::string::npos || body == std::string::npos) return std::nullopt;
    auto sheet = read_text(fs::path(VELMORIN_SOURCE_DIR) / html->substr(name, quote - name));
    if (!sheet) return std::nullopt;
    html->insert(body + 1, *sheet);
    at = body + 1 + sheet->size();
  }
  const auto end = html->rfind("</body>");
  if (end == std::string::npos) return std::nullopt;
  html->insert(end, kDocumentKeys);
  return html;
}

// A reference page in a window of its own: the same-document page with
// `document`, else the one-line page.
int bare_page(bool document, bool accelerated) {
  std::string html = kBarePage;
  if (document) {
    auto page = document_page();
    if (!page) {
      fmt::print(stderr, "couldn't read {}/keys_page.html or a stylesheet it names\n", VELMORIN_BENCH_DIR);
      return 1;
    }
    html = std::move(*page);
  }
  gtk_init(nullptr, nullptr);
  // Painted as the program's window paints, or the comparison would be of two
  // ways of painting.
  webui::host::paint_on_the_cpu_without_a_gpu();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), document ? "same-document page" : "one-line page");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GtkWidget* view = webkit_web_view_new();
  if (accelerated) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- Reading the screen

struct Box {
  int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
  void add(int x, int y) { x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y); }
  bool empty() const { return x1 < 0; }
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
};

struct ScreenReader {
  Display* x = nullptr;
  explicit ScreenReader(const std::string& name) : x(XOpenDisplay(name.c_str())) {}
  ~ScreenReader() {
    if (x) XCloseDisplay(x);
  }

  // The pixels of a part of the screen as it shows them, as bytes.
  std::string grab(int left, int top, int width, int height) {
    XImage* image = XGetImage(x, DefaultRootWindow(x), left, top, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return {};
    std::string bytes(image->data, std::size_t(image->bytes_per_line) * std::size_t(height));
    XDestroyImage(image);
    return bytes;
  }
  std::string grab(const Box& b) { return grab(b.x0, b.y0, b.width(), b.height()); }

    // Waits until `box` has shown the same for `quiet`; its pixels then.
  std::string settled(const Box& box, std::chrono::milliseconds quiet = 300ms) {
    std::string last = grab(box);
    auto since = Clock::now();
    const auto end = since + 10s;
    while (Clock::now() - since < quiet && Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      std::string now = grab(box);
      if (now != last) {
        last = std::move(now);
        since = Clock::now();
      }
    }
    return last;
  }

  // The key (with `modifier` held, unless 0) pressed and released through the
  // server's test extension.
  void press(KeySym key, KeySym modifier) {
    const KeyCode code = XKeysymToKeycode(x, key);
    const KeyCode held = modifier ? XKeysymToKeycode(x, modifier) : 0;
    if (held) XTestFakeKeyEvent(x, held, True, CurrentTime);
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    if (held) XTestFakeKeyEvent(x, held, False, CurrentTime);
    XFlush(x);
  }

  // Presses the key and times it to the first change of `box` from `before`;
  // none when nothing changed within `limit`.
  std::optional<double> timed(KeySym key, KeySym modifier, const Box& box, const std::string& before,
                              std::chrono::milliseconds limit = 3s) {
    const auto start = Clock::now();
    press(key, modifier);
    while (Clock::now() - start < limit) {
      if (grab(box) != before) return ms(Clock::now() - start);
    }
    return std::nullopt;
  }
};

// ---- The two windows

struct Key {
  const char* name;
  KeySym sym;
  KeySym modifier;  // held with it, or 0
};
// In this order every round: the nudges move the split Tab selected, undo
// takes the last of them back. Every other round Tab goes back with Shift,
// so that a recording of a few splits never runs out of a next one.
constexpr Key kKeys[] = {
    {"Tab (review the next split)", XK_Tab, 0},
    {"period (split later)", XK_period, 0},
    {"comma (split earlier)", XK_comma, 0},
    {"Control+Z (undo)", XK_z, XK_Control_L},
};
constexpr std::size_t kKeyCount = std::size(kKeys);

struct Side {
  const char* name;
  std::optional<runtime::process::Child> child;
  std::string window;
  std::vector<std::vector<double>> times{kKeyCount};
  int lost = 0;

  explicit Side(const char* n) : name(n) {}
  ~Side() {
    if (child) {
      (void)child->kill();
      (void)child->wait();
    }
  }

  bool start(runtime::process::Command& command) {
    auto started = command.in(runtime::process::Stdio::Null).out(runtime::process::Stdio::Null).spawn();
    if (!started) {
      fmt::print(stderr, "{} did not start: {}\n", name, started.error().full());
      return false;
    }
    child.emplace(std::move(*started));
    // xdotool's search fails outright when a window of another process goes
    // away while it looks through the tree: a second look then.
    auto found = tool({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                       std::to_string(child->id())});
    for (int attempt = 0; attempt < 2 && !found; ++attempt) {
      found = tool({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                    std::to_string(child->id())});
    }
    if (!found) {
      fmt::print(stderr, "{} showed no window: {}\n", name, found.error().full());
      return false;
    }
    window = found->substr(0, found->find('\n'));
    return true;
  }

  // Brings the window up and gives it the keyboard, then lets the web view
  // hear of the focus (a key before that is lost).
  void front() {
    (void)tool({"xdotool", "windowraise", window});
    (void)tool({"xdotool", "windowfocus", "--sync", window});
    turn_for(700ms);
  }
};

// The strip of the screen the review line takes in the program's window, as
// it lays out this recording.
const Box kLine{300, 450, 1259, 478};

// The first press of each key on `side` must change the review line. Pressed
// again (up to three times) while nothing changes: the web view lets the first
// key after it got the focus go by.
bool first_presses(ScreenReader& screen, Side& side) {
  side.front();
  for (const Key& key : kKeys) {
    bool changed = false;
    for (int attempt = 0; attempt < 3 && !changed; ++attempt) {
      const std::string before = screen.settled(kLine, 500ms);
      changed = screen.timed(key.sym, key.modifier, kLine, before).has_value();
    }
    if (!changed) {
      fmt::print(stderr, "{}: {} changed nothing on the review line\n", side.name, key.name);
      return false;
    }
  }
  return true;
}

void round_on(ScreenReader& screen, Side& side, bool back) {
  side.front();
  for (std::size_t k = 0; k < kKeyCount; ++k) {
    const Key& key = kKeys[k];
    const KeySym modifier = k == 0 && back ? XK_Shift_L : key.modifier;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string before = screen.settled(kLine);
      if (auto t = screen.timed(key.sym, modifier, kLine, before)) {
        side.times[k].push_back(*t);
        break;
      }
      ++side.lost;
    }
  }
}

// Whether the program has stored the recording's analysis (the splits exist).
bool analysed(const fs::path& folder) {
  std::ifstream in(folder / "velmorin.cutlist.json");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return text.find("\"detected\": true") != std::string::npos || text.find("\"detected\":true") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--bare") == 0) {
    return bare_page(std::strcmp(argv[2], "document") == 0, argc > 3);
  }
  bench::print_build();
  int rounds = 7;
  bool accelerated = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--accelerated-bare") == 0) accelerated = true;
  }

  auto display = webui::testing::display();
  if (!display) {
    fmt::print(stderr, "{}\n", display.error().full());
    return 1;
  }
  runtime::testing::ScratchDir dir;
  const fs::path folder = dir / "rec";
  fs::create_directories(folder);
  fs::create_directories(dir / "cache");
  // Twelve parts of a tone, each followed by three seconds of silence; the
  // analysis suggests splits in some of the silences (none that would leave a
  // track too short).
  const fs::path part = dir / "part.wav", recording = folder / "concert.wav";
  std::string parts;
  for (int i = 0; i < 12; ++i) parts += bench::quote(part) + " ";
  auto made = bench::run(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 8 sine 440 vol 0.5 pad 0 3 && sox {}{}",
                                     bench::quote(part), parts, bench::quote(recording)));
  if (made.first != 0) {
    fmt::print(stderr, "sox could not make the recording: {}\n", made.second);
    return 1;
  }
  (void)tool({"setxkbmap", "-display", *display, "us"});

  Side program("program");
  if (!program.start(runtime::process::Command(VELMORIN_PROGRAM)
                         .arg(recording.string())
                         .env("HOME", (dir / "home").string())
                         .env("XDG_CONFIG_HOME", (dir / "config").string())
                         .env("XDG_DATA_HOME", (dir / "data").string())
                         .env("XDG_CACHE_HOME", (dir / "cache").string())
                         .env("DISABLE_UPDATE_CHECK", "1"))) {
    return 1;
  }
  if (!turn_until([&] { return analysed(folder); }, 60s)) {
    fmt::print(stderr, "the program never stored the recording's analysis\n");
    return 1;
  }
  // The references, each started as this program with "--bare" and which page.
  auto start_reference = [&](Side& side, const char* page) {
    runtime::process::Command command(argv[0]);
    command.arg("--bare").arg(page);
    if (accelerated) command.arg("accelerated");
    return side.start(command.env("HOME", (dir / "home").string())
                          .env("XDG_DATA_HOME", (dir / "data").string())
                          .env("XDG_CACHE_HOME", (dir / "cache").string()));
  };
  Side same("same-document page"), line("one-line page");
  if (!start_reference(same, "document") || !start_reference(line, "line")) return 1;
  ScreenReader screen(*display);
  if (!screen.x) {
    fmt::print(stderr, "couldn't open {}\n", *display);
    return 1;
  }
  fmt::print("keys bench: the program on a 132 s recording with splits, beside the same document in a page of "
             "its own and a one-line page, {} x {} under Xvfb ({})\n",
             kWidth, kHeight, bench::load());
  Side* const sides[] = {&program, &same, &line};
  for (Side* side : sides) {
    if (!first_presses(screen, *side)) return 1;
  }
  {
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) (void)screen.grab(kLine);
    fmt::print("  one look at the review line takes {:.2f} ms\n\n", ms(Clock::now() - start) / 20);
  }

  // Each round starts with another of the three, so that none always follows
  // the same one.
  for (int round = 0; round < rounds; ++round) {
    const bool back = round % 2 == 1;
    for (std::size_t i = 0; i < std::size(sides); ++i) round_on(screen, *sides[(round + i) % std::size(sides)], back);
  }

  bench::Goals goals;
  fmt::print("{} rounds, medians from the press to the screen's change\n", rounds);
  for (std::size_t k = 0; k < kKeyCount; ++k) {
    const double ours = bench::median(program.times[k]), base = bench::median(same.times[k]),
                 floor = bench::median(line.times[k]);
    fmt::print("  {:<30} program {:7.1f} ms  same document {:6.1f} ms  ratio {:5.2f} (goal 1.2){}  under 50 ms{}\n",
               kKeys[k].name, ours, base, ours / base, goals.mark(ours / base <= 1.2), goals.mark(ours < 50));
    fmt::print("  {:<30} one-line page {:6.1f} ms  ratio {:5.2f}\n", "", floor, ours / floor);
    fmt::print("  {:<30} program [{:.1f}]  same document [{:.1f}]  one line [{:.1f}]\n", "",
               fmt::join(program.times[k], " "), fmt::join(same.times[k], " "), fmt::join(line.times[k], " "));
  }
  if (program.lost + same.lost + line.lost > 0) {
    fmt::print("  presses that changed nothing in 3 s (pressed again): program {}, same document {}, one line {}\n",
               program.lost, same.lost, line.lost);
  }
  fmt::print("\n({} at the end)\n", bench::load());
  return goals.status();
}
