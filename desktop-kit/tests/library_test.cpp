/*
 * Exercises the library item store from the text of one item up to whole-folder edits. The
 * builders minimal() and full() supply items, which go through item_text and item_from_text, then
 * through write into a folder, and come back by way of load_in, get or the raw bytes. The merge
 * tests hand upsert_in an explicit folder, while the edit tests call functions that take no folder
 * and so depend on LibraryFolder having pointed lib::dir() at a temporary one. Checks that nothing
 * was written first push a file's mtime back with age(), then compare mtime and bytes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop-kit/library.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/planted.hpp"
#include "runtime/tests/support/shell.hpp"
#include "support/library_folder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace lib = desktop_kit::library;
namespace fs = std::filesystem;
using desktop_kit::testing::read_bytes;
using desktop_kit::testing::LibraryFolder;
using desktop_kit::testing::ScopedEnv;
using desktop_kit::testing::TempDir;
using desktop_kit::testing::write_bytes;

// The fixed `updated` keeps the written text the same on every run. `auto_`, `manual`, `network`
// and `url` stay unset, so tests can see which keys are left out. Tests that need several files
// pass their own ids, because the file name comes from the id.
lib::Item minimal(std::string id = "velmorin:/m/a.wav") {
  lib::Item it;
  it.id = std::move(id);
  it.app = "velmorin";
  it.kind = lib::Kind::Audio;
  it.title = "a";
  it.status = lib::Status::Polishing;
  it.date = "2026-11-05";
  it.updated = 1800000000;
  return it;
}

// Sets the optional fields that minimal() leaves alone, with values that strain the writer: a
// quote, a newline, a tab, a backslash, a control character and non-ASCII letters. `url` is set
// but empty, which must be written as an empty string and not dropped like an unset one.
lib::Item full() {
  lib::Item it = minimal();
  it.manual = true;
  it.auto_ = lib::Status::Ready;
  it.network = "Fediverse";
  it.files = {{"/m/a.wav", lib::Role::Source}, {"/m/a/01 Intro.wav", lib::Role::Audio}};
  it.tags = {"live", "ünïcode"};
  it.links = {{"mirrowgate", "Post \"one\"", "post-1"}};
  it.open = "/m/a.wav";
  it.notes = "line\nnext\ttab\\ \x01";
  it.url = "";
  return it;
}

// The mtime of a file in nanoseconds, to tell a rewrite from no write at all.
int64_t mtime_ns(const fs::path& p) {
  // A failed stat gives -1, which no file with a present-day mtime has. Nanoseconds are needed
  // because two writes can fall within one second.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  // The cast comes before the multiplication so the product is 64 bits wide: about 1.8e9 seconds
  // become 1.8e18, under the limit of 9.2e18.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Puts a file's mtime an hour back, so any later write shows.
void age(const fs::path& p) {
  // The first entry is the access time, which is left as it is. The hour's distance means that a
  // rewrite gets a different mtime even where the file system keeps coarse times. A failed ASSERT
  // here ends this helper alone and the calling test goes on, with the failure recorded.
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

::testing::AssertionResult run_python(const fs::path& script_dir, const std::string& script, const std::string& arg) {
  // The script lands in `script_dir`, so a test that lists a folder must pass a different
  // directory here. Both paths stand in single quotes in the shell command: spaces are fine, but a
  // single quote in a path would end the argument early.
  const fs::path file = script_dir / "check.py";
  write_bytes(file, script);
  return runtime::testing::succeeds(fmt::format("python3 '{}' '{}'", file.string(), arg));
}

// --- item text ---------------------------------------------------------

// The keys minimal() gives every item, as the text of one begins.
const std::string kMinimalHead =
    "{\n"
    "  \"id\": \"velmorin:/m/a.wav\",\n"
    "  \"app\": \"velmorin\",\n"
    "  \"kind\": \"audio\",\n"
    "  \"title\": \"a\",\n"
    "  \"status\": \"polishing\",\n";

// Comparing the whole text pins the two-space indent, the key order and the missing newline at the
// end, besides the absence of unset keys. An empty `files` is still written, as an empty list.
TEST(ItemText, MinimalItemHasTheAlwaysKeysOnly) {
  const auto text = lib::item_text(minimal());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kMinimalHead +
            "  \"files\": [],\n"
            "  \"date\": \"2026-11-05\",\n"
            "  \"updated\": 1800000000\n"
            "}");
}

// The folder's library sync runs on a pool thread that the program's exit
// does not wait for: a read of an item while the exit destroys the static
// objects must find its record tables still there. A read of freed memory
// aborts the child under the sanitizer.
TEST(ItemTextDeathTest, AWorkerReadingItemsWhileTheProgramExitsReadsNoFreedTable) {
  // In this style the child runs the test program afresh and goes through this test up to the
  // EXPECT_EXIT, instead of carrying on from a bare fork. That matters since the statement starts
  // a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto text = lib::item_text(full());
  ASSERT_TRUE(text);
  // Exit code 0 is the pass mark: an abort in the worker ends the child by a signal, which
  // ExitedWithCode(0) does not accept.
  EXPECT_EXIT(
      {
        std::atomic<bool> reading{false};
        std::thread([&] {
          // The loop has no end, so that reads are still under way while std::exit runs the static
          // destructors. A single read could be over before the exit begins.
          for (;;) {
            if (!lib::item_from_text(*text)) std::abort();
            // Tells the main thread that at least one read has finished, so the tables exist
            // before the exit starts. The flag and the text are captured by reference, which holds
            // because std::exit does not unwind the stack they live on.
            reading = true;
          }
        }).detach();
        while (!reading) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ItemText, FullItemInDeclaredOrderWithEscapes) {
  const auto text = lib::item_text(full());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kMinimalHead +
            "  \"manual\": true,\n"
            "  \"auto\": \"ready\",\n"
            "  \"network\": \"Fediverse\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"/m/a.wav\",\n"
            "      \"role\": \"source\"\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"/m/a/01 Intro.wav\",\n"
            "      \"role\": \"audio\"\n"
            "    }\n"
            "  ],\n"
            "  \"tags\": [\n"
            "    \"live\",\n"
            "    \"ünïcode\"\n"
            "  ],\n"
            "  \"links\": [\n"
            "    {\n"
            "      \"app\": \"mirrowgate\",\n"
            "      \"label\": \"Post \\\"one\\\"\",\n"
            "      \"target\": \"post-1\"\n"
            "    }\n"
            "  ],\n"
            "  \"date\": \"2026-11-05\",\n"
            "  \"open\": \"/m/a.wav\",\n"
            "  \"notes\": \"line\\nnext\\ttab\\\\ \\u0001\",\n"
            "  \"url\": \"\",\n"
            "  \"updated\": 1800000000\n"
            "}");
  // Reading the text back must give an equal item, so the escapes and the empty but present `url`
  // survive the round trip.
  auto back = lib::item_from_text(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full());
}

// The byte 0xff occurs in no valid UTF-8 text, so this path has no JSON form. The error comes from
// making the text, and the write that needs the text fails with it.
TEST(ItemText, PathThatIsNotUtf8FailsTheWrite) {
  lib::Item it = minimal();
  it.files = {{fs::path(std::string("/m/bad\xff.wav")), lib::Role::Source}};
  const auto text = lib::item_text(it);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");

  // Both items carry the same id and therefore share one file. The failed write must leave the
  // earlier contents byte for byte, so the text has to be made before the stored file is touched.
  TempDir tmp;
  ASSERT_TRUE(lib::write(tmp.path(), minimal()));
  const fs::path file = tmp / lib::file_name(it.id);
  const std::string before = read_bytes(file);
  EXPECT_FALSE(lib::write(tmp.path(), it));
  EXPECT_EQ(read_bytes(file), before);
}

// A null `network` or `url` reads the same as a missing key. Writing the item back shows the
// asymmetry: `files` and `updated` appear with their defaults, whereas the two nulls vanish.
TEST(ItemRead, OptionalKeysTakeTheirDefaults) {
  const auto it = lib::item_from_text(
      R"({"id":"x","app":"fernwicket","kind":"video","title":"T","status":"ready","date":"","network":null,"url":null})");
  ASSERT_TRUE(it) << it.error().message();
  EXPECT_EQ(it->id, "x");
  EXPECT_EQ(it->kind, lib::Kind::Video);
  EXPECT_FALSE(it->manual);
  EXPECT_FALSE(it->auto_);
  EXPECT_FALSE(it->network);
  EXPECT_FALSE(it->url);
  EXPECT_TRUE(it->files.empty() && it->tags.empty() && it->links.empty());
  EXPECT_EQ(it->open, "");
  EXPECT_EQ(it->notes, "");
  EXPECT_EQ(it->updated, 0u);
  const auto text = lib::item_text(*it);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"files\": []"), std::string::npos);
  EXPECT_NE(text->find("\"updated\": 0"), std::string::npos);
  EXPECT_EQ(text->find("network"), std::string::npos);
  EXPECT_EQ(text->find("url"), std::string::npos);
}

// Unknown keys are skipped, both in the item and in a link, so files with additional keys still
// read. Known keys are strict: a wrong type, an unknown variant, a repeated key or a missing
// required one fails the whole item. Null is accepted for `auto`, `network` and `url` but refused
// for `manual` and `date`.
TEST(ItemRead, StrictRulesWithTheReadersMessages) {
  const std::string head = R"({"id":"x","app":"a","kind":"audio","title":"T",)";
  struct Case {
    std::string text;
    bool reads;
    std::string error;  // checked when not empty
  };
  // Columns count from 1 and `head` is 47 characters long. With `"status":"ready"}` after it, the
  // status value ends at column 63 and the brace is column 64, where the missing `date` is
  // reported. A bad variant is reported at its closing quote: `"Ready"` ends at 63 and the longer
  // `"archived"` at 66. The duplicate `title` is reported at the end of the second key, column 81.
  const std::vector<Case> cases = {
      {head + R"("status":"ready","date":""})", true, ""},
      {head + R"("status":"ready","date":""})" + "\n \t\r\n", true, ""},
      {head + R"("status":"ready","from_the_future":{"a":[1,2,{"b":null}]},"date":""})", true, ""},
      {head + R"("status":"ready"})", false, "missing field `date` at line 1 column 64"},
      {head + R"("status":"Ready","date":""})", false,
       "unknown variant `Ready`, expected one of `planned`, `recording`, `polishing`, `ready`, `queued`, `posted`, "
       "`published` at line 1 column 63"},
      {head + R"("status":"archived","date":""})", false,
       "unknown variant `archived`, expected one of `planned`, `recording`, `polishing`, `ready`, `queued`, "
       "`posted`, `published` at line 1 column 66"},
      {head + R"("status":"ready","date":"","title":"again"})", false, "duplicate field `title` at line 1 column 81"},
      {head + R"("status":"ready","date":""} {})", false, "trailing characters at line 1 column 76"},
      {head + R"("status":"ready","date":"","files":[{"path":"/a","role":"poster"}]})", false, ""},
      {head + R"("status":"ready","date":"","files":[{"path":"/a"}]})", false, ""},
      {head + R"("status":"ready","date":"","links":[{"app":"a","label":"b","target":"c","x":1}]})", true, ""},
      {head + R"("status":"ready","date":"","updated":-1})", false, ""},
      {head + R"("status":"ready","date":"","updated":1.5})", false, ""},
      {head + R"("status":"ready","date":"","manual":null})", false, ""},
      {head + R"("status":"ready","date":"","tags":["a",1]})", false, ""},
      {head + R"("status":"ready","date":null})", false, ""},
      {head + R"("status":"ready","date":"","auto":null,"network":null,"url":null})", true, ""},
      {"[]", false, ""},
  };
  for (const auto& c : cases) {
    const auto it = lib::item_from_text(c.text);
    EXPECT_EQ(it.has_value(), c.reads) << c.text << ": " << (it ? "" : it.error().message());
    // Cases with an empty `error` check just that the read fails, leaving the wording of the
    // message open.
    if (!it && !c.error.empty()) {
      EXPECT_EQ(it.error().message(), c.error) << c.text;
    }
  }
}

// --- the folder store ----------------------------------------------------

TEST(Store, FileNamesAreFnv1aOfTheId) {
  // The name is the 64-bit hash as 16 lower-case hex digits plus `.json`. For "a" there is one
  // round: cbf29ce484222325 xor 61 gives cbf29ce484222344, and multiplying by 100000001b3 modulo
  // 2^64 gives af63dc4c8601ec8c. A change of hash would leave stored items under names that `get`
  // no longer looks up.
  EXPECT_EQ(lib::file_name(""), "cbf29ce484222325.json");
  EXPECT_EQ(lib::file_name("a"), "af63dc4c8601ec8c.json");
}

// Written item files as a sister application in another language reads them.
TEST(Store, ItemFilesReadInPythonWithDeclaredKeyOrder) {
  TempDir tmp;
  const fs::path folder = tmp / "lib";
  // A different id is needed here, as the script expects two files and an equal id would overwrite
  // the first. Together the two items cover both the short and the full set of keys.
  lib::Item second = full();
  second.id = "plan:1800000000-hello--world-";
  ASSERT_TRUE(lib::write(folder, minimal()));
  ASSERT_TRUE(lib::write(folder, second));
  // The script recomputes the file name from the id on its own, so it does not lean on the C++
  // hash. Its object_pairs_hook keeps objects as lists of pairs, which preserves key order and
  // would also show repeated keys; that is why nested files and links are unpacked as pairs too.
  // An assertion that fails ends Python with a nonzero status.
  const std::string script = R"PY(
import json, os, sys
order = ["id", "app", "kind", "title", "status", "manual", "auto", "network", "files", "tags", "links",
         "date", "open", "notes", "url", "updated"]
def fnv(b):
    h = 0xcbf29ce484222325
    for c in b:
        h = ((h ^ c) * 0x100000001b3) % (1 << 64)
    return "%016x.json" % h
folder = sys.argv[1]
names = sorted(os.listdir(folder))
assert len(names) == 2, names
for name in names:
    raw = open(os.path.join(folder, name), "rb").read()
    assert not raw.endswith(b"\n") and raw.endswith(b"}"), name
    pairs = json.loads(raw, object_pairs_hook=lambda p: p)
    keys = [k for k, _ in pairs]
    assert keys == [k for k in order if k in keys], keys
    item = dict(pairs)
    assert name == fnv(item["id"].encode()), (name, item["id"])
    for k in ["id", "app", "kind", "title", "status", "files", "date", "updated"]:
        assert k in item, k
    if not item["files"]:
        assert b'"files": []' in raw
    for f in item["files"]:
        assert [k for k, _ in f] == ["path", "role"], f
    for l in item.get("links", []):
        assert [k for k, _ in l] == ["app", "label", "target"], l
print("ok")
)PY";
  // The script is saved beside `lib`, not inside it, so the folder listing holds the two item
  // files and nothing else.
  EXPECT_TRUE(run_python(tmp.path(), script, folder.string()));
}

// A folder that does not exist counts as an empty library, not as an error: the listing is empty,
// the stamp is 0 and removing an absent item succeeds. The nested path makes the first write
// create several levels.
TEST(Store, MissingFolderIsEmptyAndTheFirstWriteCreatesIt) {
  const LibraryFolder library("x/y/library");
  const fs::path& folder = library.folder;
  EXPECT_EQ(lib::dir(), folder);
  EXPECT_TRUE(lib::load_all().empty());
  EXPECT_EQ(lib::stamp(), 0u);
  EXPECT_FALSE(lib::get("velmorin:/m/a.wav"));
  EXPECT_TRUE(lib::remove("velmorin:/m/a.wav"));
  ASSERT_TRUE(lib::write(folder, minimal()));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(lib::load_all().size(), 1u);
  EXPECT_NE(lib::stamp(), 0u);
}

// The order of choice is LUNDERBY_LIBRARY, then XDG_CONFIG_HOME, then `.config` under HOME. The
// first is taken as it stands, even when relative, and gets no `lunderby/library` appended.
TEST(Store, DirFollowsTheEnvironment) {
  {
    ScopedEnv lib_env("LUNDERBY_LIBRARY", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(lib::dir(), fs::path("/cfg/lunderby/library"));
  }
  {
    ScopedEnv lib_env("LUNDERBY_LIBRARY", std::nullopt);
    // A relative XDG_CONFIG_HOME is passed over, so the result comes from HOME instead of
    // depending on the current directory.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(lib::dir(), fs::path("/home/u/.config/lunderby/library"));
  }
  ScopedEnv lib_env("LUNDERBY_LIBRARY", "rel/lib");
  EXPECT_EQ(lib::dir(), fs::path("rel/lib"));
}

// Two of the ten entries list: 1.json and 5.json, whose unknown key is ignored. The others fail on
// a repeated key, an unknown status, trailing text, broken JSON or their name. The extension must
// be exactly `.json` in lower case, and a name that is just `.json` has no extension at all.
TEST(Store, ListsOnlyReadableItemFiles) {
  TempDir tmp;
  const fs::path folder = tmp / "lib";
  const std::string head = R"({"id":"ID","app":"fernwicket","kind":"audio","title":"T",)";
  const auto put = [&](const std::string& name, const std::string& text) { write_bytes(folder / name, text); };
  put("1.json", head + R"("status":"ready","date":"2026-11-01"})");
  put("2.json", head + R"("status":"ready","date":"2026-11-02","date":"2026-11-03"})");
  put("3.json", head + R"("status":"finished","date":"2026-11-02"})");
  put("4.json", head + R"("status":"ready","date":"2026-11-02"} trailing)");
  put("5.json", R"({"id":"extra","app":"fernwicket","kind":"audio","title":"T","status":"ready",)"
                R"("colour":"blue","date":"2026-11-02"})");
  put("6.json", "{ broken");
  put("X.JSON", head + R"("status":"ready","date":"2026-11-02"})");
  put("7.json.tmp", head + R"("status":"ready","date":"2026-11-02"})");
  put(".json", head + R"("status":"ready","date":"2026-11-02"})");
  // Makes `a.json` a directory, which has the right extension but is no file to read.
  put("a.json/inner", "");
  const auto items = lib::load_in(folder);
  ASSERT_EQ(items.size(), 2u);
  // 5.json comes first because its date, 2026-11-02, is newer than the 2026-11-01 of 1.json.
  // Neither file is named after its id's hash, so the listing does not insist on that.
  EXPECT_EQ(items[0].id, "extra");
  EXPECT_EQ(items[1].id, "ID");

  // Writing the item with the extra key back drops the key.
  ASSERT_TRUE(lib::write(folder, items[0]));
  // The write goes to the name made from the id, not to 5.json where the item was read.
  const std::string rewritten = read_bytes(folder / lib::file_name("extra"));
  EXPECT_EQ(rewritten.find("colour"), std::string::npos);
  EXPECT_NE(rewritten.find("\"date\": \"2026-11-02\""), std::string::npos);
  EXPECT_TRUE(lib::load_in(tmp / "nothing-here").empty());
}

// An item file made huge by a fault elsewhere (here a sparse file, costing no
// disk) is one unreadable item: every reader goes on without it.
TEST(Store, AnItemFileAboveTheBoundIsUnreadableAndTheOthersStillList) {
  const LibraryFolder library;
  const fs::path& folder = library.folder;
  ASSERT_TRUE(lib::write(folder, minimal("kept")));
  const lib::Item big = minimal("big");
  // Creates the file if need be and sets its length without writing data, so the file system can
  // leave a hole. An existing file keeps its place and merely changes size.
  const auto grow = [](const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, size), 0) << path;
    ::close(fd);
  };
  // The off_t type matters: 300 << 30 is 322122547200, far beyond a 32-bit int. Loading that much
  // into memory would bring down the reader, so the bound has to stop it first.
  grow(folder / "bad.json", off_t{300} << 30);
  const fs::path big_file = folder / lib::file_name("big");
  grow(big_file, off_t{300} << 30);

  const auto items = lib::load_in(folder);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "kept");
  EXPECT_FALSE(lib::get("big"));
  // An edit of it fails and leaves the file as it was.
  EXPECT_FALSE(lib::set_tags("big", {"x"}));
  // An edit reads the item before changing it. If the failed read were taken for a missing or
  // empty item, the edit could replace the file, and its size would change.
  EXPECT_EQ(fs::file_size(big_file), std::uintmax_t{300} << 30);

  // A valid item padded with white space: right at the bound it reads like
  // any other, one byte more and it does not.
  ASSERT_TRUE(lib::write(folder, big));
  const std::string text = read_bytes(big_file);
  // Guards the padding length below, an unsigned subtraction that would wrap to a huge number if
  // the text were longer than the bound.
  ASSERT_LT(text.size(), lib::kMaxItemBytes);
  // White space after the closing brace is valid, so the file's length alone decides the result.
  // The listing then holds `kept` plus `big`, or `kept` alone; bad.json stays unreadable
  // throughout.
  for (const auto& [size, readable] : {std::pair{lib::kMaxItemBytes, true}, std::pair{lib::kMaxItemBytes + 1, false}}) {
    write_bytes(big_file, text + std::string(size - text.size(), ' '));
    EXPECT_EQ(lib::get("big").has_value(), readable) << size;
    EXPECT_EQ(lib::load_in(folder).size(), readable ? 2u : 1u) << size;
  }
}

// The order fits comparing dates as text, newest first: c leads with the 5th, and a beats e and b
// because `2026-11-04T09:00` continues the bare `2026-11-04`. Between e and b the dates are equal,
// so the higher `updated`, 5 against 1, wins. The empty date of d sorts last.
TEST(Store, NewestDateFirstThenNewestUpdate) {
  TempDir tmp;
  struct Case {
    const char* id;
    const char* date;
    uint64_t updated;
  };
  for (const Case& c : std::vector<Case>{{"a", "2026-11-04T09:00", 1},
                                         {"b", "2026-11-04", 1},
                                         {"c", "2026-11-05", 1},
                                         {"d", "", 1},
                                         {"e", "2026-11-04", 5}}) {
    lib::Item it = minimal(c.id);
    it.date = c.date;
    it.updated = c.updated;
    ASSERT_TRUE(lib::write(tmp.path(), it));
  }
  std::vector<std::string> order;
  for (const auto& it : lib::load_in(tmp.path())) order.push_back(it.id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "e", "b", "d"}));
}

TEST(Store, GetRemoveAndStamp) {
  const LibraryFolder library;
  const fs::path& folder = library.folder;
  EXPECT_EQ(lib::stamp(), 0u);
  // The file named after an id is what `get` answers, whatever id it holds.
  ASSERT_TRUE(lib::write(folder, minimal("inside")));
  // The renamed file has the hash of "asked" as its name but still holds the id "inside", which
  // shows that `get` goes by name and does not compare the id within.
  fs::rename(folder / lib::file_name("inside"), folder / lib::file_name("asked"));
  const auto got = lib::get("asked");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "inside");
  const uint64_t before = lib::stamp();
  // The stamp covers the folder as a whole, so even a file that is no item changes it. A watcher
  // of the stamp may therefore reload without any item having changed.
  write_bytes(folder / "notes.txt", "not an item");
  EXPECT_NE(lib::stamp(), before);
  EXPECT_TRUE(lib::remove("asked"));
  EXPECT_FALSE(lib::get("asked"));
  // Removing the same id again still succeeds: what counts is that the item is gone afterwards.
  EXPECT_TRUE(lib::remove("asked"));
  // No temporary file is left behind by writes.
  ASSERT_TRUE(lib::write(folder, minimal("x")));
  for (const auto& e : fs::directory_iterator(folder)) EXPECT_NE(e.path().extension(), ".tmp");

  // A writer of the item killed before its rename left its temporary file; the
  // next write removes it, never one of a writer that still runs.
  const pid_t gone = ::fork();
  // The child leaves with _exit so that it runs no exit handlers and flushes no buffers copied
  // from the parent. Once waitpid has reaped it, its pid names no running process, which is what
  // the cleanup looks for.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The 16 hex digits without `.json` are the part that temporary names share with the item's file
  // name.
  const std::string hash = lib::file_name("x").substr(0, 16);
  const fs::path dead = folder / fmt::format("{}.{}.tmp", hash, gone);
  // The parent of this test process is still running, so its pid stands in for a live writer whose
  // temporary file must stay.
  const fs::path live = folder / fmt::format("{}.{}.tmp", hash, ::getppid());
  write_bytes(dead, "{\"id\":");
  write_bytes(live, "{\"id\":");
  ASSERT_TRUE(lib::write(folder, minimal("x")));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
}

// The temporary name the sister applications know, "{hash}.{pid}.tmp", is the
// first one tried; a link or a file a stranger put there, or at the unique
// name tried next, is left as it was, and the item is a file of its own.
TEST(Store, PlantedLinksAndFilesAtTheTemporaryNamesAreLeftAsTheyWere) {
  const LibraryFolder library;
  const fs::path& folder = library.folder;
  // The folder has to exist before the write, since the plants go in first.
  fs::create_directories(folder);
  const fs::path item = folder / lib::file_name("x");
  // Built from this process's own pid, so it is exactly the name that the write below tries first.
  const fs::path shared = folder / fmt::format("{}.{}.tmp", lib::file_name("x").substr(0, 16), ::getpid());
  const runtime::testing::Planted at_shared(library.dir.path(), {shared}, {});
  // With the shared name taken, the write falls back to a unique name. Planting there as well
  // forces it past a second obstacle.
  const auto at_unique = runtime::testing::Planted::at_next_temps(library.dir.path(), item, 0, 1);
  ASSERT_TRUE(lib::write(folder, minimal("x")));
  EXPECT_EQ(at_shared.damage(), "");
  EXPECT_EQ(at_unique.damage(), "");
  // If the write had followed or renamed a planted link, the item itself would end up as a link.
  EXPECT_TRUE(runtime::testing::is_plain_file(item));
  const auto got = lib::get("x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "x");
}

// The result pairs each path with its modification time, sorted by path, and takes in hidden files
// and directories. A missing folder gives an empty list, and a missing file has no time.
TEST(Store, FolderStampListsEveryEntrySorted) {
  TempDir tmp;
  write_bytes(tmp / "b.wav", "");
  write_bytes(tmp / ".hidden", "");
  fs::create_directory(tmp / "a");
  const auto s = lib::folder_stamp(tmp.path());
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].first, tmp / ".hidden");
  EXPECT_EQ(s[1].first, tmp / "a");
  EXPECT_EQ(s[2].first, tmp / "b.wav");
  EXPECT_TRUE(s[0].second && s[1].second && s[2].second);
  EXPECT_EQ(s[2].second, lib::modified(tmp / "b.wav"));
  EXPECT_TRUE(lib::folder_stamp(tmp / "missing").empty());
  EXPECT_FALSE(lib::modified(tmp / "missing"));
}

// The comparison works on spelling and never resolves anything: doubled and trailing slashes and
// inner `.` parts drop out, while `..`, a leading `./` and letter case count. `/m/../a` must
// differ from `/a` because `m` may be a link to somewhere else.
TEST(Store, PathsCompareComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : std::vector<Case>{{"/m//a/", "/m/a", true},
                                         {"/m/./a", "/m/a", true},
                                         {"m/a/.", "m/a", true},
                                         {"/m/../a", "/a", false},
                                         {"/m/A", "/m/a", false},
                                         {"./a", "a", false},
                                         {"/a", "a", false}}) {
    EXPECT_EQ(lib::same_path(c.a, c.b), c.same) << c.a << " " << c.b;
  }
  EXPECT_TRUE(lib::path_less("/m/a", "/m/a b"));
  EXPECT_TRUE(lib::path_less("/m/a/z", "/m/a b"));  // "a" < "a b" before "z" is looked at
  // Names order by byte value, so upper-case `B` (0x42) comes before lower-case `a` (0x61).
  EXPECT_TRUE(lib::path_less("/m/B", "/m/a"));

  TempDir tmp;
  write_bytes(tmp / "f.wav", "");
  fs::create_symlink(tmp / "f.wav", tmp / "link.wav");
  // Unlike same_path, same_file asks the file system, so a link equals its target and `..` is
  // resolved.
  EXPECT_TRUE(lib::same_file(tmp / "f.wav", tmp / "link.wav"));
  fs::create_directory(tmp / "sub");
  EXPECT_TRUE(lib::same_file(tmp / "f.wav", tmp.path() / "sub" / ".." / "f.wav"));
  EXPECT_FALSE(lib::same_file(tmp / "f.wav", tmp / "nope.wav"));
  // Neither path exists, so there is nothing on disk to compare, yet two spellings of one missing
  // path still count as the same.
  EXPECT_TRUE(lib::same_file(tmp / "nope.wav", tmp / "." / "nope.wav"));
}

TEST(Store, DaysAreLocal) {
  // The C library may keep the old zone until tzset runs, so the variable has to be set before
  // that call and before any conversion to local time.
  ScopedEnv tz("TZ", "Pacific/Auckland");
  ::tzset();
  // 2026-11-04 12:30 UTC is already the 5th in New Zealand.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1793795400));
  // New Zealand is 13 hours ahead of UTC in November, so 12:30 on the 4th is 01:30 on the 5th.
  EXPECT_EQ(lib::day_of(t), "2026-11-05");
  EXPECT_EQ(lib::today().size(), 10u);
  EXPECT_GT(lib::now(), 1'700'000'000u);
}

// Two threads writing one item must never trip over their shared temporary name.
TEST(Store, ConcurrentWritesOfOneItemInOneProcessAllSucceed) {
  TempDir tmp;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        lib::Item it = minimal();
        // Gives each thread its own letter and length, 2000, 2100, 2200 or 2300 characters, so the
        // four threads write files of different sizes.
        it.notes = std::string(2000 + 100 * t, static_cast<char>('a' + t));
        if (!lib::write(tmp.path(), it)) ++failures;
      }
    });
  }
  // The join must come before the checks, so that the count is final and no writer is still
  // replacing the file.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto stored = lib::item_from_text(read_bytes(tmp / lib::file_name(minimal().id)));
  ASSERT_TRUE(stored);
  // Which thread writes last is open, so any of the four lengths is accepted. A file put together
  // from two writers would most likely fail to parse already.
  EXPECT_EQ(stored->notes.size() % 100, 0u);
}

// --- the merge rule ------------------------------------------------------

class Merge : public ::testing::Test {
 protected:
  TempDir tmp;
  // The tests that merge in `tmp` keep the id of minimal(), so this is the one file that upsert_in
  // reads and replaces. TableOfRules uses a new directory per case instead, so no stored item
  // leaks into the next.
  fs::path file() const { return tmp / lib::file_name(minimal().id); }
};

// The incoming status is also recorded as `auto_`, which gives a later merge something to compare
// against. The returned item must equal the stored one, so callers need not read it again.
TEST_F(Merge, FreshItemIsWrittenWithAutoAndNow) {
  const uint64_t before = lib::now();
  auto out = lib::upsert_in(tmp.path(), minimal());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->auto_, lib::Status::Polishing);
  EXPECT_GE(out->updated, before);
  const auto stored = lib::item_from_text(read_bytes(file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *out);
}

TEST_F(Merge, UnchangedItemIsNotWrittenAgain) {
  auto first = lib::upsert_in(tmp.path(), minimal());
  ASSERT_TRUE(first);
  age(file());
  const int64_t mtime = mtime_ns(file());
  const std::string text = read_bytes(file());
  lib::Item again = minimal();
  // Differs from the stored item in `updated` alone, which must not count as a change. The merge
  // returns the stored time, so an idle sync neither rewrites files nor disturbs the order of the
  // list.
  again.updated = first->updated + 500;
  auto second = lib::upsert_in(tmp.path(), again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->updated, first->updated);
  EXPECT_EQ(mtime_ns(file()), mtime);
  EXPECT_EQ(read_bytes(file()), text);

  // A stored path spelled with extra separators is the same file list.
  lib::Item spelled = minimal();
  // This file list is a real change from the empty one, so the item is written here. The plain
  // spelling that follows has the same components and must not cause another write, hence the
  // second age().
  spelled.files = {{"/m//a.wav/", lib::Role::Source}};
  ASSERT_TRUE(lib::upsert_in(tmp.path(), spelled));
  age(file());
  const int64_t mtime2 = mtime_ns(file());
  lib::Item plain = minimal();
  plain.files = {{"/m/a.wav", lib::Role::Source}};
  ASSERT_TRUE(lib::upsert_in(tmp.path(), plain));
  EXPECT_EQ(mtime_ns(file()), mtime2);
}

TEST_F(Merge, TableOfRules) {
  struct Case {
    const char* name;
    lib::Kind kind;
    // stored
    lib::Status stored_status;
    // The automatic status recorded at the last merge, or nothing for an item that has none.
    std::optional<lib::Status> stored_auto;
    bool stored_manual;
    // fresh
    lib::Status fresh_status;
    // expected
    lib::Status status;
    bool manual;
    // Tells which side's date won: the stored item has 2026-10-01 and the fresh one 2026-11-05. In
    // these cases the date goes with the status, so keeping the stored status keeps its date too.
    const char* date;
  };
  // Statuses rank planned, recording, polishing, ready, queued, posted, published. In the second
  // case the automatic status moves from polishing to ready, and the hand-set recording ranks
  // below ready, so ready wins and `manual` is cleared. In the third the same move meets posted,
  // which ranks above ready and stays. A social post ignores the rank: published gives way to
  // queued.
  const std::vector<Case> cases = {
      {"hand-set posted survives the same automatic status", lib::Kind::Video, lib::Status::Posted, lib::Status::Ready,
       true, lib::Status::Ready, lib::Status::Posted, true, "2026-10-01"},
      {"automatic status moved past the hand-set one", lib::Kind::Audio, lib::Status::Recording,
       lib::Status::Polishing, true, lib::Status::Ready, lib::Status::Ready, false, "2026-11-05"},
      {"hand-set status later than the new automatic one", lib::Kind::Audio, lib::Status::Posted,
       lib::Status::Polishing, true, lib::Status::Ready, lib::Status::Posted, true, "2026-10-01"},
      {"no stored auto: order alone, earlier stored loses", lib::Kind::Image, lib::Status::Recording, std::nullopt,
       true, lib::Status::Ready, lib::Status::Ready, false, "2026-11-05"},
      {"no stored auto: order alone, equal stored stays", lib::Kind::Image, lib::Status::Ready, std::nullopt, true,
       lib::Status::Ready, lib::Status::Ready, true, "2026-10-01"},
      {"a social post always takes the owner's status", lib::Kind::Social, lib::Status::Published,
       lib::Status::Queued, true, lib::Status::Queued, lib::Status::Queued, false, "2026-11-05"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    lib::Item stored = minimal();
    stored.kind = c.kind;
    stored.status = c.stored_status;
    stored.auto_ = c.stored_auto;
    stored.manual = c.stored_manual;
    stored.date = "2026-10-01";
    stored.tags = {"a", "b"};
    stored.links = {{"mirrowgate", "old label", "t1"}, {"fernwicket", "take", "t2"}};
    stored.notes = "user notes";
    stored.url = "https://example.org/a";
    ASSERT_TRUE(lib::write(dir.path(), stored));

    // Leaves notes and url unset, so the merge must carry over the user's values instead of
    // blanking them.
    lib::Item fresh = minimal();
    fresh.kind = c.kind;
    fresh.status = c.fresh_status;
    fresh.tags = {"b", "c"};
    fresh.links = {{"velmorin", "new label", "t1"}};
    auto out = lib::upsert_in(dir.path(), fresh);
    ASSERT_TRUE(out) << c.name;
    const auto on_disk = lib::item_from_text(read_bytes(dir / lib::file_name(fresh.id)));
    ASSERT_TRUE(on_disk) << c.name;
    EXPECT_EQ(*on_disk, *out) << c.name;
    EXPECT_EQ(on_disk->status, c.status) << c.name;
    EXPECT_EQ(on_disk->manual, c.manual) << c.name;
    EXPECT_EQ(on_disk->date, c.date) << c.name;
    // Even where the hand-set status survives, the new automatic one is recorded; otherwise the
    // next merge would see the same move again.
    EXPECT_EQ(on_disk->auto_, c.fresh_status) << c.name;
    // Fresh tags come first in their own order, followed by the stored ones not yet present: b and
    // c, then a.
    EXPECT_EQ(on_disk->tags, (std::vector<std::string>{"b", "c", "a"})) << c.name;
    // Links are matched by target. The fresh link for t1 replaces the stored one, app and label
    // included, and the stored t2 is kept behind it.
    EXPECT_EQ(on_disk->links, (std::vector<lib::Link>{{"velmorin", "new label", "t1"}, {"fernwicket", "take", "t2"}}))
        << c.name;
    EXPECT_EQ(on_disk->notes, "user notes") << c.name;
    EXPECT_EQ(on_disk->url, "https://example.org/a") << c.name;
  }
}

// The counterpart to the table above: notes and url that the fresh item does bring win over the
// stored ones and are not joined to them.
TEST_F(Merge, FreshNotesAndUrlReplaceTheStoredOnes) {
  lib::Item stored = minimal();
  stored.notes = "old";
  stored.url = "https://a";
  ASSERT_TRUE(lib::write(tmp.path(), stored));
  lib::Item fresh = minimal();
  fresh.notes = "new";
  fresh.url = "https://b";
  auto out = lib::upsert_in(tmp.path(), fresh);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->notes, "new");
  EXPECT_EQ(out->url, "https://b");
}

// Contents that do not parse are treated as no stored item, so the merge goes ahead. A file that
// cannot be read at all is handled differently, as the next test shows.
TEST_F(Merge, UnparsableStoredFileIsReplaced) {
  write_bytes(file(), "{ not json");
  auto out = lib::upsert_in(tmp.path(), minimal());
  ASSERT_TRUE(out);
  EXPECT_TRUE(lib::item_from_text(read_bytes(file())));
}

// A stored file that exists but cannot be read may hold the user's tags and
// notes: the merge must report it and leave it alone.
TEST_F(Merge, UnreadableStoredFileIsAnErrorAndNothingIsWritten) {
  fs::create_symlink(lib::file_name(minimal().id), file());  // a link to itself: ELOOP
  auto out = lib::upsert_in(tmp.path(), minimal());
  ASSERT_FALSE(out);
  // A not-found error would mean that there is no stored item and that writing a fresh one is
  // right. This failure must stay distinct from it.
  EXPECT_FALSE(out.error().is_not_found());
  // The check has to look at the link itself, since following it would loop. A write that renamed
  // a new file into place would have replaced the link with a plain file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_EQ(fs::read_symlink(file()), lib::file_name(minimal().id));
}

// --- edits -----------------------------------------------------------------

class Edits : public ::testing::Test {
 protected:
  // Must be declared before `folder`, which refers to a member of it; members are set up in the
  // order of their declaration.
  const LibraryFolder library;
  const fs::path& folder = library.folder;

  // Reads the file directly instead of through lib::get, so an edit is judged by what reached the
  // disk. It uses EXPECT because ASSERT cannot be used in a function that returns a value, and the
  // fallbacks let a failed read end in a failed test rather than in access to an absent value.
  lib::Item stored(const std::string& id) {
    auto text = runtime::fs::read_file(folder / lib::file_name(id));
    EXPECT_TRUE(text);
    auto it = lib::item_from_text(text.value_or(""));
    EXPECT_TRUE(it);
    return it.value_or(lib::Item{});
  }
};

// The edit leaves `auto_` alone, because the merge compares it with the next automatic status to
// tell whether the work has moved on since. The old date is replaced, time of day included.
TEST_F(Edits, SetStatusMarksItManualAndDatesItToday) {
  lib::Item it = minimal();
  it.date = "2026-11-04T09:00";
  it.auto_ = lib::Status::Polishing;
  ASSERT_TRUE(lib::write(folder, it));
  ASSERT_TRUE(lib::set_status(it.id, lib::Status::Posted));
  const auto s = stored(it.id);
  EXPECT_EQ(s.status, lib::Status::Posted);
  EXPECT_TRUE(s.manual);
  EXPECT_EQ(s.date, lib::today());
  EXPECT_EQ(s.auto_, lib::Status::Polishing);
  const auto missing = lib::set_status("nobody", lib::Status::Ready);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

// Surrounding spaces are trimmed and a time of day is optional. Days are checked against the
// calendar: 2028-02-29 passes as 2028 is a leap year, 2026-02-30 does not. Month and day need two
// digits, and the separator must be `T`.
TEST_F(Edits, SetDateAcceptsDaysAndTimesOnly) {
  ASSERT_TRUE(lib::write(folder, minimal()));
  const std::string id = minimal().id;
  ASSERT_TRUE(lib::set_date(id, "  2026-11-05T09:00 "));
  EXPECT_EQ(stored(id).date, "2026-11-05T09:00");
  ASSERT_TRUE(lib::set_date(id, "2028-02-29"));
  EXPECT_EQ(stored(id).date, "2028-02-29");
  for (const char* bad : {"2026-11-5", "2026-02-30", "2026-11-05 09:00", "2026-11-05T25:00", "2026-11-05T09:60",
                          "", "2026-13-01", "tomorrow"}) {
    const auto r = lib::set_date(id, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              fmt::format("a date is like 2026-11-05 or 2026-11-05T09:00, not {}", std::string_view(bad)))
        << bad;
  }
  lib::Item post = minimal("post");
  post.kind = lib::Kind::Blog;
  ASSERT_TRUE(lib::write(folder, post));
  EXPECT_EQ(lib::set_date("post", "2026-11-06").error().message(),
            "a post's date is in its own file: move it in Mirrowgate");
  // A malformed date gets the format message even for a blog post, so the format is checked before
  // the kind.
  EXPECT_EQ(lib::set_date("post", "soon").error().message(),
            "a date is like 2026-11-05 or 2026-11-05T09:00, not soon");
  EXPECT_EQ(stored("post").date, "2026-11-05");
}

TEST_F(Edits, SetTagsAndNotesTrim) {
  ASSERT_TRUE(lib::write(folder, minimal()));
  const std::string id = minimal().id;
  // Trimming covers the no-break space U+00A0 as well as ASCII spaces. Tags that end up empty are
  // dropped, but duplicates stay.
  ASSERT_TRUE(lib::set_tags(id, {"  live\u00a0", "", " ", "live"}));
  EXPECT_EQ(stored(id).tags, (std::vector<std::string>{"live", "live"}));
  ASSERT_TRUE(lib::set_notes(id, "\n to do \t"));
  EXPECT_EQ(stored(id).notes, "to do");
}

// The id takes the time the plan was made and `updated` the time it was
// written; on a busy machine a second can pass between the two.
void expect_plan_id(const lib::Item& item, uint64_t made_after, std::string_view slug) {
  // An id is `plan:`, the seconds, a dash and the slug. The view points into `item`, which
  // outlives it.
  const std::string_view id = item.id;
  ASSERT_TRUE(id.starts_with("plan:") && id.ends_with(fmt::format("-{}", slug))) << id;
  // Cuts out the digits by length, as the slug may itself begin with a dash. For
  // `plan:1800000000--hello--world--` that is 31 - 5 - 15 - 1 = 10 characters.
  const std::string at(id.substr(5, id.size() - 5 - slug.size() - 1));
  // Has to come before std::stoull, which throws on text without a leading number and would
  // quietly stop at a later non-digit.
  ASSERT_TRUE(!at.empty() && at.find_first_not_of("0123456789") == std::string::npos) << id;
  EXPECT_GE(std::stoull(at), made_after) << id;
  EXPECT_LE(std::stoull(at), item.updated) << id;
}

// Takes the time straight from the system clock, so the lower bound for a plan's id does not
// depend on lib::now().
uint64_t seconds_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST_F(Edits, PlanMakesASlugFromTheUntrimmedTitle) {
  const uint64_t before = seconds_now();
  auto p = lib::plan(lib::Kind::Blog, " Hello, World! ", " 2026-11-07 ", " outline ", {" raw ", ""});
  ASSERT_TRUE(p);
  // Letters are lower-cased and each other character becomes one dash, with no merging: the
  // leading space gives one, the comma and space two, the exclamation mark and final space two
  // more. Title, date and notes are trimmed, but tags are stored as given.
  expect_plan_id(*p, before, "-hello--world--");
  EXPECT_EQ(p->title, "Hello, World!");
  EXPECT_EQ(p->app, "library");
  EXPECT_EQ(p->status, lib::Status::Planned);
  EXPECT_EQ(p->date, "2026-11-07");
  EXPECT_EQ(p->notes, "outline");
  EXPECT_EQ(p->tags, (std::vector<std::string>{" raw ", ""}));
  EXPECT_EQ(stored(p->id), *p);
  // Lower-casing reaches beyond ASCII, down to the Roman numeral sign. The empty date is accepted
  // here, although set_date refuses one.
  auto u = lib::plan(lib::Kind::Video, "ÉTÉ Ⅻ 2026", "", "", {});
  ASSERT_TRUE(u);
  expect_plan_id(*u, before, "été-ⅻ-2026");
}

TEST_F(Edits, FulfilMovesNotesTagsAndLinksAndDeletesThePlan) {
  lib::Item idea = minimal("plan:1-idea");
  idea.status = lib::Status::Planned;
  idea.notes = "outline";
  idea.tags = {"a", "b"};
  idea.links = {{"mirrowgate", "draft", "d1"}, {"mirrowgate", "again", "t"}};
  ASSERT_TRUE(lib::write(folder, idea));
  lib::Item target = minimal("velmorin:/m/a.wav");
  target.notes = "mine";
  target.tags = {"b"};
  target.links = {{"velmorin", "keep", "t"}};
  ASSERT_TRUE(lib::write(folder, target));
  auto out = lib::fulfil("plan:1-idea", target.id);
  ASSERT_TRUE(out);
  // The plan's notes go first, then a blank line, then the target's own.
  EXPECT_EQ(out->notes, "outline\n\nmine");
  EXPECT_EQ(out->tags, (std::vector<std::string>{"b", "a"}));
  // The plan's link to "t" is dropped, because the target already has a link there and its own
  // label is kept.
  EXPECT_EQ(out->links, (std::vector<lib::Link>{{"velmorin", "keep", "t"}, {"mirrowgate", "draft", "d1"}}));
  EXPECT_EQ(out->status, lib::Status::Polishing);
  EXPECT_EQ(stored(target.id), *out);
  // The plan goes away after the merge, since its contents now live in the target.
  EXPECT_FALSE(fs::exists(folder / lib::file_name("plan:1-idea")));

  lib::Item ready = minimal("ready-one");
  ready.status = lib::Status::Ready;
  ASSERT_TRUE(lib::write(folder, ready));
  // An item of any other status may hold finished work, and fulfilling it would delete its file,
  // so it is refused and left in place.
  EXPECT_EQ(lib::fulfil("ready-one", target.id).error().message(), "ready-one isn't a planned idea");
  EXPECT_TRUE(fs::exists(folder / lib::file_name("ready-one")));
}

TEST_F(Edits, FulfilWithEmptyTargetNotesTakesThePlansNotes) {
  lib::Item idea = minimal("plan:2-x");
  idea.status = lib::Status::Planned;
  idea.notes = "outline";
  ASSERT_TRUE(lib::write(folder, idea));
  ASSERT_TRUE(lib::write(folder, minimal("t")));
  auto out = lib::fulfil("plan:2-x", "t");
  ASSERT_TRUE(out);
  // With no notes in the target the separating blank line is left out too.
  EXPECT_EQ(out->notes, "outline");
}

// A plan fulfilled with itself would be merged and then deleted.
TEST_F(Edits, FulfilWithItselfIsRefusedAndTouchesNothing) {
  lib::Item idea = minimal("plan:3-self");
  idea.status = lib::Status::Planned;
  idea.notes = "precious";
  ASSERT_TRUE(lib::write(folder, idea));
  const fs::path f = folder / lib::file_name(idea.id);
  // Comparing bytes alone would miss a rewrite with the same text; the aged mtime shows that as
  // well.
  age(f);
  const int64_t mtime = mtime_ns(f);
  const std::string text = read_bytes(f);
  const auto out = lib::fulfil(idea.id, idea.id);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "plan:3-self can't fulfil itself");
  EXPECT_EQ(read_bytes(f), text);
  EXPECT_EQ(mtime_ns(f), mtime);
}

TEST_F(Edits, AddFilesSkipsKnownAndKindlessFiles) {
  const TempDir media;
  write_bytes(media / "known.wav", "");
  write_bytes(media / "notes.txt", "");
  write_bytes(media / "Clip.final.MP4", "");
  // A link to a file that a stored item already lists. It must be recognised through same-file
  // rules, as its path differs from the known one.
  fs::create_symlink(media / "known.wav", media / "alias.wav");
  lib::Item known = minimal("velmorin:known");
  known.files = {{media / "known.wav", lib::Role::Source}};
  ASSERT_TRUE(lib::write(folder, known));
  // The text file has no kind, and the alias and known.wav are already in the library, so these
  // three add nothing. The clip is named twice and yields two entries in the result but one stored
  // item.
  auto added = lib::add_files({media / "notes.txt", media / "alias.wav", media / "known.wav", media / "Clip.final.MP4",
                               media / "Clip.final.MP4"});
  ASSERT_TRUE(added);
  ASSERT_EQ(added->size(), 2u);
  const lib::Item& v = (*added)[0];
  EXPECT_EQ(v.id, "library:" + (media / "Clip.final.MP4").string());
  EXPECT_EQ(v.kind, lib::Kind::Video);
  // Just the last extension is cut off, so the inner dot stays in the title. The upper-case MP4 is
  // still recognised as video.
  EXPECT_EQ(v.title, "Clip.final");
  EXPECT_EQ(v.status, lib::Status::Ready);
  EXPECT_EQ(v.files, (std::vector<lib::File>{{media / "Clip.final.MP4", lib::Role::Video}}));
  EXPECT_EQ(v.date, lib::today());
  EXPECT_EQ((*added)[1], v);
  // Counts the known item and the clip, which shows that the repeated path did not create a second
  // file.
  EXPECT_EQ(lib::load_all().size(), 2u);
}

TEST(Helpers, KindsStatusesAndSearch) {
  struct KindCase {
    const char* path;
    std::optional<lib::Kind> kind;
  };
  // The last extension decides, whatever its case, and a trailing slash is ignored. A name that is
  // all extension, like `.mp3`, has none, and an extension that is not UTF-8 gives no kind instead
  // of an error. GIF counts as video, not as an image.
  for (const KindCase& c : std::vector<KindCase>{{"/a/b.c.GIF", lib::Kind::Video},
                                                 {"x.Flac", lib::Kind::Audio},
                                                 {"x.jpeg", lib::Kind::Image},
                                                 {".mp3", std::nullopt},
                                                 {"x.txt", std::nullopt},
                                                 {"mp3", std::nullopt},
                                                 {"/a/b.wav/", lib::Kind::Audio},
                                                 {"x.m\xff", std::nullopt}}) {
    EXPECT_EQ(lib::kind_of(c.path), c.kind) << c.path;
  }
  EXPECT_EQ(lib::status_from_key("posted"), lib::Status::Posted);
  // Keys must match exactly, in lower case and without spaces around them, just as the item reader
  // demands.
  EXPECT_FALSE(lib::status_from_key("Posted"));
  EXPECT_FALSE(lib::status_from_key("posted "));
  EXPECT_EQ(lib::name(lib::Kind::Social), "Social");
  EXPECT_EQ(lib::label(lib::Kind::Blog), "Blog post");
  EXPECT_EQ(lib::label(lib::Role::Image), "Picture");

  lib::Item it = minimal();
  it.kind = lib::Kind::Video;
  it.status = lib::Status::Ready;
  it.tags = {"Summer"};
  it.files = {{"/m/Gig Night.mp4", lib::Role::Source}};
  EXPECT_TRUE(it.matches("video ready"));
  EXPECT_TRUE(it.matches("vid"));
  EXPECT_TRUE(it.matches(""));
  // Words may be found in different fields, here a tag and a file name, and letter case does not
  // matter. Part of a word is enough, as `vid` shows, and an empty query matches.
  EXPECT_TRUE(it.matches("SUMMER gig"));
  EXPECT_FALSE(it.matches("audio"));
}

}  // namespace
