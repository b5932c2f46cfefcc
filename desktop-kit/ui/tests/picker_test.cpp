// The file picker in the headless document, over a library folder of the
// test's own whose files exist on disk.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop-kit/library.hpp"
#include "desktop-kit/library_pick.hpp"
#include "desktop-kit/tests/support/library_folder.hpp"
#include "desktop-kit/ui/picker.hpp"
#include "desktop-kit/ui/tests/support/items.hpp"
#include "desktop-kit/ui/tests/support/kit_fixtures.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/headless.hpp"
#include "webui/render.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = desktop_kit::library;
using desktop_kit::ui::picker::FilePicker;
using desktop_kit::ui::picker::FilePickerProps;
using namespace desktop_kit::ui::testing;

// The library and the files its items name.
struct Library {
  desktop_kit::testing::LibraryFolder folder;
  ScratchDir files;

  // An item of `app` with one audio file; a planned one has a reason ("Not
  // used yet"), a posted one none.
  // An older date ranks lower among equal scores.
  fs::path add(const std::string& app, const std::string& title, lib::Status status = lib::Status::Posted,
               const std::string& name = "", const std::string& date = "2020-01-01",
               lib::Role role = lib::Role::Audio) {
    const fs::path file = files.write((name.empty() ? title : name) + ".mp3", "x");
    lib::Item item;
    item.id = app + ":" + title;
    item.app = app;
    item.kind = lib::Kind::Audio;
    item.title = title;
    item.status = status;
    item.files = {lib::File{file, role}};
    item.date = date;
    EXPECT_TRUE(lib::write(folder.folder, item));
    return file;
  }
};

struct Picking {
  lib::pick::Want want = lib::pick::Want("velmorin", "Open a recording to split").with_extensions({"mp3", "wav"});
  std::vector<std::vector<fs::path>> picked;
  int closes = 0;
  int outside_keys = 0;
};
Picking* picking = nullptr;

// The picker under an owner that has shortcuts of its own.
Element Owner() {
  return el("div")
      .cls("owner")
      .on("keydown", [](webui::dom::Event&) { ++picking->outside_keys; })
      .child(webui::dom::component(
          FilePicker, FilePickerProps{picking->want,
                                      Callback<std::vector<fs::path>>(
                                          [](std::vector<fs::path> paths) { picking->picked.push_back(paths); }),
                                      Callback<>([] { ++picking->closes; })}));
}

// What the list shows, in order: section headings as "# label", rows by title.
std::vector<std::string> shown(Document& doc) {
  std::vector<std::string> out;
  for (auto node : doc.find("kit-pick-list").children()) {
    if (node.has_class("kit-pick-section")) out.push_back("# " + node.text());
    if (node.has_class("kit-pick-row")) out.push_back(node.children().at(1).children().at(0).text());
  }
  return out;
}

TEST(FilePicker, SuggestsOnlyFromSevenListedFilesAndGroupsTheRestByTheAppThatMadeThem) {
  Library library;
  Picking state;
  picking = &state;
  // Two with a reason ("Not used yet", the other app's one ranking higher),
  // four without.
  library.add("velmorin", "a new take", lib::Status::Planned, "", "2020-02-01");
  library.add("fernwicket", "b new idea", lib::Status::Planned, "", "2020-02-01");
  int day = 9;
  for (const char* t : {"c old", "d old", "e old", "f old"}) library.add("velmorin", t, lib::Status::Posted, "", fmt::format("2020-01-0{}", day--));
  Document doc(webui::dom::component(Owner));
  EXPECT_EQ(doc.find("kit-pick-head").children().at(0).text(), "Open a recording to split");
  // Six listed: no suggestions.
  EXPECT_EQ(shown(doc), (std::vector<std::string>{"# Fernwicket", "b new idea", "# Velmorin", "a new take", "c old",
                                                  "d old", "e old", "f old"}));

  // Eight: of the first four, two carry a reason, so two are suggested.
  library.add("library", "g by hand", lib::Status::Posted, "", "2019-12-31");
  library.add("other-app", "h elsewhere");
  Document seven(webui::dom::component(Owner));
  EXPECT_EQ(shown(seven), (std::vector<std::string>{"# Suggested", "b new idea", "a new take", "# other-app",
                                                    "h elsewhere", "# Velmorin", "c old", "d old", "e old", "f old",
                                                    "# Added by hand", "g by hand"}));
  EXPECT_EQ(seven.by_class("kit-pick-reason").at(0).text(), "Not used yet");
  // Any search that is not blank leaves only the groups.
  seven.find("kit-lib-search").input("old");
  EXPECT_EQ(shown(seven), (std::vector<std::string>{"# Velmorin", "c old", "d old", "e old", "f old"}));
  seven.find("kit-lib-search").input("  ");
  EXPECT_EQ(shown(seven).at(0), "# Suggested");
  seven.find("kit-lib-search").input(" zz top ");
  EXPECT_EQ(seven.find("kit-pick-empty").text(), "Nothing matches “ zz top ”.");
}

TEST(FilePicker, TheSuggestedSectionIsAsLongAsTheReasonsAmongTheFirstFourEvenWhereOneHasNone) {
  Library library;
  Picking state;
  // Audio files rank above sources: b, from another app, gets a score but
  // no reason.
  state.want = std::move(state.want).with_roles({lib::Role::Audio, lib::Role::Source});
  picking = &state;
  // Ranked a (not used yet), b, c (changed this week), then four without
  // anything.
  const auto source = lib::Role::Source;
  library.add("velmorin", "a planned", lib::Status::Planned, "", "2020-03-01", source);
  library.add("fernwicket", "b other", lib::Status::Posted, "", "2020-03-01");
  const fs::path file = library.files.write("c.mp3", "x");
  lib::Item week;
  week.id = "velmorin:c";
  week.app = "velmorin";
  week.title = "c this week";
  week.status = lib::Status::Posted;
  week.files = {lib::File{file, source}};
  week.date = "2020-03-01";
  week.updated = lib::now() - 3 * 86400;
  ASSERT_TRUE(lib::write(library.folder.folder, week));
  int day = 4;
  for (const char* t : {"d", "e", "f", "g"}) {
    library.add("velmorin", t, lib::Status::Posted, "", fmt::format("2020-01-0{}", day--), source);
  }
  Document doc(webui::dom::component(Owner));
  EXPECT_EQ(shown(doc), (std::vector<std::string>{"# Suggested", "a planned", "b other", "# Velmorin", "c this week",
                                                  "d", "e", "f", "g"}));
  EXPECT_EQ(texts(doc.by_class("kit-pick-reason")), (std::vector<std::string>{"Not used yet", "This week"}));
}

TEST(FilePicker, AnEmptyLibraryTellsWhereFilesComeFromAndTheDiskInputTakesTheAcceptList) {
  Library library;
  Picking state;
  picking = &state;
  Document doc(webui::dom::component(Owner));
  auto empty = doc.find("kit-pick-empty");
  ASSERT_EQ(empty.children().size(), 2u);
  EXPECT_EQ(empty.children()[0].text(), "Nothing in the library fits yet.");
  EXPECT_EQ(doc.find("kit-pick-path").text(), "Files stay where each app keeps them.");
  auto disk = doc.find("kit-pick-disk");
  EXPECT_EQ(disk.attr("title"), "Choose a file that isn't in the library yet");
  auto input = doc.by_attr("type", "file").at(0);
  EXPECT_EQ(input.attr("accept"), ".mp3,.wav");
  EXPECT_EQ(input.prop("multiple"), false);
  EXPECT_TRUE(doc.by_class("kit-chip").empty());  // no add button for one file
}

TEST(FilePicker, KeysStayInThePickerEnterPicksTheFirstListedFileAndEscapeCloses) {
  Library library;
  Picking state;
  picking = &state;
  const auto first = library.add("velmorin", "a first", lib::Status::Planned);
  library.add("velmorin", "b second");
  Document doc(webui::dom::component(Owner));
  auto search = doc.find("kit-lib-search");
  search.key_down(" ", "Space");
  search.key_down("k", "KeyK");
  EXPECT_EQ(state.outside_keys, 0);
  EXPECT_TRUE(state.picked.empty());
  // Enter, wherever the focus is in the window.
  doc.find("kit-pick-path").key_down("Enter", "Enter");
  EXPECT_EQ(state.picked, std::vector<std::vector<fs::path>>{{first}});
  search.input("nothing like it");
  search.key_down("Enter", "NumpadEnter");
  EXPECT_EQ(state.picked.size(), 1u);
  search.key_down("Escape", "Escape");
  EXPECT_EQ(state.closes, 1);
  doc.find("kit-pick-close").click();
  doc.find("kit-pick-backdrop").click();
  EXPECT_EQ(state.closes, 3);
  doc.find("kit-pick-window").click();
  EXPECT_EQ(state.closes, 3);
  EXPECT_EQ(state.outside_keys, 0);
}

TEST(FilePicker, SeveralFilesAreChosenRowByRowAndAddedInPathOrder) {
  Library library;
  Picking state;
  state.want.several = true;
  picking = &state;
  const auto a = library.add("velmorin", "a", lib::Status::Posted, "a");
  const auto b = library.add("velmorin", "b", lib::Status::Posted, "b");
  Document doc(webui::dom::component(Owner));
  EXPECT_EQ(doc.by_attr("type", "file").at(0).prop("multiple"), true);
  auto add = doc.find("kit-chip");
  auto rows = [&] { return doc.by_class("kit-pick-row"); };
  EXPECT_EQ(add.text(), "Add");
  EXPECT_EQ(add.prop("disabled"), true);
  rows()[0].click();
  rows()[0].click();
  EXPECT_EQ(doc.find("kit-chip").text(), "Add");
  EXPECT_EQ(doc.find("kit-chip").prop("disabled"), true);
  rows()[1].click();
  EXPECT_EQ(doc.find("kit-chip").text(), "Add 1 file");
  EXPECT_EQ(rows()[1].attr("class"), "kit-pick-row kit-on");
  rows()[0].click();
  EXPECT_EQ(doc.find("kit-chip").text(), "Add 2 files");
  // Enter picks nothing when several may be chosen.
  doc.find("kit-lib-search").key_down("Enter", "Enter");
  EXPECT_TRUE(state.picked.empty());
  doc.find("kit-chip").click();
  EXPECT_EQ(state.picked, (std::vector<std::vector<fs::path>>{{a, b}}));
}

TEST(FilePicker, DroppedFilesJoinTheLibraryAndArePickedEvenWhenTheyCannotBeKept) {
  Library library;
  Picking state;
  picking = &state;
  ScratchDir outside;
  const auto dropped = outside.write("new take.wav", "x");
  Document doc(webui::dom::component(Owner));
  auto window = doc.find("kit-pick-window");
  for (const char* kind : {"dragenter", "dragover", "drop"}) EXPECT_TRUE(window.prevents(kind)) << kind;
  auto over = [&] { return doc.find("kit-pick-window").attr("class") == "kit-pick-window kit-drop-over"; };
  // From the window onto the search field: the page enters the field before
  // it leaves the window, which goes on showing that it takes the drop.
  window.fire("dragenter");
  EXPECT_TRUE(over());
  auto search = doc.find("kit-lib-search");
  search.fire("dragenter");
  window.fire("dragleave");
  EXPECT_TRUE(over());
  search.fire("dragleave");
  EXPECT_FALSE(over());
  window.fire("dragover");
  EXPECT_TRUE(over());
  window.fire("drop", {{"files", {dropped.string()}}});
  EXPECT_EQ(doc.find("kit-pick-window").attr("class"), "kit-pick-window");
  // Picked at once; kept, and listed, once the document writer has written it.
  EXPECT_EQ(state.picked, std::vector<std::vector<fs::path>>{{dropped}});
  settle();
  EXPECT_TRUE(lib::get("library:" + dropped.string()));
  EXPECT_EQ(doc.by_class("kit-pick-row").size(), 1u);
  EXPECT_FALSE(doc.find("kit-lib-error"));
  // An empty drop does nothing.
  window.fire("drop", {{"files", nlohmann::json::array()}});
  settle();
  EXPECT_EQ(state.picked.size(), 1u);

  // No library to keep it in: still picked, and the user is told.
  ScratchDir blocked;
  blocked.write("file", "x");
  EnvScope nowhere("LUNDERBY_LIBRARY", (blocked / "file" / "library").string());
  const auto second = outside.write("second.mp3", "x");
  doc.by_attr("type", "file").at(0).fire("change", {{"files", {second.string()}}});
  EXPECT_EQ(state.picked.back(), std::vector<fs::path>{second});
  settle();
  auto error = doc.find("kit-lib-error");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error.text().starts_with("Chosen, but not kept in the library: ")) << error.text();
}

TEST(FilePicker, ThePointedFileShowsInTheFootAndRevealShowsItsFolderWithoutPickingIt) {
  Library library;
  Picking state;
  picking = &state;
  desktop_kit::ui::testing::StubOpener opener;
  const auto kept = library.add("velmorin", "a take", lib::Status::Posted, "", "2020-02-01");
  const auto gone = library.add("velmorin", "b take");
  Document doc(webui::dom::component(Owner));
  auto rows = [&] { return doc.by_class("kit-pick-row"); };
  ASSERT_EQ(rows().size(), 2u);
  rows()[1].fire("mouseenter");
  EXPECT_EQ(doc.find("kit-pick-path").text(), gone.string());
  doc.find("kit-pick-list").fire("mouseleave");
  EXPECT_EQ(doc.find("kit-pick-path").text(), "Files stay where each app keeps them.");

  EXPECT_EQ(doc.find("kit-pick-where").attr("title"), "Show it in the folder");
  // Deleted while the list showed it: the reveal says so, and the row goes.
  fs::remove(gone);
  doc.by_class("kit-pick-where").at(1).click();
  EXPECT_TRUE(state.picked.empty());
  EXPECT_EQ(doc.find("kit-lib-error").text(), gone.string() + " isn't there any more.");
  EXPECT_EQ(rows().size(), 1u);
  // A reveal that works clears the line and picks nothing.
  doc.find("kit-pick-where").click();
  EXPECT_TRUE(state.picked.empty());
  EXPECT_FALSE(doc.find("kit-lib-error"));
  EXPECT_EQ(opener.wait(), kept.parent_path().string() + "\n");
}

TEST(FilePicker, ARowTellsItsKindStatusAndTheDraftsThatUseIt) {
  Library library;
  Picking state;
  picking = &state;
  const fs::path file = library.files.write("clip.mp3", "x");
  lib::Item item;
  item.id = "fernwicket:clip";
  item.app = "fernwicket";
  item.kind = lib::Kind::Video;
  item.title = "A clip";
  item.status = lib::Status::Queued;
  item.files = {lib::File{file, lib::Role::Audio}};
  item.links = {lib::Link{"mirrowgate", "Post one", "p1"}, lib::Link{"mirrowgate", "Post two", "p2"}};
  ASSERT_TRUE(lib::write(library.folder.folder, item));
  Document doc(webui::dom::component(Owner));
  auto row = doc.find("kit-pick-row");
  EXPECT_EQ(row.attr("role"), "button");
  EXPECT_EQ(row.attr("tabindex"), "0");
  auto kind = doc.find("kit-pick-kind");
  EXPECT_EQ(kind.attr("class"), "kit-pick-kind kit-pick-video");
  EXPECT_EQ(kind.text(), "▶");
  auto meta = doc.find("kit-pick-meta").children();
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta[1].text(), "Fernwicket");
  auto used = doc.find("kit-pick-used");
  EXPECT_EQ(used.text(), "In 2 drafts");
  EXPECT_EQ(used.attr("title"), "Post one\nPost two");
  auto dot = doc.find("kit-dot");
  EXPECT_EQ(dot.attr("class"), "kit-dot kit-status-queued");
  EXPECT_EQ(dot.attr("title"), "Queued");
  row.click();
  EXPECT_EQ(state.picked, std::vector<std::vector<fs::path>>{{file}});
}

}  // namespace
