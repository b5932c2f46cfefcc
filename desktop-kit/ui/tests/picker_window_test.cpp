// The file picker in the real web view under Xvfb: keys typed through
// xdotool, the foot's path as the page lays it out, a file chosen in the
// system's file chooser by keyboard, and files dragged in from a desktop
// program as from a file manager.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "desktop-kit/library.hpp"
#include "desktop-kit/library_pick.hpp"
#include "desktop-kit/tests/support/library_folder.hpp"
#include "desktop-kit/ui/picker.hpp"
#include "desktop-kit/ui/tests/support/kit_fixtures.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/tests/support/display.hpp"

// Xlib defines Status as a macro, which would rename the library's enum of
// that name: its header comes after the library's, and the macro goes.
#include <gdk/gdkx.h>
#undef Status

namespace {

namespace fs = std::filesystem;
namespace lib = desktop_kit::library;
using namespace std::chrono_literals;
using namespace desktop_kit::ui::testing;
using namespace webui::testing;

struct Picking {
  std::vector<std::vector<fs::path>> picked;
  int closes = 0;
  std::vector<std::string> owner_keys;
};
Picking* picking = nullptr;

// The picker under an owner that listens for its own shortcuts.
Element Owner() {
  auto want = lib::pick::Want("velmorin", "Open a recording to split").with_extensions({"mp3", "wav"});
  return el("div")
      .style("width: 1000px; height: 700px")
      .on("keydown", [](webui::dom::Event& e) { picking->owner_keys.push_back(e.code); })
      .child(webui::dom::component(
          desktop_kit::ui::picker::FilePicker,
          desktop_kit::ui::picker::FilePickerProps{
              want, Callback<std::vector<fs::path>>([](std::vector<fs::path> p) { picking->picked.push_back(p); }),
              Callback<>([] { ++picking->closes; })}));
}

webui::host::Config plain_page() {
  webui::host::Config config;
  config.stylesheets.push_back("body { margin: 0; }");
  return config;
}

// One item whose file has a name long enough that the foot cannot show the
// whole path.
struct Fixture {
  desktop_kit::testing::LibraryFolder library;
  runtime::testing::ScratchDir files;
  fs::path first = files.write("first take of a very long evening " + std::string(120, 'x') + " end.mp3", "x");
  Picking state;

  Fixture() {
    picking = &state;
    lib::Item item;
    item.id = "velmorin:first";
    item.app = "velmorin";
    item.title = "first take";
    item.status = lib::Status::Planned;
    item.files = {lib::File{first, lib::Role::Audio}};
    EXPECT_TRUE(lib::write(library.folder, item));
  }
};

std::string search_value(webui::testing::TestWindow& t) {
  return value(t.eval("return document.querySelector('.kit-lib-search').value;"));
}

TEST(PickerWindow, SpaceTypesIntoTheSearchEnterPicksTheFirstFileAndEscapeCloses) {
  Fixture f;
  auto w = open_window(webui::dom::component(Owner), plain_page());
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  t.focus();
  // The search field has the focus from the start.
  ASSERT_TRUE(turn_until([&] { return value(t.eval("return document.activeElement.className;")) == "kit-lib-search"; }));
  {
    auto pressed = t.key("f");
    ASSERT_TRUE(pressed) << pressed.error().message();
  }
  ASSERT_TRUE(turn_until([&] { return search_value(t) == "f"; })) << search_value(t);
  ASSERT_TRUE(tool({"xdotool", "type", "--delay", "50", " t"}));
  ASSERT_TRUE(turn_until([&] { return search_value(t) == "f t"; })) << search_value(t);
  EXPECT_TRUE(turn_until([&] { return value(t.eval("return document.querySelectorAll('.kit-pick-row').length;")) == "1"; }));

  // Pointed at, the row's path shows in the foot: cut at its start, its end
  // visible, and its characters drawn in their order.
  auto at = t.eval("const r = document.querySelector('.kit-pick-row').getBoundingClientRect();"
                   "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  ASSERT_TRUE(at && at->is_array()) << value(at);
  ASSERT_TRUE(tool({"xdotool", "mousemove", "--sync", "--window", t.xid(), std::to_string((*at)[0].get<int>()),
                    std::to_string((*at)[1].get<int>())}));
  ASSERT_TRUE(turn_until([&] {
    return value(t.eval("return document.querySelector('.kit-pick-path').textContent;")) == f.first.string();
  }));
  auto layout = t.eval(R"js(
    const span = document.querySelector('.kit-pick-path');
    const text = span.firstChild;
    const box = (i) => { const r = document.createRange(); r.setStart(text, i); r.setEnd(text, i + 1);
                         return r.getBoundingClientRect(); };
    const s = span.getBoundingClientRect(), first = box(0), second = box(1), last = box(text.length - 1);
    return { inOrder: first.left < second.left, startCut: first.left < s.left, endShown: last.right <= s.right + 1 };
  )js");
  ASSERT_TRUE(layout && layout->is_object()) << value(layout);
  EXPECT_EQ(*layout, (nlohmann::json{{"inOrder", true}, {"startCut", true}, {"endShown", true}}));

  ASSERT_TRUE(tool({"xdotool", "key", "Return"}));
  ASSERT_TRUE(turn_until([&] { return !f.state.picked.empty(); }));
  EXPECT_EQ(f.state.picked, std::vector<std::vector<fs::path>>{{f.first}});
  ASSERT_TRUE(tool({"xdotool", "key", "Escape"}));
  ASSERT_TRUE(turn_until([&] { return f.state.closes == 1; }));
  // Not one of those keys reached the owner's shortcuts.
  EXPECT_TRUE(f.state.owner_keys.empty()) << f.state.owner_keys.size();
}

TEST(PickerWindow, EscapeClosesOnceAlsoAfterAClickOnTheHeadingTookTheFocusOutOfTheWindow) {
  Fixture f;
  auto w = open_window(webui::dom::component(Owner), plain_page());
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  t.focus();
  const std::string focus_inside = "return !!document.activeElement.closest('.kit-pick-window');";
  ASSERT_TRUE(turn_until([&] { return value(t.eval(focus_inside)) == "true"; }));
  // The heading is plain text: a click there leaves no element of the window
  // with the focus.
  {
    auto clicked = t.click(".kit-pick-head h2");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  ASSERT_TRUE(turn_until([&] { return value(t.eval(focus_inside)) == "false"; }));
  ASSERT_TRUE(tool({"xdotool", "key", "Escape"}));
  EXPECT_TRUE(turn_until([&] { return f.state.closes == 1; })) << f.state.closes;
  // With the focus back in the search field, one press still closes once.
  {
    auto clicked = t.click(".kit-lib-search");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  ASSERT_TRUE(turn_until([&] { return value(t.eval(focus_inside)) == "true"; }));
  ASSERT_TRUE(tool({"xdotool", "key", "Escape"}));
  EXPECT_TRUE(turn_until([&] { return f.state.closes == 2; })) << f.state.closes;
  turn_for(500ms);
  EXPECT_EQ(f.state.closes, 2);
  EXPECT_TRUE(f.state.owner_keys.empty()) << f.state.owner_keys.size();
}

TEST(PickerWindow, TheFootsSentenceIsDrawnInItsOrderEndingWithItsFullStop) {
  Fixture f;
  // The pointer rests in a corner, away from the rows, which would point at a file.
  ASSERT_TRUE(display());
  ASSERT_TRUE(tool({"xdotool", "mousemove", "--sync", "2", "2"}));
  auto w = open_window(webui::dom::component(Owner), plain_page());
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  // Nothing pointed at: the foot holds its sentence, laid out right to left
  // for the paths it shows otherwise.
  auto layout = t.eval(R"js(
    const span = document.querySelector('.kit-pick-path');
    const text = span.firstChild;
    const lefts = [];
    for (let i = 0; i < text.length; ++i) {
      const r = document.createRange(); r.setStart(text, i); r.setEnd(text, i + 1);
      lefts.push(r.getBoundingClientRect().left);
    }
    let ordered = true;
    for (let i = 1; i < lefts.length; ++i) ordered = ordered && lefts[i] > lefts[i - 1];
    return { text: text.data, ordered, stopLast: lefts[lefts.length - 1] === Math.max(...lefts) };
  )js");
  ASSERT_TRUE(layout && layout->is_object()) << value(layout);
  EXPECT_EQ(*layout, (nlohmann::json{{"text", "Files stay where each app keeps them."}, {"ordered", true},
                                     {"stopLast", true}}));
}

// The system's file chooser that a click on the file input opened.
GtkWidget* open_chooser() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* i = windows; i; i = i->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data))) found = GTK_WIDGET(i->data);
  }
  g_list_free(windows);
  return found;
}

TEST(PickerWindow, AFileChosenInTheSystemsChooserReachesOnPickWithItsPathAndJoinsTheLibrary) {
  Fixture f;
  const fs::path chosen = f.files.write("other take & more.wav", "x");
  auto w = open_window(webui::dom::component(Owner), plain_page());
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  t.focus();
  ASSERT_TRUE(turn_until([&] { return open_chooser() == nullptr; }));
  {
    auto clicked = t.click(".kit-pick-disk");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(turn_until([&] { return (chooser = open_chooser()) != nullptr; })) << "no file chooser came";
  // A chooser left open by a failure here would take the next test's input.
  struct Closer {
    ~Closer() {
      if (GtkWidget* left = open_chooser()) gtk_dialog_response(GTK_DIALOG(left), GTK_RESPONSE_CANCEL);
      turn_until([] { return open_chooser() == nullptr; }, 5s);
    }
  } closer;
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
  // The dialog takes the keyboard once the X server has mapped it.
  ASSERT_TRUE(turn_until([&] {
    if (!gtk_widget_get_mapped(chooser)) return false;
    const auto xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(chooser)));
    return tool({"timeout", "5", "xdotool", "windowfocus", "--sync", xid}).has_value();
  }, 15s));
  // The location field, typed into as a user would; the chooser answers once
  // it reads the typed path.
  ASSERT_TRUE(turn_until([&] {
    (void)tool({"xdotool", "key", "ctrl+l"});
    turn_for(200ms);
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(chooser));
    return focus && GTK_IS_ENTRY(focus);
  }));
  ASSERT_TRUE(tool({"xdotool", "type", "--delay", "20", chosen.string()}));
  std::string typed;
  ASSERT_TRUE(turn_until([&] {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(chooser));
    typed = focus && GTK_IS_ENTRY(focus) ? gtk_entry_get_text(GTK_ENTRY(focus)) : "(no field)";
    return typed == chosen.string();
  })) << typed;
  // The field's completion may take the first Return for itself: Return
  // again while the chooser stays open.
  bool answered = false;
  for (int i = 0; i < 3 && !answered; ++i) {
    ASSERT_TRUE(tool({"xdotool", "key", "Return"}));
    answered = turn_until([&] { return open_chooser() == nullptr; }, 5s);
  }
  ASSERT_TRUE(answered);
  ASSERT_TRUE(turn_until([&] { return !f.state.picked.empty(); }));
  EXPECT_EQ(f.state.picked, std::vector<std::vector<fs::path>>{{chosen}});
  // Kept by the document writer, which the pick does not wait for.
  EXPECT_TRUE(turn_until([&] { return lib::get("library:" + chosen.string()).has_value(); }));
  // Listed once kept, beside the item that was there.
  EXPECT_TRUE(turn_until([&] { return value(t.eval("return document.querySelectorAll('.kit-pick-row').length;")) == "2"; }));
}

TEST(PickerWindow, FilesDroppedFromTheDesktopReachOnPickWithTheirPaths) {
  Fixture f;
  const fs::path a = f.files.write("one take.wav", "x");
  const fs::path b = f.files.write("two &lt; <b>take.mp3", "x");
  auto w = open_window(webui::dom::component(Owner), plain_page());
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  bool over = false;
  ASSERT_TRUE(webui::testing::drag_files_in(WEBUI_DRAG_SOURCE, {a, b}, 500, 360, [&] {
    // The window shows that it takes the drop.
    over = turn_until([&] {
      return value(t.eval("return document.querySelector('.kit-pick-window').className;")) ==
             "kit-pick-window kit-drop-over";
    }, 5s);
  }));
  EXPECT_TRUE(over);
  ASSERT_TRUE(turn_until([&] { return !f.state.picked.empty(); }));
  ASSERT_EQ(f.state.picked.size(), 1u);
  auto got = f.state.picked[0];
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<fs::path>{a, b}));
  // Kept by the document writer, which the pick does not wait for.
  EXPECT_TRUE(turn_until([&] {
    return lib::get("library:" + a.string()).has_value() && lib::get("library:" + b.string()).has_value();
  }));
  EXPECT_EQ(value(t.eval("return document.querySelector('.kit-pick-window').className;")), "kit-pick-window");
}

}  // namespace
