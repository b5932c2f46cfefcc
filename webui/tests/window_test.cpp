// What the host window decides for the page, seen from outside: where links
// and scripts may take it, which commands its context menu offers, and what
// the system's file chooser is asked for. Input comes through the X server.
#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "runtime/async.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/asset.hpp"
#include "webui/dom.hpp"
#include "webui/host.hpp"
#include "webui/tests/support/display.hpp"

namespace {

using namespace webui::dom;
using webui::testing::open_window;
using webui::testing::TestWindow;
using webui::testing::value;
using webui::testing::tool;
using webui::testing::turn_for;
using webui::testing::turn_until;

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Window, NavigationStaysInTheAppAndNewWindowsOpenInTheDesktopsBrowser) {
  // The desktop's opener is a stub on PATH that writes down what it was given.
  runtime::testing::ScratchDir dir;
  const auto record = dir / "opened.txt";
  auto stub = dir.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$WEBUI_TEST_OPENED\"\n");
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  runtime::testing::EnvScope path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  runtime::testing::EnvScope opened("WEBUI_TEST_OPENED", record.string());

  const std::string page_link = "https://example.invalid/away";
  const std::string new_window = "https://example.invalid/feedback?app=velmorin&v=1";
  auto app = el("div").style("display: flex; flex-direction: column; gap: 30px; padding: 20px").add(
      el("a").cls("away").attr("href", page_link).text("same window"),
      el("a").cls("blank").attr("href", new_window).attr("target", "_blank").text("new window"),
      el("a").cls("file").attr("href", "file:///etc/hostname").attr("target", "_blank").text("a file"));
  auto w = open_window(app);
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  const auto start = value(t.eval("return location.href;"));

  {
    auto clicked = t.click(".away");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  {
    auto clicked = t.click(".blank");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  {
    auto clicked = t.click(".file");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  ASSERT_TRUE(t.eval("location.href = 'file:///etc/hostname'; return 1;"));
  EXPECT_TRUE(turn_until([&] { return lines_of(record).size() >= 1; }));
  turn_for(std::chrono::milliseconds(500));
  // Only what a browser shows went to the browser, each once; the page
  // itself never left the application.
  EXPECT_EQ(lines_of(record), (std::vector<std::string>{new_window}));
  EXPECT_EQ(value(t.eval("return location.href;")), start);
  EXPECT_EQ(value(t.eval("return document.querySelector('.away') !== null;")), "true");
}

// The labels of the menus this process shows now.
std::vector<std::string> shown_menu_items() {
  std::vector<std::string> out;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (!child || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i; i = i->next) {
      if (!GTK_IS_MENU_ITEM(i->data)) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
      if (label && *label) out.emplace_back(label);
    }
    g_list_free(items);
  }
  g_list_free(windows);
  return out;
}

// The page runs web content, and what it posts reaches the host inside the
// toolkit's callback: a message of a wrong shape is passed over, and numbers
// out of range arrive saturated, while the page goes on working.
TEST(Window, MessagesOfAWrongShapeFromThePageArePassedOver) {
  int clicks = 0;
  int button = 0;
  unsigned buttons = 0;
  auto app = el("div").cls("target").style("padding: 20px").on("click", [&](Event& e) {
    ++clicks;
    button = e.button;
    buttons = e.buttons;
  }).text("target");
  auto w = open_window(app);
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  ASSERT_TRUE(t.eval(R"(
    const post = (m) => window.webkit.messageHandlers.webui.postMessage(JSON.stringify(m));
    const id = document.querySelector('.target').__webui.id;
    post({ eval: 'x', value: 1 });
    post({ eval: -5 });
    post({ chooser: 'x' });
    post({ chooser: [1] });
    post({ node: 'x', kind: 'click', data: {} });
    post({ node: id, kind: 'click', bubbles: 'x', data: { file: 'x' } });
    post({ node: id, kind: 3, data: 5 });
    post({ node: id, kind: 'click', data: { button: 1e300, buttons: 1e300, mode: -1e300 } });
    return 1;)"));
  EXPECT_EQ(value(t.eval("return 6 * 7;")), "42");
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(button, std::numeric_limits<int>::max());
  EXPECT_EQ(buttons, std::numeric_limits<unsigned>::max());
}

TEST(Window, TheContextMenuOffersNoHistoryOrReload) {
  auto app = el("div").style("display: flex; flex-direction: column; gap: 40px; padding: 40px").add(
      el("p").cls("text").text("Some text to point at"), el("a").cls("link").attr("href", "#elsewhere").text("a link"));
  auto w = open_window(app);
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  // A page with history: Back would mean something here.
  ASSERT_TRUE(t.eval("history.pushState({}, '', '#two'); return 1;"));
  t.focus();
  auto menu_after_right_click = [&](const char* selector) {
    std::vector<std::string> items;
    {
      auto clicked = t.click(selector, 3);
      EXPECT_TRUE(clicked) << clicked.error().message();
    }
    turn_until([&] { return !(items = shown_menu_items()).empty(); }, std::chrono::seconds(3));
    (void)tool({"xdotool", "key", "Escape"});
    turn_until([&] { return shown_menu_items().empty(); }, std::chrono::seconds(3));
    return items;
  };
  // Over plain text the web view offers nothing but history and reload: no
  // menu at all then.
  EXPECT_EQ(menu_after_right_click(".text"), std::vector<std::string>{});
  // Over a link the menu is there, without them.
  auto items = menu_after_right_click(".link");
  std::ostringstream all;
  for (const auto& i : items) all << i << " | ";
  EXPECT_FALSE(items.empty());
  for (const char* gone : {"_Back", "_Forward", "_Reload", "_Stop"}) {
    EXPECT_EQ(std::count(items.begin(), items.end(), gone), 0) << all.str();
  }
}

// The system's file chooser that a click on a file input opened.
GtkFileChooser* open_file_chooser() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_FILE_CHOOSER(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Clicks the input and waits for its chooser. The click waits for the last
// chooser's grab to be let go, since a press before that never reaches the
// page.
GtkFileChooser* click_for_chooser(TestWindow& t, const std::string& selector) {
  GtkFileChooser* chooser = nullptr;
  auto clicked = t.click(selector);
  EXPECT_TRUE(clicked) << clicked.error().message();
  if (!clicked) return nullptr;
  turn_until([&] { return (chooser = open_file_chooser()) != nullptr; });
  return chooser;
}

bool passes(GtkFileFilter* filter, const char* name, const char* mime) {
  GtkFileFilterInfo info{};
  info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_MIME_TYPE);
  info.display_name = name;
  info.mime_type = mime;
  return gtk_file_filter_filter(filter, &info);
}

TEST(Window, FileInputsGetTheSystemsChooserWithTheirAcceptListAndMultipleFlag) {
  runtime::testing::ScratchDir dir;
  auto take = dir.write("one take.wav", "x");
  auto picked = dir.write("two &lt; <b>take.MP3", "x");
  dir.write("notes.txt", "x");
  std::vector<std::vector<std::filesystem::path>> changes;
  auto input = [&](const char* cls, const char* accept, bool multiple) {
    return el("input")
        .cls(cls)
        .attr("type", "file")
        .attr_if(*accept != 0, "accept", accept)
        .multiple(multiple)
        .on("change", [&](Event& e) { changes.push_back(e.files); });
  };
  auto app = el("div").style("display: flex; flex-direction: column; gap: 40px; padding: 40px").add(
      input("many", ".wav,.mp3, audio/flac", true), input("one", "", false));
  auto w = open_window(app);
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  t.focus();

  GtkFileChooser* chooser = click_for_chooser(t, ".many");
  ASSERT_TRUE(chooser);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 1u);
  auto* filter = GTK_FILE_FILTER(filters->data);
  g_slist_free(filters);
  struct Case {
    const char* name;
    const char* mime;
    bool shown;
  };
  for (const Case& c : {Case{"take.wav", "audio/x-wav", true}, Case{"TAKE.WAV", "audio/x-wav", true},
                        Case{"set.mp3", "audio/mpeg", true}, Case{"set.flac", "audio/flac", true},
                        Case{"notes.txt", "text/plain", false}, Case{"take.wav.part", "application/octet-stream", false}}) {
    EXPECT_EQ(passes(filter, c.name, c.mime), c.shown) << c.name;
  }
  // Everything the chooser lists in the folder, once it has loaded: the
  // filter keeps the notes out.
  gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
  auto selected = [&] {
    std::vector<std::filesystem::path> out;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n; n = n->next) out.emplace_back(static_cast<char*>(n->data));
    g_slist_free_full(names, g_free);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::filesystem::path> both{take, picked};
  ASSERT_TRUE(turn_until([&] {
    gtk_file_chooser_select_all(chooser);
    turn_for(std::chrono::milliseconds(50));
    return selected() == both;
  })) << selected().size();
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(turn_until([&] { return !changes.empty(); }));
  auto got = changes.back();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, both);
  EXPECT_EQ(value(t.eval("return Array.from(document.querySelector('.many').files, f => f.name).sort().join('|');")),
            "one take.wav|two &lt; <b>take.MP3");

  // An input without an accept list or the multiple flag: one file, any file.
  ASSERT_TRUE(turn_until([&] { return open_file_chooser() == nullptr; }));
  ASSERT_TRUE(chooser = click_for_chooser(t, ".one"));
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  filters = gtk_file_chooser_list_filters(chooser);
  EXPECT_EQ(g_slist_length(filters), 0u);
  g_slist_free(filters);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  turn_for(std::chrono::milliseconds(300));
  EXPECT_EQ(changes.size(), 1u);
}

TEST(Window, TheWindowCarriesItsIconAndBackgroundAndAsksForFoldersAndTheFocus) {
  webui::host::Config config;
  config.icon = webui::host::Icon{64, 64, {}};
  for (int i = 0; i < 64 * 64; ++i) config.icon->rgba.insert(config.icon->rgba.end(), {0xd0, 0x30, 0x30, 0xff});
  config.background = {0x20, 0x40, 0x60, 0xff};
  config.stylesheets.push_back("body { margin: 0; }");
  auto w = open_window(el("p").text("x"), config);
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  auto icon = tool({"xprop", "-id", t.xid(), "_NET_WM_ICON"});
  ASSERT_TRUE(icon) << icon.error().message();
  EXPECT_NE(icon->find("64 x 64"), std::string::npos) << icon->substr(0, 200);
  // The page paints no background of its own: the window's shows.
  EXPECT_TRUE(turn_until([&] { return t.pixel(500, 400) == 0x204060u; })) << std::hex << t.pixel(500, 400);

  runtime::testing::ScratchDir dir;
  runtime::async::Scope scope;
  std::vector<std::optional<std::filesystem::path>> answers;
  auto ask = [&] {
    scope.spawn([](webui::render::Page& page, auto& out) -> runtime::async::Task<void> {
      out.push_back(co_await page.choose_folder("Open a folder"));
    }(t.window->page(), answers));
  };
  auto folder_chooser = [] {
    GtkFileChooser* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* i = windows; i; i = i->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data)) &&
          gtk_file_chooser_get_action(GTK_FILE_CHOOSER(i->data)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
        found = GTK_FILE_CHOOSER(i->data);
      }
    }
    g_list_free(windows);
    return found;
  };
  GtkFileChooser* chooser = nullptr;
  ask();
  ASSERT_TRUE(turn_until([&] { return (chooser = folder_chooser()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Open a folder");
  ASSERT_TRUE(gtk_file_chooser_set_filename(chooser, dir.path().c_str()));
  ASSERT_TRUE(turn_until([&] {
    char* name = gtk_file_chooser_get_filename(chooser);
    bool there = name && dir.path() == name;
    g_free(name);
    return there;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(turn_until([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers[0], dir.path());
  ask();
  ASSERT_TRUE(turn_until([&] { return (chooser = folder_chooser()) != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(turn_until([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers[1], std::nullopt);

  // The user clicked in the window, then went to another one, which has the
  // keyboard now; the page asks for it back.
  {
    auto clicked = t.click("p");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  turn_for(std::chrono::milliseconds(200));
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show_all(other);
  turn_for(std::chrono::milliseconds(200));
  auto other_id = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(other)));
  ASSERT_TRUE(tool({"xdotool", "windowfocus", "--sync", other_id}));
  auto focused = [&] {
    auto got = tool({"xdotool", "getwindowfocus"});
    return got ? got->substr(0, got->find('\n')) : std::string();
  };
  EXPECT_EQ(focused(), other_id);
  t.window->page().focus_window();
  EXPECT_TRUE(turn_until([&] { return focused() == t.xid(); })) << focused();
  gtk_widget_destroy(other);
}

// Until the page can paint, the window shows the background it was given,
// not the toolkit's own; the page then paints its first frame in the look its
// first-paint script set, never the look before it.
TEST(Window, TheBackgroundShowsUntilThePagePaintsAndThePageFirstPaintsInItsOwnLook) {
  auto display = webui::testing::display();
  ASSERT_TRUE(display) << display.error().message();
  runtime::testing::ScratchDir dir;
  webui::host::Config config;
  config.title = "first frame";
  config.width = 1000;
  config.height = 700;
  config.data_dir = dir.path();
  config.background = {0x20, 0x40, 0x60, 0xff};
  // The page cannot paint before its style sheet is whole, and the sheet
  // waits for an import the test answers when it wants.
  config.stylesheets.push_back("@import url('/held/look.css');"
                               " body { margin: 0; background: #ffffff; } body.first { background: #00ff00; }");
  config.first_paint_script = "document.body.classList.add('first');";
  auto opened = webui::host::Window::open(config, el("p").text("x"));
  ASSERT_TRUE(opened) << opened.error().message();
  auto& window = **opened;
  std::optional<webui::asset::Responder> held;
  window.page().add_asset_handler("held", [&](const webui::asset::Request&, webui::asset::Responder answer) {
    held = std::move(answer);
  });
  auto pixel = [&]() -> unsigned {
    GdkWindow* gdk = window.widget() ? gtk_widget_get_window(window.widget()) : nullptr;
    GdkPixbuf* shot = gdk ? gdk_pixbuf_get_from_window(gdk, 500, 400, 1, 1) : nullptr;
    if (!shot) return 0xffffffffu;
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    const unsigned rgb = (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
    g_object_unref(shot);
    return rgb;
  };
  ASSERT_TRUE(turn_until([&] { return held.has_value(); }));
  unsigned seen = 0;
  EXPECT_TRUE(turn_until([&] { return (seen = pixel()) == 0x204060u; })) << std::hex << seen;

  webui::asset::Response sheet;
  sheet.content_type = "text/css";
  (*held)(std::move(sheet));
  std::vector<unsigned> shown;
  EXPECT_TRUE(turn_until([&] {
    seen = pixel();
    if (shown.empty() || shown.back() != seen) shown.push_back(seen);
    return seen == 0x00ff00u;
  }));
  for (const unsigned colour : shown) EXPECT_NE(colour, 0xffffffu) << "the page painted before its script ran";
  ASSERT_TRUE(turn_until([&] { return window.ready(); }));
}

// A press through the X server lands where the page shows its target, or the
// harness says where it went instead: a test whose press went astray fails
// there, naming what took it, not later on what the press should have done.
TEST(Window, APressLandsOnItsTargetOrSaysWhatTookIt) {
  auto app = el("div").add(
      el("button").cls("open").style("position: absolute; left: 40px; top: 40px; width: 120px; height: 30px").text("open"),
      el("button").cls("covered").style("position: absolute; left: 40px; top: 120px; width: 120px; height: 30px").text("covered"),
      el("div").cls("cover").style("position: absolute; left: 20px; top: 110px; width: 300px; height: 50px"),
      el("button").cls("later").style("position: absolute; left: 40px; top: 220px; width: 120px; height: 30px").text("later"),
      el("div").cls("veil").style("position: absolute; left: 20px; top: 210px; width: 300px; height: 50px; display: none"));
  auto w = open_window(app);
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  ASSERT_TRUE(t.eval("window.pressed = [];"
                     "for (const b of document.querySelectorAll('button'))"
                     "  b.addEventListener('click', () => pressed.push(b.className));"
                     "return 1;"));
  auto pressed = [&] { return value(t.eval("return pressed.join(' ');")); };

  {
    auto clicked = t.click(".open");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  EXPECT_TRUE(turn_until([&] { return pressed() == "open"; })) << pressed();

  // Something in front of the target: nothing is pressed, and the failure
  // names what lies there.
  auto covered = t.click(".covered");
  ASSERT_FALSE(covered);
  EXPECT_NE(covered.error().message().find("div.cover"), std::string::npos) << covered.error().message();

  // The page puts something in front while the pointer comes: the press
  // went there, and the failure says so.
  ASSERT_TRUE(t.eval("document.addEventListener('mousemove', () => {"
                     "  document.querySelector('.veil').style.display = 'block'; }); return 1;"));
  auto veiled = t.click(".later");
  ASSERT_FALSE(veiled);
  EXPECT_NE(veiled.error().message().find("went to div.veil"), std::string::npos) << veiled.error().message();
  EXPECT_EQ(pressed(), "open");
}

}  // namespace

namespace {

// What the test of key presses taken from the toolkit switches and records.
struct TakeCase {
  webui::Signal<Default> taking{Default::Take};
  std::vector<Event> keys;
  // Whether a press given to the handler turns its taking on.
  bool take_after = false;
};
TakeCase* take_case = nullptr;

Element taking_view() {
  return el("div").add(el("div")
                           .cls("taker")
                           .attr("tabindex", "0")
                           .style("position: absolute; left: 0; top: 0; width: 400px; height: 200px")
                           .on(
                               "keydown",
                               [](Event& e) {
                                 take_case->keys.push_back(e);
                                 if (take_case->take_after) take_case->taking.set(Default::Take);
                               },
                               take_case->taking.get())
                           .add(el("button").cls("inner").text("inner")),
                       el("input").cls("outside").style("position: absolute; left: 0; top: 240px; width: 200px"));
}

std::string describe_keys(const std::vector<Event>& keys) {
  std::string out;
  for (const auto& e : keys) {
    out +=
        fmt::format("{}/{}{}{}{}{}{} ", e.key, e.code, e.modifiers.alt ? " alt" : "", e.modifiers.ctrl ? " ctrl" : "",
                    e.modifiers.meta ? " meta" : "", e.modifiers.shift ? " shift" : "", e.repeat ? " repeat" : "");
  }
  return out;
}

}  // namespace

// Key presses meant for an element that takes them reach its handler from the
// toolkit and never the page, and read as the page reads the same presses
// when the element only prevents their default: key, code, modifiers and a
// key pressed again while down. Focus on an element inside it still goes
// there; focus outside it, or an element that no longer takes them, leaves
// the presses to the page.
TEST(Window, KeysAnElementTakesComeFromTheToolkitAsThePageReadsThem) {
  TakeCase c;
  take_case = &c;
  auto w = open_window(component(taking_view));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  t.focus();
  ASSERT_TRUE(
      t.eval("window.heard = [];"
             "document.addEventListener('keydown', (e) => heard.push(e.code), { capture: true });"
             "document.querySelector('.taker').focus(); return 1;"));

  // Each press by itself, then a key held down until the X server repeats it.
  const std::vector<std::string> presses = {
      "Tab",  "shift+Tab", "period", "comma",   "ctrl+z", "Return", "m",           "shift+m", "space", "Escape",
      "Left", "Next",      "alt+x",  "super+x", "KP_1",   "Delete", "bracketleft", "grave",   "F9",    "ctrl+shift+z",
  };
  auto press_all = [&] {
    c.keys.clear();
    for (const auto& p : presses) ASSERT_TRUE(tool({"xdotool", "key", "--clearmodifiers", p}));
    ASSERT_TRUE(tool({"xdotool", "keydown", "a"}));
    const bool repeated = turn_until([&] {
      return std::count_if(c.keys.begin(), c.keys.end(), [](const Event& e) { return e.code == "KeyA"; }) >= 3;
    });
    ASSERT_TRUE(tool({"xdotool", "keyup", "a"}));
    ASSERT_TRUE(repeated) << describe_keys(c.keys);
    ASSERT_TRUE(tool({"xdotool", "key", "F10"}));
    ASSERT_TRUE(turn_until([&] { return !c.keys.empty() && c.keys.back().code == "F10"; })) << describe_keys(c.keys);
    // However often the server repeated it: the first press and one repeat.
    auto first_a = std::find_if(c.keys.begin(), c.keys.end(), [](const Event& e) { return e.code == "KeyA"; });
    c.keys.erase(first_a + 2, c.keys.end() - 1);
  };

  press_all();
  const auto taken = c.keys;
  const auto taken_count = t.window->keys_taken();
  EXPECT_GE(taken_count, taken.size());
  EXPECT_EQ(value(t.eval("return heard.length;")), "0");
  ASSERT_GE(taken.size(), presses.size());
  // The held key: its first press, then one the keyboard repeats.
  ASSERT_GE(taken.size(), 3u);
  EXPECT_FALSE(taken[taken.size() - 3].repeat);
  EXPECT_TRUE(taken[taken.size() - 2].repeat);

  // The same presses through the page.
  c.taking.set(Default::Prevent);
  t.window->root().flush();
  press_all();
  EXPECT_EQ(t.window->keys_taken(), taken_count);
  EXPECT_NE(value(t.eval("return heard.length;")), "0");
  EXPECT_EQ(describe_keys(taken), describe_keys(c.keys));

  // Focus on an element inside the one that takes keys.
  c.taking.set(Default::Take);
  t.window->root().flush();
  ASSERT_TRUE(t.eval("document.querySelector('.inner').focus(); return 1;"));
  c.keys.clear();
  const auto before = t.window->keys_taken();
  ASSERT_TRUE(tool({"xdotool", "key", "period"}));
  ASSERT_TRUE(turn_until([&] { return !c.keys.empty(); }));
  EXPECT_EQ(c.keys.at(0).code, "Period");
  EXPECT_EQ(t.window->keys_taken(), before + 1);

  // Focus outside it: the letter is typed into the field.
  ASSERT_TRUE(t.eval("document.querySelector('.outside').focus(); return 1;"));
  c.keys.clear();
  ASSERT_TRUE(tool({"xdotool", "type", "q"}));
  ASSERT_TRUE(turn_until([&] { return value(t.eval("return document.querySelector('.outside').value;")) == "q"; }));
  EXPECT_TRUE(c.keys.empty()) << describe_keys(c.keys);
  EXPECT_EQ(t.window->keys_taken(), before + 1);

  // A press the page leaves alone comes back to the window from the web view;
  // the handler that turned the taking on at the first must not get it again.
  c.taking.set(Default::Allow);
  t.window->root().flush();
  ASSERT_TRUE(t.eval("document.querySelector('.taker').focus(); return 1;"));
  c.keys.clear();
  c.take_after = true;
  ASSERT_TRUE(tool({"xdotool", "key", "Escape"}));
  ASSERT_TRUE(turn_until([&] { return !c.keys.empty(); }));
  c.take_after = false;
  ASSERT_TRUE(tool({"xdotool", "key", "F10"}));
  ASSERT_TRUE(turn_until([&] { return c.keys.back().code == "F10"; })) << describe_keys(c.keys);
  EXPECT_EQ(describe_keys(c.keys), "Escape/Escape F10/F10 ");
  take_case = nullptr;
}
