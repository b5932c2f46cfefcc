// What the host window decides for the page, seen from outside: where links
// and scripts may take it, which commands its context menu offers, and what
// the system's file chooser is asked for. Input comes through the X server.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "runtime/tests/support/scratch.hpp"
#include "webui/dom.hpp"
#include "webui/tests/support/display.hpp"

namespace {

using namespace webui::dom;
using webui::testing::open_window;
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

  ASSERT_TRUE(t.click(".away"));
  ASSERT_TRUE(t.click(".blank"));
  ASSERT_TRUE(t.click(".file"));
  ASSERT_TRUE(t.eval("location.href = 'file:///etc/hostname'; return 1;"));
  EXPECT_TRUE(turn_until([&] { return lines_of(record).size() >= 1; }, std::chrono::seconds(10)));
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
    EXPECT_TRUE(t.click(selector, 3));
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

bool passes(GtkFileFilter* filter, const char* name, const char* mime) {
  GtkFileFilterInfo info{};
  info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_MIME_TYPE);
  info.display_name = name;
  info.mime_type = mime;
  return gtk_file_filter_filter(filter, &info);
}

TEST(Window, FileInputsGetTheSystemsChooserWithTheirAcceptListAndMultipleFlag) {
  runtime::testing::ScratchDir dir;
  auto picked = dir.write("two &lt; <b>take.MP3", "x");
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

  ASSERT_TRUE(t.click(".many"));
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(turn_until([&] { return (chooser = open_file_chooser()) != nullptr; }, std::chrono::seconds(10)));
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
  // The folder loads in the background: a file is selected once it is listed.
  gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
  ASSERT_TRUE(turn_until([&] {
    gtk_file_chooser_select_filename(chooser, picked.c_str());
    turn_for(std::chrono::milliseconds(50));
    char* name = gtk_file_chooser_get_filename(chooser);
    bool done = name && picked == name;
    g_free(name);
    return done;
  }, std::chrono::seconds(10)));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(turn_until([&] { return !changes.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(changes.back(), (std::vector<std::filesystem::path>{picked}));
  EXPECT_EQ(value(t.eval("return Array.from(document.querySelector('.many').files, f => f.name).join('|');")),
            "two &lt; <b>take.MP3");

  // An input without an accept list or the multiple flag: one file, any file.
  ASSERT_TRUE(turn_until([&] { return open_file_chooser() == nullptr; }, std::chrono::seconds(5)));
  ASSERT_TRUE(t.click(".one"));
  ASSERT_TRUE(turn_until([&] { return (chooser = open_file_chooser()) != nullptr; }, std::chrono::seconds(10)));
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  filters = gtk_file_chooser_list_filters(chooser);
  EXPECT_EQ(g_slist_length(filters), 0u);
  g_slist_free(filters);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  turn_for(std::chrono::milliseconds(300));
  EXPECT_EQ(changes.size(), 1u);
}

}  // namespace
