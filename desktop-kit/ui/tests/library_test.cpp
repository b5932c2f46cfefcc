// The library view and its rows in the headless document: what they show of
// the shared folder, and what their handlers write to it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "desktop-kit/handoff.hpp"
#include "desktop-kit/launch.hpp"
#include "desktop-kit/library.hpp"
#include "desktop-kit/tests/support/library_folder.hpp"
#include "desktop-kit/ui/library.hpp"
#include "desktop-kit/ui/library_row.hpp"
#include "desktop-kit/ui/library_style.hpp"
#include "desktop-kit/ui/tests/support/items.hpp"
#include "runtime/async.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "runtime/tests/support/shell.hpp"
#include "runtime/writer.hpp"
#include "webui/headless.hpp"
#include "webui/render.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = desktop_kit::library;
namespace ui = desktop_kit::ui::library;
using namespace desktop_kit::ui::testing;


lib::Item make(std::string id, std::string title, lib::Kind kind, lib::Status status, std::string date = "2026-11-05") {
  return desktop_kit::ui::testing::make_item(std::move(id), std::move(title), kind, status, std::move(date));
}

// The library view over a folder of the test's own.
struct View : desktop_kit::ui::testing::LibraryViewer {
  Document& show() { return LibraryViewer::show(ui::LibraryView); }
  std::vector<std::string> titles() { return texts(doc->by_class("kit-lib-name")); }
  std::string count() { return doc->find("kit-lib-count").text(); }
  std::optional<std::string> error() {
    auto lines = doc->by_class("kit-lib-error");
    if (lines.empty()) return std::nullopt;
    return lines[0].text();
  }
  Node row_of(std::string_view title) {
    for (Node row : doc->by_class("kit-lib-row")) {
      for (Node name : row.children()[0].children()[0].children()) {
        if (name.has_class("kit-lib-name") && name.text() == title) return row;
      }
    }
    return {};
  }
};

// Turns the UI context until `done` holds: the view's look at the files runs
// on the blocking pool and takes what the machine gives it. False after 20 s.
bool turn_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    settle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The first descendant of `node` with the class.
Node inside(Node node, std::string_view cls) {
  for (Node c : node.children()) {
    if (c.has_class(cls)) return c;
    if (Node found = inside(c, cls)) return found;
  }
  return {};
}
std::vector<Node> all_inside(Node node, std::string_view cls) {
  std::vector<Node> out;
  for (Node c : node.children()) {
    if (c.has_class(cls)) out.push_back(c);
    auto more = all_inside(c, cls);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}
Node button(Node node, std::string_view label) {
  for (Node c : node.children()) {
    if (c.tag() == "button" && c.text() == label) return c;
    if (Node found = button(c, label)) return found;
  }
  return {};
}

TEST(LibraryView, FiltersByKindStatusAndWords) {
  View v;
  v.add(make("a", "Launch announcement", lib::Kind::Blog, lib::Status::Planned, "2026-11-09"));
  v.add(make("b", "Old essay", lib::Kind::Blog, lib::Status::Ready, "2026-11-08"));
  v.add(make("c", "Kick drum take", lib::Kind::Video, lib::Status::Ready, "2026-11-07"));
  v.add(make("d", "Snare loop", lib::Kind::Audio, lib::Status::Recording, "2026-11-06"));
  auto social = make("e", "Teaser", lib::Kind::Social, lib::Status::Posted, "2026-11-05");
  social.network = "tiktok";
  v.add(social);
  auto& doc = v.show();
  auto select = doc.find("kit-lib-bar").children()[1];
  ASSERT_EQ(select.tag(), "select");
  auto chip = [&](std::string_view label) { return button(doc.find("kit-lib-chips"), label); };

  struct Case {
    const char* kind;    // the select's value; nullptr keeps the default
    const char* status;  // the chip to turn on; nullptr for "All"
    const char* search;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      // Planned ideas show with the media whatever their kind; a ready post does not.
      {nullptr, nullptr, "", {"Launch announcement", "Kick drum take", "Snare loop"}},
      {"all", nullptr, "", {"Launch announcement", "Old essay", "Kick drum take", "Snare loop", "Teaser"}},
      {"Blog", nullptr, "", {"Launch announcement", "Old essay"}},
      {"Social", nullptr, "", {"Teaser"}},
      {"no such key", nullptr, "", {"Launch announcement", "Kick drum take", "Snare loop"}},
      {"all", "Ready", "", {"Old essay", "Kick drum take"}},
      {"all", nullptr, "KICK drum", {"Kick drum take"}},
      {"all", nullptr, "drum kick", {"Kick drum take"}},
      // The network's name and the status label count as words of the item.
      {"all", nullptr, "tiktok posted", {"Teaser"}},
      {"all", nullptr, "kick zebra", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {} / '{}'", c.kind ? c.kind : "default", c.status ? c.status : "All", c.search));
    select.fire("change", {{"value", c.kind ? c.kind : "media"}});
    chip(c.status ? c.status : "All").click();
    doc.by_attr("type", "search")[0].input(c.search);
    EXPECT_EQ(v.titles(), c.shown);
    EXPECT_EQ(v.count(), fmt::format("{} of 5", c.shown.size()));
    EXPECT_EQ(doc.by_text("Nothing matches.").size(), c.shown.empty() ? 1u : 0u);
    // Exactly one chip is on: "All" while no status is chosen.
    auto on = all_inside(doc.find("kit-lib-chips"), "kit-on");
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].text(), c.status ? c.status : "All");
  }
  doc.by_attr("type", "search")[0].input("");
  // The selected option follows the filter; an unknown key chose the media.
  select.fire("change", {{"value", "no such key"}});
  EXPECT_EQ(select.children()[0].prop("selected"), true);
  EXPECT_EQ(select.children()[0].attr("value"), "media");
  // The chip that is on turns the filter off again.
  chip("Ready").click();
  chip("Ready").click();
  EXPECT_TRUE(chip("All").has_class("kit-on"));
  EXPECT_EQ(v.count(), "3 of 5");
  // Each status chip carries its colour dot.
  EXPECT_EQ(inside(chip("Posted"), "kit-dot").attr("class"), "kit-dot kit-status-posted");
}

TEST(LibraryView, AFolderThatCannotBeReadOrWrittenShowsNothingAndSaysWhy) {
  // The library folder's place is taken by a file: nothing can be listed,
  // nothing written.
  ScratchDir dir;
  const auto blocked = dir.write("library", "not a folder");
  EnvScope library("LUNDERBY_LIBRARY", blocked.string());
  ui::Items items(lib::load_all());
  Document doc(webui::dom::component(ui::LibraryView, ui::LibraryViewProps{"velmorin", items, {}}));
  EXPECT_EQ(texts(doc.find("kit-lib-empty").children()),
            (std::vector<std::string>{"Nothing here yet.",
                                      "Takes from Fernwicket, recordings from Velmorin and posts from Mirrowgate show up "
                                      "here on their own. Drop videos, audio or pictures here to add them."}));
  EXPECT_EQ(doc.find("kit-lib-count").text(), "0 of 0");
  auto refused = lib::plan(lib::Kind::Video, "An idea", lib::today(), "", {});
  ASSERT_FALSE(refused);
  doc.by_text("Plan…")[0].click();
  doc.find("kit-lib-plan").children()[0].input("An idea");
  doc.by_text("Put it on the calendar")[0].click();
  settle();
  EXPECT_EQ(doc.find("kit-lib-error").text(), fmt::format("Couldn't plan it: {}", refused.error()));
  // The form stays open with what was typed.
  EXPECT_EQ(doc.find("kit-lib-plan").children()[0].prop("value"), "An idea");
  // A drop has nowhere to go either.
  const auto take = dir.write("a.wav", "x");
  auto not_added = lib::add_files({take});
  ASSERT_FALSE(not_added);
  doc.find("kit-library").fire("drop", {{"files", {take.string()}}});
  settle();
  EXPECT_EQ(doc.find("kit-lib-error").text(), fmt::format("Couldn't add them: {}", not_added.error()));
}

TEST(LibraryView, PlanningAnIdea) {
  View v;
  auto& doc = v.show();
  auto plan = [&] { return doc.by_text("Plan…")[0]; };
  plan().click();
  auto form = doc.find("kit-lib-plan");
  ASSERT_TRUE(form);
  auto fields = form.children();
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].attr("placeholder"), "What you'll make");
  EXPECT_EQ(fields[1].attr("type"), "date");
  EXPECT_EQ(fields[1].prop("value"), lib::today());
  EXPECT_EQ(texts(fields[2].children()), (std::vector<std::string>{"Video", "Audio", "Blog post", "Social post"}));
  EXPECT_EQ(fields[2].children()[0].prop("selected"), true);
  EXPECT_EQ(fields[3].tag(), "textarea");
  auto put = [&] { return doc.find("kit-lib-plan").children()[4]; };
  // A title of spaces alone, or no date, cannot be planned.
  EXPECT_EQ(put().prop("disabled"), true);
  fields[0].input("   ");
  EXPECT_EQ(put().prop("disabled"), true);
  fields[0].input("Drum tutorial");
  EXPECT_EQ(put().prop("disabled"), false);
  fields[1].input("");
  EXPECT_EQ(put().prop("disabled"), true);

  // "Plan…" again drops what was typed; a third press opens a fresh form.
  plan().click();
  EXPECT_FALSE(doc.find("kit-lib-plan"));
  plan().click();
  fields = doc.find("kit-lib-plan").children();
  EXPECT_EQ(fields[0].prop("value"), "");
  EXPECT_EQ(fields[1].prop("value"), lib::today());

  fields[0].input("  Drum tutorial ");
  fields[1].input("2027-01-15");
  // A value that names no kind of the form falls back to Video; "Image" is
  // not offered but is a kind's name.
  fields[2].fire("change", {{"value", "Blog"}});
  fields[3].input("Intro, then the fills");
  put().click();
  settle();
  EXPECT_FALSE(doc.find("kit-lib-plan"));
  EXPECT_FALSE(v.error());
  auto stored = lib::load_all();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].title, "Drum tutorial");
  EXPECT_EQ(stored[0].date, "2027-01-15");
  EXPECT_EQ(stored[0].kind, lib::Kind::Blog);
  EXPECT_EQ(stored[0].status, lib::Status::Planned);
  EXPECT_EQ(stored[0].app, "library");
  EXPECT_EQ(stored[0].notes, "Intro, then the fills");
  // The view reloaded at once: the idea is listed.
  EXPECT_EQ(v.titles(), (std::vector<std::string>{"Drum tutorial"}));
}

TEST(LibraryView, FilesDroppedOnThePageAreAddedOnce) {
  View v;
  ScratchDir files;
  const auto take = files.write("a take.wav", "x");
  const auto notes = files.write("notes.txt", "x");
  auto& doc = v.show();
  auto page = doc.find("kit-library");
  EXPECT_TRUE(page.prevents("dragover"));
  EXPECT_TRUE(page.prevents("drop"));
  page.fire("dragover");
  EXPECT_EQ(doc.find("kit-library").attr("class"), "kit-library kit-drop-over");
  page.fire("dragleave");
  EXPECT_EQ(doc.find("kit-library").attr("class"), "kit-library");

  page.fire("dragover");
  page.fire("drop", {{"files", {take.string(), notes.string()}}});
  EXPECT_EQ(doc.find("kit-library").attr("class"), "kit-library");
  settle();
  EXPECT_FALSE(v.error());
  EXPECT_EQ(v.titles(), (std::vector<std::string>{"a take"}));
  // Files the library has already, or of kinds it does not take, add nothing.
  const std::string nothing = "Nothing added: drop videos, audio or pictures that aren't in the library yet.";
  page.fire("drop", {{"files", {take.string()}}});
  settle();
  EXPECT_EQ(v.error(), nothing);
  page.fire("drop", {{"files", {notes.string()}}});
  settle();
  EXPECT_EQ(v.error(), nothing);
  // A drop without files clears the line and reloads.
  v.add(make("other", "Written meanwhile", lib::Kind::Video, lib::Status::Ready, "2000-01-01"));
  page.fire("drop", {{"files", nlohmann::json::array()}});
  settle();
  EXPECT_FALSE(v.error());
  EXPECT_EQ(v.titles(), (std::vector<std::string>{"a take", "Written meanwhile"}));
}

TEST(LibraryView, TheStylesheetComesFirstAndTheHintLast) {
  View v;
  auto& doc = v.show();
  auto top = doc.root().children();
  ASSERT_GE(top.size(), 2u);
  EXPECT_EQ(top[0].tag(), "style");
  EXPECT_EQ(top[0].text(), ui::stylesheet());
  EXPECT_EQ(doc.find("kit-library").children().back().text(),
            "Drop videos, audio or pictures anywhere here to add them. Files stay where they are.");
  auto search = doc.by_attr("type", "search")[0];
  EXPECT_EQ(search.attr("placeholder"), "Search titles, tags, files…");
  auto plan = doc.by_text("Plan…")[0];
  EXPECT_EQ(plan.attr("title"), "Put a video, audio or post you mean to make on the calendar");
  EXPECT_EQ(texts(doc.find("kit-lib-bar").children()[1].children()),
            (std::vector<std::string>{"Recordings, pictures, ideas", "Everything, posts too", "Video", "Audio", "Image",
                                      "Blog post", "Social post"}));
}

// ---- rows

TEST(LibraryRow, FilesShowFourAndCountTheRestAndTheMissing) {
  runtime::async::VirtualTime time;  // outlives the view's looks
  View v;
  ScratchDir files;
  auto item = make("many", "Session", lib::Kind::Video, lib::Status::Ready, "2026-11-05T09:00");
  const lib::Role roles[] = {lib::Role::Video, lib::Role::Audio, lib::Role::Thumbnail, lib::Role::Captions,
                             lib::Role::Other, lib::Role::Text};
  for (int i = 0; i < 6; ++i) item.files.push_back({files.write(fmt::format("part {}.bin", i), "x"), roles[i]});
  item.notes = "line one\nline two";
  v.add(item);
  fs::remove(item.files[2].path);
  auto& doc = v.show();
  auto missing_count = [&] { return texts(inside(v.row_of("Session"), "kit-lib-meta").children()).back(); };
  ASSERT_TRUE(turn_until([&] { return missing_count() == "1 moved or deleted"; })) << missing_count();
  auto row = v.row_of("Session");
  ASSERT_TRUE(row);
  auto file_spans = all_inside(row, "kit-lib-file");
  ASSERT_EQ(file_spans.size(), 4u);
  EXPECT_EQ(texts(file_spans), (std::vector<std::string>{"Video: part 0.bin", "Audio: part 1.bin",
                                                         "Thumbnail: part 2.bin", "Captions: part 3.bin"}));
  EXPECT_EQ(file_spans[0].attr("title"), item.files[0].path.string());
  EXPECT_EQ(file_spans[0].attr("class"), "kit-lib-file");
  EXPECT_EQ(file_spans[2].attr("class"), "kit-lib-file kit-missing");
  auto meta = texts(inside(row, "kit-lib-meta").children());
  ASSERT_EQ(meta.size(), 8u);
  EXPECT_EQ(meta[0], "Velmorin");
  EXPECT_EQ(meta[1], "2026-11-05");
  EXPECT_EQ(meta[6], "+2 files");
  EXPECT_EQ(meta[7], "1 moved or deleted");
  EXPECT_EQ(inside(row, "kit-lib-notes").text(), "line one\nline two");

  // A file deleted later shows at the view's next look. The renders between
  // (every keystroke in the search box, the row gone and back) look at no
  // file: they once made 440 stats of 223 items in six keystrokes.
  fs::remove(item.files[5].path);
  for (const char* typed : {"S", "Se", "Sex", "Se", "Ses", ""}) {
    doc.find("kit-lib-search").fire("input", {{"value", typed}});
    settle();
    if (v.row_of("Session")) {
      EXPECT_EQ(missing_count(), "1 moved or deleted") << typed;
    }
  }
  EXPECT_EQ(v.titles(), (std::vector<std::string>{"Session"}));
  time.advance(ui::kWatchEvery);
  EXPECT_TRUE(turn_until([&] { return missing_count() == "2 moved or deleted"; })) << missing_count();
}

TEST(LibraryRow, TagsAreStoredWhenTheFieldIsCommitted) {
  View v;
  auto item = make("t", "Tagged", lib::Kind::Audio, lib::Status::Ready);
  item.tags = {"old"};
  v.add(item);
  auto& doc = v.show();
  auto field = doc.find("kit-lib-tags");
  EXPECT_EQ(field.prop("value"), "old");
  EXPECT_EQ(field.attr("placeholder"), "Tags");
  // Typing alone writes nothing.
  field.input(",a,, b ,c");
  EXPECT_EQ(lib::get("t")->tags, (std::vector<std::string>{"old"}));
  field.fire("change", {{"value", ",a,, b ,c"}});
  settle();
  EXPECT_EQ(lib::get("t")->tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(doc.find("kit-lib-tags").prop("value"), "a, b, c");
  EXPECT_FALSE(v.error());
  // An item gone meanwhile: the library's own message, without a prefix.
  ASSERT_TRUE(lib::remove("t"));
  doc.find("kit-lib-tags").fire("change", {{"value", "x"}});
  settle();
  ASSERT_TRUE(v.error());
  EXPECT_EQ(v.error()->find("Couldn't"), std::string::npos) << *v.error();
  EXPECT_EQ(v.titles(), std::vector<std::string>{});
}

TEST(LibraryRow, TheStatusSelectSetsTheStatusByHandExceptForPosts) {
  View v;
  v.add(make("vid", "A video", lib::Kind::Video, lib::Status::Recording, "2020-01-01"));
  auto post = make("post", "A post", lib::Kind::Social, lib::Status::Queued, "2020-01-01");
  v.add(post);
  auto& doc = v.show();
  doc.find("kit-lib-select").fire("change", {{"value", "all"}});
  auto select_of = [&](std::string_view title) { return inside(v.row_of(title), "kit-status-select"); };
  EXPECT_EQ(select_of("A post").prop("disabled"), true);
  EXPECT_EQ(select_of("A post").attr("title"), "Set by Mirrowgate: publish or schedule it there");
  EXPECT_EQ(select_of("A post").attr("class"), "kit-lib-select kit-status-select kit-status-queued");
  EXPECT_EQ(select_of("A video").prop("disabled"), false);
  EXPECT_EQ(select_of("A video").attr("title"), "Where it stands");
  EXPECT_EQ(texts(select_of("A video").children()),
            (std::vector<std::string>{"Planned", "Recording", "Polishing", "Ready", "Queued", "Posted", "Published"}));

  select_of("A video").fire("change", {{"value", "no such status"}});
  settle();
  EXPECT_EQ(lib::get("vid")->status, lib::Status::Recording);
  select_of("A video").fire("change", {{"value", "ready"}});
  settle();
  auto stored = lib::get("vid");
  EXPECT_EQ(stored->status, lib::Status::Ready);
  EXPECT_TRUE(stored->manual);
  EXPECT_EQ(stored->date, lib::today());
  EXPECT_EQ(select_of("A video").attr("class"), "kit-lib-select kit-status-select kit-status-ready");
}

TEST(LibraryRow, ChangesLeaveTheUiThreadAndLandInTheOrderMade) {
  View v;
  auto item = make("vid", "A video", lib::Kind::Video, lib::Status::Recording, "2020-01-01");
  item.tags = {"old"};
  v.add(item);
  auto& doc = v.show();
  auto status = [&] { return inside(v.row_of("A video"), "kit-status-select"); };
  {
    // The writer is busy with what came before: the handlers return at once
    // and nothing is written yet.
    WriterHold hold;
    hold.taken();
    status().fire("change", {{"value", "ready"}});
    status().fire("change", {{"value", "polishing"}});
    doc.find("kit-lib-tags").fire("change", {{"value", "first"}});
    doc.find("kit-lib-tags").fire("change", {{"value", "second, last"}});
    EXPECT_EQ(lib::get("vid")->status, lib::Status::Recording);
    EXPECT_EQ(lib::get("vid")->tags, std::vector<std::string>{"old"});
    EXPECT_EQ(status().attr("class"), "kit-lib-select kit-status-select kit-status-recording");
  }
  settle();
  // The later change of each field is the one on disk and on screen.
  EXPECT_EQ(lib::get("vid")->status, lib::Status::Polishing);
  EXPECT_EQ(lib::get("vid")->tags, (std::vector<std::string>{"second", "last"}));
  EXPECT_EQ(status().attr("class"), "kit-lib-select kit-status-select kit-status-polishing");
  EXPECT_EQ(doc.find("kit-lib-tags").prop("value"), "second, last");
  EXPECT_FALSE(v.error());

  // The write happens when the writer gets to it: an item another program
  // deleted meanwhile is refused then, and the line says why.
  {
    WriterHold hold;
    hold.taken();
    status().fire("change", {{"value", "ready"}});
    ASSERT_TRUE(lib::remove("vid"));
  }
  settle();
  ASSERT_TRUE(v.error());
  EXPECT_EQ(v.error()->find("Couldn't"), std::string::npos) << *v.error();
  EXPECT_EQ(v.titles(), std::vector<std::string>{});
  EXPECT_FALSE(lib::get("vid"));
}

TEST(LibraryRow, AChangeQueuedWhenTheViewGoesStillLands) {
  View v;
  v.add(make("vid", "A video", lib::Kind::Video, lib::Status::Recording, "2020-01-01"));
  v.show();
  {
    WriterHold hold;
    hold.taken();
    inside(v.row_of("A video"), "kit-status-select").fire("change", {{"value", "ready"}});
    v.doc.reset();
  }
  runtime::writer::documents().wait();
  EXPECT_EQ(lib::get("vid")->status, lib::Status::Ready);
  settle();
}

TEST(LibraryRow, ActionsByTheItem) {
  View v;
  ScratchDir files;
  auto planned = make("p", "An idea", lib::Kind::Video, lib::Status::Planned);
  planned.app = "library";
  v.add(planned);
  auto ready = make("r", "Finished", lib::Kind::Video, lib::Status::Ready);
  ready.app = "fernwicket";
  ready.url = "https://example.invalid/watch?v=1";
  ready.files = {{files.write("take.mp4", "x"), lib::Role::Video}};
  v.add(ready);
  auto& doc = v.show();
  auto actions = [&](std::string_view title) { return texts(inside(v.row_of(title), "kit-lib-actions").children()); };
  EXPECT_EQ(actions("An idea"), (std::vector<std::string>{"Remove"}));
  EXPECT_EQ(actions("Finished"), (std::vector<std::string>{"Play", "Online", "Show"}));
  EXPECT_EQ(button(v.row_of("Finished"), "Online").attr("title"), "https://example.invalid/watch?v=1");
  EXPECT_EQ(inside(v.row_of("An idea"), "kit-lib-name").attr("title"), "Open in Added by hand");
  EXPECT_EQ(inside(v.row_of("Finished"), "kit-lib-name").attr("title"), "Open in Fernwicket");
  EXPECT_EQ(texts(inside(v.row_of("An idea"), "kit-lib-meta").children())[0], "Added by hand");

  // A planned idea without files opens nothing, and clears an older message.
  doc.find("kit-library").fire("drop", {{"files", {(files / "notes.txt").string()}}});
  settle();
  ASSERT_TRUE(v.error());
  inside(v.row_of("An idea"), "kit-lib-name").click();
  EXPECT_FALSE(v.error());
  EXPECT_TRUE(v.opened.empty());

  // Play and Show report a file that has gone.
  fs::remove(ready.files[0].path);
  button(v.row_of("Finished"), "Play").click();
  EXPECT_EQ(v.error(), fmt::format("{} isn't there any more.", ready.files[0].path.string()));
  v.error();
  button(v.row_of("An idea"), "Remove").click();
  settle();
  EXPECT_FALSE(lib::get("p"));
  EXPECT_EQ(v.titles(), (std::vector<std::string>{"Finished"}));
}

TEST(LibraryRow, LabelsAndTheMainFile) {
  struct KindCase {
    lib::Kind kind;
    std::optional<std::string> network;
    std::string label;
  };
  for (const KindCase& c : {KindCase{lib::Kind::Blog, std::nullopt, "Blog post"},
                            KindCase{lib::Kind::Image, std::nullopt, "Image"},
                            KindCase{lib::Kind::Social, std::nullopt, "Social post"},
                            KindCase{lib::Kind::Social, "tiktok", "TikTok"}, KindCase{lib::Kind::Social, "x", "X"},
                            KindCase{lib::Kind::Social, "linkedin", "LinkedIn"},
                            KindCase{lib::Kind::Social, "TikTok", "TikTok"},
                            KindCase{lib::Kind::Social, "mastodon", "mastodon"}}) {
    auto item = make("k", "k", c.kind, lib::Status::Ready);
    item.network = c.network;
    EXPECT_EQ(ui::kind_label(item), c.label) << c.network.value_or("-");
  }
  for (auto [id, label] : {std::pair{"fernwicket", "Fernwicket"}, {"velmorin", "Velmorin"}, {"mirrowgate", "Mirrowgate"},
                           {"library", "Added by hand"}, {"someone", "someone"}}) {
    EXPECT_EQ(ui::app_label(id), label);
  }
  struct FileCase {
    std::vector<lib::Role> roles;
    int main;  // index, or -1 for none
  };
  for (const FileCase& c : {FileCase{{}, -1}, FileCase{{lib::Role::Thumbnail}, 0},
                            FileCase{{lib::Role::Audio, lib::Role::Video}, 1},
                            FileCase{{lib::Role::Other, lib::Role::Captions}, 0},
                            FileCase{{lib::Role::Thumbnail, lib::Role::Image, lib::Role::Source}, 2}}) {
    auto item = make("m", "m", lib::Kind::Video, lib::Status::Ready);
    for (std::size_t i = 0; i < c.roles.size(); ++i) item.files.push_back({fmt::format("/f{}", i), c.roles[i]});
    const lib::File* got = ui::main_file(item);
    EXPECT_EQ(got ? got - item.files.data() : -1, c.main) << c.roles.size();
  }
  // A day shorter than ten bytes is shown whole.
  View v;
  v.add(make("short", "Short date", lib::Kind::Audio, lib::Status::Ready, "2026-11"));
  v.show();
  EXPECT_EQ(texts(inside(v.row_of("Short date"), "kit-lib-meta").children())[1], "2026-11");
}

// ---- opening in the owning application

struct Desktop {
  ScratchDir dir;
  EnvScope config{"XDG_CONFIG_HOME", (dir / "config").string()};
  EnvScope home{"HOME", (dir / "home").string()};
  fs::path bin = dir / "bin";
  fs::path ran = dir / "ran";
  EnvScope path{"PATH", bin.string() + ":" + std::getenv("PATH")};

  Desktop() {
    fs::create_directories(bin);
    fs::create_directories(ran);
  }
  // A program on the search path (or anywhere) that leaves a mark when it runs.
  fs::path program(const fs::path& where) {
    std::ofstream(where) << "#!/bin/sh\ntouch '" << (ran / where.filename()).string() << "'\n";
    fs::permissions(where, fs::perms::owner_all);
    return where;
  }
  bool ran_program(std::string_view name) {
    // It runs detached: give it a moment to leave its mark.
    for (int i = 0; i < 500 && !fs::exists(ran / name); ++i) {
      runtime::async::block_on([]() -> runtime::async::Task<void> {
        co_await runtime::async::sleep(std::chrono::milliseconds(10));
      }());
    }
    return fs::exists(ran / name);
  }
  std::vector<fs::path> written() {
    std::vector<fs::path> out;
    for (const auto& base : {dir / "config", dir / "home"}) {
      if (!fs::exists(base)) continue;
      for (const auto& e : fs::recursive_directory_iterator(base)) out.push_back(e.path());
    }
    return out;
  }
};

// What `open_in` hands back, once the hand-off it wrote (if any) is written.
runtime::Result<void> opened_in(std::string_view owner, std::string_view open, const Callback<std::string>& on_open) {
  std::optional<runtime::Result<void>> outcome;
  ui::open_in("velmorin", owner, open, on_open, [&](runtime::Result<void> came) { outcome = std::move(came); });
  settle();
  if (!outcome) return runtime::fail("no outcome came back");
  return std::move(*outcome);
}

TEST(OpenIn, OnlyTheFamilysApplicationsAreHandedToAndStarted) {
  Desktop desk;
  desk.program(desk.bin / "fernwicket");
  desk.program(desk.bin / "stranger");
  const fs::path outside = desk.program(desk.dir / "x");
  std::vector<std::string> here;
  Callback<std::string> on_open([&](std::string open) { here.push_back(std::move(open)); });

  // Texts from the shared folder that name no application of the family: the
  // user hears it isn't installed, nothing is written and nothing runs.
  for (const std::string& owner : {std::string("../../x"), std::string("/tmp/x"), outside.string(),
                                  std::string("stranger"), std::string(""), std::string("Fernwicket")}) {
    SCOPED_TRACE(owner);
    auto outcome = opened_in(owner, "/some/take.wav", on_open);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), desktop_kit::launch::not_installed(owner));
    EXPECT_EQ(desk.written(), std::vector<fs::path>{});
  }
  EXPECT_TRUE(here.empty());

  // This application's own items open here.
  EXPECT_TRUE(opened_in("velmorin", "/some/take.wav", on_open));
  EXPECT_EQ(here, (std::vector<std::string>{"/some/take.wav"}));

  // A sister application gets the request and is started.
  ASSERT_TRUE(opened_in("fernwicket", "take:42", on_open));
  const auto request = desk.dir / "config" / "lunderby" / "handoff" / "fernwicket-open.json";
  ASSERT_TRUE(fs::exists(request));
  auto taken = desktop_kit::handoff::take("fernwicket", "open");
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["open"], "take:42");
  EXPECT_EQ((*taken)["from"], "velmorin");
  EXPECT_TRUE(desk.ran_program("fernwicket"));
  // Had the refused ones been started before it, they would have left their
  // marks by now.
  EXPECT_FALSE(fs::exists(desk.ran / "x"));
  EXPECT_FALSE(fs::exists(desk.ran / "stranger"));
  // Not installed: the user is told, and no request stays behind for a later
  // start to act on.
  auto missing = opened_in("mirrowgate", "post:1", on_open);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), desktop_kit::launch::not_installed("mirrowgate"));
  EXPECT_FALSE(fs::exists(desk.dir / "config" / "lunderby" / "handoff" / "mirrowgate-open.json"));
  EXPECT_FALSE(desktop_kit::handoff::take("mirrowgate", "open"));

  // The request is written, and its receiver started, on the document writer:
  // the call returns before either, and the outcome comes back after both.
  fs::remove(desk.ran / "fernwicket");
  std::optional<runtime::Result<void>> outcome;
  {
    WriterHold hold;
    hold.taken();
    ui::open_in("velmorin", "fernwicket", "take:43", on_open, [&](runtime::Result<void> came) { outcome = std::move(came); });
    EXPECT_FALSE(fs::exists(request));
    EXPECT_FALSE(outcome);
  }
  settle();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(desktop_kit::handoff::take("fernwicket", "open").value()["open"], "take:43");
  EXPECT_TRUE(desk.ran_program("fernwicket"));
}

TEST(OpenIn, ItemsAndLinksOpenWhereTheyBelong) {
  Desktop desk;
  desk.program(desk.bin / "xdg-open");
  View v;
  ScratchDir files;
  auto own = make("own", "Own recording", lib::Kind::Audio, lib::Status::Ready);
  own.open = "/music/set.wav";
  own.links = {{"velmorin", "Set", "/music/set.wav"}, {"../../x", "Sneaky", "t"}};
  v.add(own);
  // An item of another application without an open text plays its file; an
  // item added by hand never goes through a hand-off, whatever it says.
  auto foreign = make("foreign", "Their take", lib::Kind::Video, lib::Status::Ready);
  foreign.app = "fernwicket";
  foreign.files = {{files.write("their.mp4", "x"), lib::Role::Video}};
  v.add(foreign);
  auto by_hand = make("hand", "By hand", lib::Kind::Video, lib::Status::Ready);
  by_hand.app = "library";
  by_hand.open = "anything";
  v.add(by_hand);
  auto bare = make("bare", "No file", lib::Kind::Video, lib::Status::Ready);
  bare.app = "library";
  v.add(bare);
  auto& doc = v.show();
  (void)doc;

  inside(v.row_of("Own recording"), "kit-lib-name").click();
  EXPECT_EQ(v.opened, (std::vector<std::string>{"/music/set.wav"}));
  auto links = all_inside(v.row_of("Own recording"), "kit-link");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].text(), "→ Set");
  EXPECT_EQ(links[0].attr("title"), "Open in Velmorin");
  links[0].click();
  EXPECT_EQ(v.opened.size(), 2u);
  links[1].click();
  EXPECT_EQ(v.error(), desktop_kit::launch::not_installed("../../x"));

  inside(v.row_of("Their take"), "kit-lib-name").click();
  EXPECT_FALSE(v.error());
  EXPECT_TRUE(desk.ran_program("xdg-open"));
  inside(v.row_of("By hand"), "kit-lib-name").click();
  EXPECT_EQ(v.error(), "It has no file to open.");
  inside(v.row_of("No file"), "kit-lib-name").click();
  EXPECT_EQ(v.error(), "It has no file to open.");
  EXPECT_FALSE(fs::exists(desk.dir / "config" / "lunderby" / "handoff"));
}

// ---- the watcher

webui::dom::Element WatchingList() {
  auto items = ui::use_library();
  std::vector<webui::dom::Element> titles;
  for (const auto& item : items.get()) titles.push_back(webui::dom::el("p").cls("title").text(item.title));
  return webui::dom::el("div").children(std::move(titles));
}

TEST(LibraryWatcher, AnItemWrittenByAnotherProgramShowsAtTheNextLook) {
  desktop_kit::testing::LibraryFolder library;
  runtime::async::VirtualTime time;
  ASSERT_TRUE(lib::write(library.folder, make("first", "First", lib::Kind::Audio, lib::Status::Ready)));
  Document doc(webui::dom::component(WatchingList));
  EXPECT_EQ(texts(doc.by_class("title")), (std::vector<std::string>{"First"}));
  // Another program writes an item file the way the library does.
  auto text = lib::item_text(make("second", "Second", lib::Kind::Audio, lib::Status::Ready, "2027-01-01"));
  ASSERT_TRUE(text);
  ScratchDir scratch;
  const auto source = scratch.write("item.json", *text);
  const auto target = library.folder / lib::file_name("second");
  ASSERT_TRUE(runtime::testing::succeeds(fmt::format("cp '{}' '{}.tmp' && mv '{}.tmp' '{}'", source.string(),
                                                    target.string(), target.string(), target.string())));
  time.advance(ui::kWatchEvery - std::chrono::milliseconds(1));
  settle();
  EXPECT_EQ(texts(doc.by_class("title")), (std::vector<std::string>{"First"}));
  {
    // The look waits for the document writer: the UI thread never reads the folder.
    WriterHold hold;
    hold.taken();
    time.advance(std::chrono::milliseconds(1));
    for (int turns = 0; turns < 1000 && g_main_context_iteration(runtime::async::ui_context(), FALSE); ++turns) {
    }
    EXPECT_EQ(texts(doc.by_class("title")), (std::vector<std::string>{"First"}));
  }
  settle();
  EXPECT_EQ(texts(doc.by_class("title")), (std::vector<std::string>{"Second", "First"}));
  // Deleting it shows too.
  fs::remove(target);
  time.advance(ui::kWatchEvery);
  settle();
  EXPECT_EQ(texts(doc.by_class("title")), (std::vector<std::string>{"First"}));
}

TEST(LibraryWatcher, ALookAndAViewsChangeLandInTheOrderGiven) {
  // Whichever of the two the writer takes first, the list shown once both
  // have run holds the change and what another program wrote meanwhile: a
  // look's older list never lands after a change's.
  for (const bool look_first : {true, false}) {
    SCOPED_TRACE(look_first ? "look first" : "change first");
    desktop_kit::testing::LibraryFolder library;
    runtime::async::VirtualTime time;
    ASSERT_TRUE(lib::write(library.folder, make("first", "First", lib::Kind::Audio, lib::Status::Ready)));
    runtime::async::Scope scope;
    auto items = ui::detail::watch_library(scope, [] { return lib::load_all(); });
    {
      WriterHold hold;
      hold.taken();
      auto renamed = [&library] {
        auto item = *lib::get("first");
        item.title = "Renamed";
        return lib::write(library.folder, item);
      };
      if (look_first) time.advance(ui::kWatchEvery);
      ui::change(items, renamed, [](const auto&) {});
      if (!look_first) time.advance(ui::kWatchEvery);
      ASSERT_TRUE(lib::write(library.folder, make("other", "Other", lib::Kind::Audio, lib::Status::Ready)));
    }
    settle();
    std::vector<std::string> titles;
    for (const auto& item : items.peek()) titles.push_back(item.title);
    std::ranges::sort(titles);
    EXPECT_EQ(titles, (std::vector<std::string>{"Other", "Renamed"}));
  }
}

TEST(LibraryWatcher, AWriteDuringTheFirstLoadIsSeen) {
  desktop_kit::testing::LibraryFolder library;
  runtime::async::VirtualTime time;
  ASSERT_TRUE(lib::write(library.folder, make("first", "First", lib::Kind::Audio, lib::Status::Ready)));
  runtime::async::Scope scope;
  int loads = 0;
  auto items = ui::detail::watch_library(scope, [&] {
    auto loaded = lib::load_all();
    // Another writer lands right after the folder was read.
    if (loads++ == 0) {
      EXPECT_TRUE(lib::write(library.folder, make("late", "Late", lib::Kind::Audio, lib::Status::Ready)));
    }
    return loaded;
  });
  EXPECT_EQ(items.peek().size(), 1u);
  time.advance(ui::kWatchEvery);
  settle();
  EXPECT_EQ(items.peek().size(), 2u);
  EXPECT_EQ(loads, 2);
}

}  // namespace
