/*
 * Calls the library's tools by name with JSON arguments, as a client would, and checks the JSON or
 * the error text that comes back. Each test that needs items builds its own library folder, fills
 * it through lib::write or the tools themselves, and sometimes reads it back with lib::get to see
 * what was stored. Calls go through two helpers: ok expects a result and returns it, failure
 * expects an error and returns its message. Most of the cases concern how loose or wrong arguments
 * are taken: trimmed, ignored, replaced by a default or refused.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop-kit/library.hpp"
#include "desktop-kit/library_mcp.hpp"
#include "support/library_folder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace lib = desktop_kit::library;
namespace fs = std::filesystem;
using desktop_kit::testing::write_bytes;
using nlohmann::json;

// A library folder of its own for each test.
struct Library : desktop_kit::testing::LibraryFolder {
  // ASSERT_TRUE returns from this function only: after a failed write the test is marked as failed
  // but runs on.
  void add(lib::Item item) { ASSERT_TRUE(lib::write(folder, item)); }
};

// The title repeats the id, so a search for an id such as "a07" finds its item by either.
lib::Item item(std::string id, lib::Kind kind, lib::Status status, std::string date, std::uint64_t updated = 1) {
  lib::Item it;
  it.id = std::move(id);
  it.app = "velmorin";
  it.kind = kind;
  it.title = it.id;
  it.status = status;
  it.date = std::move(date);
  it.updated = updated;
  return it;
}

// The outcome has two layers. The outer one is empty when the name isn't one of the library's
// tools; the inner one holds either the JSON or an error message. The error is read only when the
// expectation fails, since a passing one never evaluates what is streamed into it.
json ok(std::string_view name, const json& args = json::object()) {
  auto outcome = lib::mcp::call(name, args);
  EXPECT_TRUE(outcome.has_value());
  if (!outcome) return nullptr;
  EXPECT_TRUE(outcome->has_value()) << name << " " << args.dump() << ": " << outcome->error();
  return outcome->has_value() ? **outcome : json();
}

// A call that succeeds, or a name that isn't known, gives "(succeeded)", which matches no expected
// message, so the caller's comparison fails with readable text.
std::string failure(std::string_view name, const json& args) {
  auto outcome = lib::mcp::call(name, args);
  EXPECT_TRUE(outcome.has_value());
  if (!outcome || outcome->has_value()) return "(succeeded)";
  return outcome->error();
}

std::vector<std::string> ids(const json& briefs) {
  std::vector<std::string> out;
  for (const json& b : briefs) out.push_back(b["id"]);
  return out;
}

TEST(LibraryTools, CatalogueNamesOrderAndSchemas) {
  std::vector<std::string> names;
  for (const json& t : desktop_kit::mcp::listed(lib::mcp::catalogue())) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    // Exactly three keys for each tool, so one added to or dropped from the listing is noticed.
    EXPECT_EQ(t.size(), 3u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"list_media", "get_media", "calendar", "plan_media", "fulfil_plan",
                                             "set_media_status", "set_media_tags", "set_media_notes", "add_media"}));
  const json tools = desktop_kit::mcp::listed(lib::mcp::catalogue());
  // The indexes follow the order checked above: 0 is list_media, 3 is plan_media and 8 is
  // add_media. A tool with no mandatory argument has no "required" key at all, rather than an
  // empty list.
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[3]["inputSchema"]["required"], json({"title", "date"}));
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["kind"],
            json({{"type", "string"},
                  {"description", "Default video."},
                  {"enum", {"video", "audio", "image", "blog", "social"}}}));
  EXPECT_EQ(tools[8]["inputSchema"]["properties"]["paths"],
            json({{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Absolute paths."}}));
}

TEST(LibraryTools, OtherNamesAreNotTheLibrarys) {
  EXPECT_FALSE(lib::mcp::call("list_recordings", json::object()));
  EXPECT_FALSE(lib::mcp::call("", nullptr));
  EXPECT_FALSE(lib::mcp::call("GET_MEDIA", nullptr));
  // Only the outer layer is looked at here: a known name is the library's even when its arguments
  // are null.
  EXPECT_TRUE(lib::mcp::call("get_media", nullptr));
}

TEST(LibraryTools, ListMediaFiltersLimitAndTotal) {
  Library l;
  // The days run from 01 to 28 and start over: i = 27 gives 2026-10-28, i = 28 gives 2026-10-01
  // again. All of them lie before the video's day in December.
  for (int i = 0; i < 55; ++i) {
    l.add(item(fmt::format("a{:02}", i), lib::Kind::Audio, lib::Status::Ready, fmt::format("2026-10-{:02}", 1 + i % 28),
               static_cast<std::uint64_t>(i)));
  }
  lib::Item video = item("v", lib::Kind::Video, lib::Status::Polishing, "2026-12-01");
  video.app = "fernwicket";
  l.add(video);

  json all = ok("list_media");
  // 55 recordings and one video make 56. The total counts every match, while the list stops at 50
  // when no limit is given.
  EXPECT_EQ(all["total"], 56);
  EXPECT_EQ(all["items"].size(), 50u);
  EXPECT_EQ(all["items"][0]["id"], "v");  // newest day first

  // A limit of 0 is honoured, but a negative, fractional or text one falls back to 50. The kind is
  // matched in any case and an unknown kind filters nothing. "Ready" with a capital isn't a
  // status, so it filters nothing either: 56 and not the 55 items that are ready. The app is
  // compared exactly, so "Velmorin" finds none, and a blank query counts as no query.
  const struct {
    json args;
    std::uint64_t total, shown;
  } cases[] = {
      {{{"limit", 0}}, 56, 0},
      {{{"limit", 2}}, 56, 2},
      {{{"limit", -1}}, 56, 50},
      {{{"limit", 2.5}}, 56, 50},
      {{{"limit", "2"}}, 56, 50},
      {{{"kind", "VIDEO"}}, 1, 1},
      {{{"kind", "podcast"}}, 56, 50},
      {{{"status", "Ready"}}, 56, 50},
      {{{"status", "polishing"}}, 1, 1},
      {{{"app", "Velmorin"}}, 0, 0},
      {{{"app", "fernwicket"}}, 1, 1},
      {{{"query", "  "}}, 56, 50},
      {{{"query", "a07"}}, 1, 1},
  };
  for (const auto& c : cases) {
    const json got = ok("list_media", c.args);
    EXPECT_EQ(got["total"], c.total) << c.args.dump();
    EXPECT_EQ(got["items"].size(), c.shown) << c.args.dump();
  }
}

TEST(LibraryTools, ListMediaWithoutAFolderIsEmpty) {
  desktop_kit::testing::LibraryFolder none("none");
  // Nothing to read is an ordinary empty answer, not an error.
  EXPECT_EQ(ok("list_media"), json({{"total", 0}, {"items", json::array()}}));
}

TEST(LibraryTools, BriefAndFullItem) {
  Library l;
  l.add(item("bare", lib::Kind::Audio, lib::Status::Ready, "2026-11-04"));
  // Only the first file is written. The second is just a path, so that it turns up under "missing"
  // below.
  const fs::path there = l.dir.write("there.wav", "x"), gone = l.dir / "gone.wav";
  lib::Item rich = item("rich", lib::Kind::Video, lib::Status::Posted, "2026-11-04T09:00");
  rich.manual = true;
  rich.network = "Fediverse";
  rich.tags = {"live"};
  rich.links = {{"mirrowgate", "Post", "post-1"}};
  rich.url = "https://example.invalid/p";
  rich.notes = "outline";
  rich.files = {{there, lib::Role::Source}, {gone, lib::Role::Clip}};
  rich.open = "o";
  l.add(rich);

  // The id is trimmed before the search. Fields with nothing in them are left out, except files
  // and notes, which the full item gives even when empty.
  EXPECT_EQ(ok("get_media", {{"id", " bare "}}), json({{"id", "bare"},
                                                       {"title", "bare"},
                                                       {"kind", "audio"},
                                                       {"app", "velmorin"},
                                                       {"status", "ready"},
                                                       {"date", "2026-11-04"},
                                                       {"files", json::array()},
                                                       {"notes", ""}}));
  // The whole object is compared, so a field too many fails as well: neither updated nor the open
  // value set above is given out. manual comes out as set_by_hand and links as in.
  EXPECT_EQ(ok("get_media", {{"id", "rich"}}),
            json({{"id", "rich"},
                  {"title", "rich"},
                  {"kind", "video"},
                  {"app", "velmorin"},
                  {"status", "posted"},
                  {"date", "2026-11-04T09:00"},
                  {"files", {{{"path", there.string()}, {"role", "source"}}, {{"path", gone.string()}, {"role", "clip"}}}},
                  {"network", "Fediverse"},
                  {"set_by_hand", true},
                  {"tags", {"live"}},
                  {"in", {{{"app", "mirrowgate"}, {"label", "Post"}, {"open", "post-1"}}}},
                  {"url", "https://example.invalid/p"},
                  {"has_notes", true},
                  {"notes", "outline"},
                  {"missing", {gone.string()}}}));
  EXPECT_EQ(failure("get_media", {{"id", "nope"}}), "no item nope (list_media gives them)");
  EXPECT_EQ(failure("get_media", {{"id", "  "}}), "id is required");
  // Arguments that aren't an object are treated as having no id, instead of raising a JSON error.
  EXPECT_EQ(failure("get_media", json::array({"id"})), "id is required");
}

TEST(LibraryTools, CalendarDaysAndErrors) {
  Library l;
  // This one was updated later than "day" but is expected after it: within a day, the item without
  // a time comes first.
  l.add(item("timed", lib::Kind::Video, lib::Status::Planned, "2026-11-04T09:00", 5));
  l.add(item("day", lib::Kind::Video, lib::Status::Planned, "2026-11-04", 1));
  l.add(item("next", lib::Kind::Audio, lib::Status::Ready, "2026-11-06", 1));
  l.add(item("late", lib::Kind::Audio, lib::Status::Ready, "2026-11-20", 1));
  l.add(item("undated", lib::Kind::Audio, lib::Status::Ready, "", 1));

  // Without "to" the span ends seven days on, so 2 November gives 9 November. Days with no items
  // are left out, which leaves the 4th and the 6th; "late" falls outside and "undated" has no day
  // to stand under.
  const json week = ok("calendar", {{"from", "2026-11-02"}});
  EXPECT_EQ(week["from"], "2026-11-02");
  EXPECT_EQ(week["to"], "2026-11-09");
  ASSERT_EQ(week["days"].size(), 2u);
  EXPECT_EQ(week["days"][0]["day"], "2026-11-04");
  EXPECT_EQ(ids(week["days"][0]["items"]), (std::vector<std::string>{"day", "timed"}));
  EXPECT_EQ(ids(week["days"][1]["items"]), std::vector<std::string>{"next"});

  // Both ends belong to the span, so the same day twice is a span of one day.
  const json one = ok("calendar", {{"from", "2026-11-04"}, {"to", "2026-11-04"}});
  EXPECT_EQ(one["days"].size(), 1u);
  // Seven days from 28 December cross into the next year, which adding to the day number alone
  // would get wrong.
  EXPECT_EQ(ok("calendar", {{"from", "2026-12-28"}})["to"], "2027-01-04");

  const json today = ok("calendar");
  EXPECT_EQ(today["from"], lib::today());
  // The end moves with the current date, so only its length is checked: ten characters, as in
  // 2026-11-04.
  EXPECT_EQ(today["to"].get<std::string>().size(), 10u);

  EXPECT_EQ(failure("calendar", {{"from", "2026-11-02"}, {"to", "2026-11-01"}}), "to is before from");
  // An item may carry a time, but the ends of a span may not. A day that isn't in the calendar,
  // such as 30 February, is refused in the same words.
  EXPECT_EQ(failure("calendar", {{"from", "2026-11-02T09:00"}}), "from is a day like 2026-11-02, not 2026-11-02T09:00");
  EXPECT_EQ(failure("calendar", {{"from", "2026-11-02"}, {"to", "2026-02-30"}}),
            "to is a day like 2026-11-02, not 2026-02-30");
}

TEST(LibraryTools, PlanFulfilAndTheirErrors) {
  Library l;
  // Both are missing here and the title is the one named, so it is checked before the date.
  EXPECT_EQ(failure("plan_media", json::object()), "title is required");
  EXPECT_EQ(failure("plan_media", {{"title", "Demo"}}), "date is required");
  EXPECT_EQ(failure("plan_media", {{"title", "Demo"}, {"date", "04/11/2026"}}),
            "date is a day like 2026-11-04, or 2026-11-04T09:00, not 04/11/2026");
  EXPECT_EQ(failure("plan_media", {{"title", "Demo"}, {"date", "2026-11-04"}, {"kind", "podcast"}}),
            "kind is video, audio, image, blog or social, not podcast");

  // The title is trimmed, the kind falls back to video, and the 3 among the tags is dropped
  // because it isn't text.
  const json video = ok("plan_media", {{"title", " Demo "}, {"date", "2026-11-04T09:00"}, {"tags", {"a", 3, "b"}}});
  EXPECT_EQ(video["kind"], "video");
  EXPECT_EQ(video["title"], "Demo");
  EXPECT_EQ(video["status"], "planned");
  EXPECT_EQ(video["date"], "2026-11-04T09:00");
  EXPECT_EQ(video["tags"], json({"a", "b"}));
  // The kind is taken in any case. The notes matter later, when this plan is fulfilled.
  const json blog = ok("plan_media", {{"title", "Post"}, {"date", "2026-11-05"}, {"kind", "Blog"}, {"notes", "n"}});
  EXPECT_EQ(blog["kind"], "blog");

  l.add(item("take", lib::Kind::Video, lib::Status::Ready, "2026-11-04"));
  EXPECT_EQ(failure("fulfil_plan", {{"id", "take"}}), "plan is required");
  EXPECT_EQ(failure("fulfil_plan", {{"plan", video["id"]}}), "id is required");
  // "take" exists but is ready rather than planned, so it can't serve as the plan.
  EXPECT_EQ(failure("fulfil_plan", {{"plan", "take"}, {"id", blog["id"]}}), "take isn't a planned idea");
  // "take" was added without notes, so has_notes shows that the plan's came over to it. The plan
  // itself is gone afterwards.
  const json made = ok("fulfil_plan", {{"plan", blog["id"]}, {"id", "take"}});
  EXPECT_EQ(made["id"], "take");
  EXPECT_EQ(made["has_notes"], true);
  EXPECT_FALSE(lib::get(blog["id"].get<std::string>()));
}

TEST(LibraryTools, SetStatusTagsAndNotes) {
  Library l;
  // Its app is what makes this item different: a post belongs to Mirrowgate, so its status can't
  // be changed from here.
  lib::Item post = item("post", lib::Kind::Social, lib::Status::Queued, "2026-11-04");
  post.app = "mirrowgate";
  l.add(post);
  lib::Item idea = item("idea", lib::Kind::Blog, lib::Status::Planned, "2026-11-04");
  idea.app = "library";
  idea.tags = {"x"};
  idea.notes = "keep";
  l.add(idea);

  EXPECT_EQ(failure("set_media_status", {{"status", "ready"}}), "id is required");
  EXPECT_EQ(failure("set_media_status", {{"id", "idea"}}), "status is required");
  // Statuses are matched exactly, unlike the kinds of plan_media, where "Blog" is accepted.
  EXPECT_EQ(failure("set_media_status", {{"id", "idea"}, {"status", "Ready"}}), "no status Ready");
  EXPECT_EQ(failure("set_media_status", {{"id", "nope"}, {"status", "ready"}}), "no item nope");
  EXPECT_EQ(failure("set_media_status", {{"id", "post"}, {"status", "ready"}}),
            "a post's status is Mirrowgate's: publish or schedule it there");
  // Read back from the folder, to show that the refused call wrote nothing.
  EXPECT_EQ(lib::get("post")->status, lib::Status::Queued);

  const json set = ok("set_media_status", {{"id", "idea"}, {"status", "ready"}});
  EXPECT_EQ(set["status"], "ready");
  // A status set through the tool marks the item as set by hand; the notes it already had are
  // untouched.
  EXPECT_EQ(set["set_by_hand"], true);
  EXPECT_EQ(set["notes"], "keep");

  // Tags are trimmed and empty ones dropped, and the new list replaces the old one, so "x" is
  // gone.
  EXPECT_EQ(ok("set_media_tags", {{"id", "idea"}, {"tags", {" live ", "", "b"}}})["tags"], json({"live", "b"}));
  // Leaving the tags out clears them, and the emptied field is then missing from the answer.
  EXPECT_FALSE(ok("set_media_tags", {{"id", "idea"}}).contains("tags"));
  EXPECT_EQ(ok("set_media_notes", {{"id", "idea"}, {"notes", "  new  "}})["notes"], "new");
  // Notes that aren't text count as empty, so this clears them too.
  EXPECT_EQ(ok("set_media_notes", {{"id", "idea"}, {"notes", 5}})["notes"], "");
}

TEST(LibraryTools, AddMediaChecksEveryPathFirst) {
  Library l;
  const fs::path song = l.dir.write("song.mp3", "x"), text = l.dir.write("notes.txt", "x");
  // A folder with a media extension, so the name alone can't make it pass as a file.
  fs::create_directories(l.dir / "folder.mp4");

  EXPECT_EQ(failure("add_media", {{"paths", song.string()}}), "paths is a list of absolute paths");
  EXPECT_EQ(failure("add_media", json::object()), "paths is a list of absolute paths");
  // Each call puts a good file before the bad path: one relative, one a folder, one that doesn't
  // exist. The total of 0 afterwards shows that the good file wasn't added before the bad one was
  // found.
  for (const std::string& bad : {std::string("song.mp3"), (l.dir / "folder.mp4").string(), (l.dir / "no.mp3").string()}) {
    EXPECT_EQ(failure("add_media", {{"paths", {song.string(), bad}}}), fmt::format("{} isn't a file, as an absolute path", bad));
  }
  EXPECT_EQ(ok("list_media")["total"], 0);

  EXPECT_EQ(ok("add_media", {{"paths", json::array()}}), json({{"added", json::array()}}));
  // The text file exists, so the path is accepted, but it is no kind of media and is passed over
  // without an error.
  EXPECT_EQ(ok("add_media", {{"paths", {text.string()}}}), json({{"added", json::array()}}));
  const json added = ok("add_media", {{"paths", {song.string(), 7, text.string()}}});
  ASSERT_EQ(added["added"].size(), 1u);
  EXPECT_EQ(added["added"][0]["kind"], "audio");
  EXPECT_EQ(added["added"][0]["status"], "ready");
  // The song is in the library already, so naming it again adds nothing.
  EXPECT_EQ(ok("add_media", {{"paths", {song.string()}}}), json({{"added", json::array()}}));
}

}  // namespace
