/*
 * Checks the editor page's file header, its media fact chips and its shortcut table against exact
 * text, tags and classes. The header is rendered alone where odd paths matter, and inside a full
 * window with a real folder where renaming, focus and key handling matter. Chip texts are tested
 * first from hand-built analysis values, then from recordings made on the spot with sox, lame and
 * ffprobe. In the window tests an action changes the app state, and turning the UI context lets
 * the document catch up before it is read.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/tests/support/jobs_fixtures.hpp"
#include "app/views/file_name.hpp"
#include "app/views/tests/support/views_fixtures.hpp"
#include "webui/render.hpp"

namespace {

namespace fs = std::filesystem;
namespace scan = velmorin_audio::scan;
using jobs_test::sh_quote;
using velmorin::views::sidebar::facts;
using namespace views_test;

// The recordings in the folder, sorted (the cutlist left out).
std::vector<std::string> recordings_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& name : jobs_test::names_in(dir)) {
    if (name.ends_with(".wav")) out.push_back(name);
  }
  return out;
}

// Two values are equal when they hold the same App object and the same path; the shared pointer
// compares by address, not by content.
struct HeaderProps {
  std::shared_ptr<velmorin::state::App> app;
  fs::path path;
  friend bool operator==(const HeaderProps&, const HeaderProps&) = default;
};

// The header alone, for paths no folder listing would offer.
Element Header(const HeaderProps& props) {
  // The lambda returns the App by value, so the header works on a copy. The test below still sees
  // the click through its own pointer, so copies must go on sharing the state held in `renaming`.
  webui::render::provide_context<velmorin::state::App>([&] { return *props.app; });
  return webui::dom::component(velmorin::views::sidebar::FileName, velmorin::views::sidebar::FileNameProps{props.path});
}

TEST(FileNameHeader, ShowsTheStemAndTheExtensionApartInBothForms) {
  editor_test::Editor e;
  struct Case {
    const char* path;
    const char* stem;
    const char* extension;
  };
  // Only the last dot splits the name, so "two.parts.wav" gives "two.parts" and ".wav". A leading
  // dot starts the stem instead: ".hidden" has no extension.
  for (const Case& c : {Case{"/music/Live set.mp3", "Live set", ".mp3"}, Case{"/music/notes", "notes", ""},
                        Case{"/music/two.parts.wav", "two.parts", ".wav"}, Case{"/music/.hidden", ".hidden", ""}}) {
    // The previous pass ended in rename mode; without this reset the next header would start as an
    // input field.
    e.app->renaming.set(false);
    webui::headless::Document doc(webui::dom::component(Header, HeaderProps{e.app, c.path}));
    auto line = doc.find("file-name");
    ASSERT_TRUE(line);
    auto parts = line.children();
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].tag(), "h1");
    EXPECT_EQ(parts[0].attr("class"), "title");
    EXPECT_EQ(parts[0].text(), std::string(c.stem) + c.extension);
    // The extension element is expected even when its text is empty, so it can be looked up as the
    // last child in all four cases.
    auto ext = parts[0].children().back();
    EXPECT_EQ(ext.attr("class"), "dim");
    EXPECT_EQ(ext.text(), c.extension) << c.path;
    EXPECT_EQ(parts[1].attr("class"), "rename");
    EXPECT_EQ(parts[1].attr("title"), "Rename the file and its export folder (R)");
    EXPECT_EQ(parts[1].text(), "✎");
    EXPECT_EQ(parts[2].attr("class"), "spacer");
    EXPECT_EQ(parts[3].text(), "✂ Apply cuts");

    // The ✎ button only starts rename mode.
    parts[1].click();
    EXPECT_TRUE(e.app->renaming.peek());
    // The click swaps the header's content, so the children are fetched anew; the earlier handles
    // belong to the title form.
    parts = doc.find("file-name").children();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].tag(), "input");
    EXPECT_EQ(parts[0].attr("class"), "title-input name-input");
    EXPECT_EQ(parts[0].prop("value"), c.stem);
    EXPECT_EQ(parts[1].attr("class"), "dim");
    EXPECT_EQ(parts[1].text(), c.extension) << c.path;
    EXPECT_EQ(parts[2].attr("class"), "dim hint");
    EXPECT_EQ(parts[2].text(), "Enter renames the file and its export folder · Esc cancels");
  }
}

TEST(FileNameHeader, EnterAndLeavingTheFieldRenameEscapeCancels) {
  Window w;
  auto& doc = *w.doc;
  const fs::path dir = w.editor.folder("set", {"Live set.wav", "other.wav"});
  w.app().open(dir);
  turn();
  ASSERT_EQ(w.app().selected_path(), dir / "Live set.wav");
  ASSERT_TRUE(turn_until([&] { return doc.focused() == w.root().id(); }));

  struct Case {
    const char* way;  // "Enter", "Escape" or "blur"
    const char* typed;
    std::vector<std::string> files;
    const char* title;
  };
  // The cases run in order on one folder, so each file list is the sum of all renames so far.
  // "Blurred.wav" survives the blank entry, then becomes "padded.wav", which sorts after
  // "other.wav" and swaps the list order. The refused rename must stay last, because the banner is
  // checked once after the loop.
  const Case cases[] = {
      {"Escape", "Nope", {"Live set.wav", "other.wav"}, "Live set.wav"},
      {"Enter", "New name", {"New name.wav", "other.wav"}, "New name.wav"},
      {"blur", "Blurred", {"Blurred.wav", "other.wav"}, "Blurred.wav"},
      // A blank field renames nothing; surrounding spaces are the editor
      // state's to clean.
      {"Enter", "   ", {"Blurred.wav", "other.wav"}, "Blurred.wav"},
      {"Enter", "  padded  ", {"other.wav", "padded.wav"}, "padded.wav"},
      // Refused: the banner says why, and the header stays.
      {"Enter", "other", {"other.wav", "padded.wav"}, "padded.wav"},
  };
  for (const Case& c : cases) {
    // The title's first child holds the stem without the extension, which is what the field should
    // start with.
    const std::string stem = doc.find("title").children()[0].text();
    doc.find("rename").click();
    auto input = doc.find("name-input");
    ASSERT_TRUE(input) << c.way << " " << c.typed;
    // Every rename starts from the stem, whatever the last one left.
    EXPECT_EQ(input.prop("value"), stem);
    // Focus arrives in a later turn, so it is awaited before typing; the blur case is meaningless
    // for a field that never had it.
    ASSERT_TRUE(turn_until([&] { return doc.focused() == input.id(); })) << "the field takes the focus";
    input.input(c.typed);
    if (std::string(c.way) == "blur") {
      input.fire("blur");
    } else {
      input.key_down(c.way, c.way);
    }
    EXPECT_FALSE(w.app().renaming.peek());
    EXPECT_FALSE(doc.find("name-input"));
    EXPECT_EQ(recordings_in(dir), c.files) << c.way << " " << c.typed;
    EXPECT_EQ(doc.find("title").text(), c.title);
    // This wait also brings the window back to its starting state before the next case clicks the
    // rename button.
    EXPECT_TRUE(turn_until([&] { return doc.focused() == w.root().id(); })) << "the shortcuts work again";
  }
  EXPECT_EQ(w.app().banner.peek(), "There is already a file named “other.wav”.");
}

TEST(FileNameHeader, KeysTypedInTheFieldStayThere) {
  Window w;
  const fs::path dir = w.editor.folder("set", {"a.wav", "b.wav"});
  w.app().open(dir);
  w.app().renaming.set(true);
  turn();
  auto input = w.doc->find("name-input");
  ASSERT_TRUE(input);
  (void)w.editor.sent();
  struct Case {
    const char* key;
    const char* code;
    bool renaming_after;
  };
  // Escape comes last because it ends rename mode, and all cases fire on the same input element.
  for (const Case& c : {Case{"R", "KeyR", true}, Case{" ", "Space", true}, Case{"ArrowDown", "ArrowDown", true},
                        Case{"Escape", "Escape", false}}) {
    // The event is built by hand so that its propagation flag can be read after the dispatch.
    webui::dom::Event key;
    key.kind = "keydown";
    key.key = c.key;
    key.code = c.code;
    input.fire(key);
    EXPECT_TRUE(key.propagation_stopped()) << c.code;
    EXPECT_EQ(w.app().renaming.peek(), c.renaming_after) << c.code;
  }
  // Nothing reached the keyboard map: the selection and playback stayed.
  EXPECT_EQ(w.app().selected_path(), dir / "a.wav");
  EXPECT_TRUE(w.editor.sent().empty());
}

TEST(MediaFacts, ChipTextsFromTheAnalysis) {
  struct Case {
    const char* what;
    scan::SourceInfo info;
    std::vector<std::string> chips;
  };
  auto info = [](std::string codec, std::uint32_t rate, std::uint16_t channels, std::uint64_t frames,
                 std::uint64_t bytes, scan::Bitrate bitrate, bool no_sound = false) {
    return scan::SourceInfo{std::move(codec), rate, channels, frames, bytes, bitrate, no_sound};
  };
  // The numbers sit on rounding edges. 479999 frames at 8000 Hz last 59.9999 s and show as "1:00";
  // 104857 bytes are just under 0.1 MB of 1048576 bytes each and show as "0.1 MB"; 22050 Hz shows
  // as "22.1 kHz". Zero frames give "0:00", and a file without sound drops the bitrate, rate and
  // channel chips.
  const Case cases[] = {
      {"cbr", info("MP3", 44100, 2, 44100 * 61, 5242880, {scan::Bitrate::Cbr{320}}),
       {"MP3", "CBR 320 kbps", "44.1 kHz", "stereo", "1:01", "5.0 MB"}},
      {"vbr", info("MP3", 48000, 1, 48000 * 3600, 104857, {scan::Bitrate::Vbr{96, 181, 320}}),
       {"MP3", "VBR 96–320 kbps (avg 181)", "48.0 kHz", "mono", "1:00:00", "0.1 MB"}},
      {"pcm", info("PCM 24-bit", 96000, 5, 0, 0, {scan::Bitrate::Pcm{24, 11520}}),
       {"PCM 24-bit", "11520 kbps", "96.0 kHz", "5 ch", "0:00", "0.0 MB"}},
      {"unknown", info("AAC", 22050, 6, 22050, 1572864, {scan::Bitrate::Unknown{}}),
       {"AAC", "bitrate unknown", "22.1 kHz", "6 ch", "0:01", "1.5 MB"}},
      {"average", info("AAC", 8000, 2, 8000 * 60 - 1, 3 * 1048576 - 1, {scan::Bitrate::Average{129}}),
       {"AAC", "~129 kbps", "8.0 kHz", "stereo", "1:00", "3.0 MB"}},
      {"video without sound", info("No sound", 48000, 1, 48000 * 90, 5242880, {scan::Bitrate::NoSound{}}, true),
       {"No sound", "1:30", "5.0 MB"}},
  };
  for (const Case& c : cases) EXPECT_EQ(facts(c.info), c.chips) << c.what;
}

// The size chip of a file, from ffprobe's byte count.
std::string size_chip(const fs::path& file) {
  const std::string bytes = jobs_test::run("ffprobe -v error -show_entries format=size -of csv=p=0 " + sh_quote(file));
  // `std::stod` stops at the line end after the number, but throws if ffprobe prints no number at
  // all.
  return fmt::format("{:.1f} MB", std::stod(bytes) / 1048576.0);
}

TEST(MediaFacts, RealRecordingsOnTheEditorPage) {
  Window w;
  const fs::path dir = w.editor.scratch / "real";
  fs::create_directories(dir);
  // The a, b, c prefixes fix the listing order, which the loop below relies on when it selects by
  // index.
  const fs::path mp3 = dir / "a cbr.mp3";
  const fs::path wav = dir / "b five.wav";
  const fs::path video = dir / "c silent.mp4";
  jobs_test::run(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 3 sine 440", sh_quote(dir / "tone.wav")));
  jobs_test::run(fmt::format("lame --quiet -b 320 --cbr {} {}", sh_quote(dir / "tone.wav"), sh_quote(mp3)));
  // Removed before the folder is opened, or the intermediate tone would be listed as a recording
  // too.
  fs::remove(dir / "tone.wav");
  // At 1.2 s the duration chip rounds down to "0:01".
  jobs_test::run(fmt::format("sox -n -r 48000 -c 5 -b 24 {} synth 1.2 sine 440", sh_quote(wav)));
  jobs_test::make_video(video, 2, false);
  w.app().open(dir);

  struct Case {
    fs::path file;
    std::vector<std::string> chips;
  };
  const Case cases[] = {
      {mp3, {"MP3", "CBR 320 kbps", "44.1 kHz", "stereo", "0:03", size_chip(mp3)}},
      // 48000 frames × 24 bits × 5 channels a second.
      {wav, {"PCM 24-bit", "5760 kbps", "48.0 kHz", "5 ch", "0:01", size_chip(wav)}},
      {video, {"No sound", "0:02", size_chip(video)}},
  };
  // `i` picks both the expected case and the row in the app's list, so the two orders must match.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    w.app().select(i);
    w.editor.scanned(c.file, editor_test::analysed(c.file));
    ASSERT_TRUE(turn_until([&] { return bool(w.doc->find("info")); })) << c.file;
    std::vector<std::string> chips;
    for (auto& chip : w.doc->find("info").children()) {
      EXPECT_EQ(chip.attr("class"), "chip");
      chips.push_back(chip.text());
    }
    EXPECT_EQ(chips, c.chips) << c.file;
  }
}

TEST(ShortcutTable, NamesEveryKeyExactly) {
  Window w;
  // The table is shown only with a recording selected, so one file is opened first.
  w.app().open(w.editor.folder("set", {"a.wav"}));
  turn();
  const std::vector<std::vector<std::pair<std::string, std::string>>> expected = {
      {{"Tab \u21E7Tab", "next / prev split"},
       {"Enter", "keep + next"},
       {"\u232B", "delete + next"},
       {", .", "nudge 10 ms (\u21E7 100 ms)"},
       {"S", "snap to silence"},
       {"M", "add split"},
       {"C", "listen again"},
       {"\u2318Z", "undo"},
       {"\u2318Enter", "file done"}},
      {{"T", "title"},
       {"R", "rename file"},
       {"P", "preview cuts"},
       {"X", "cut / keep this part"},
       {"G", "cut / keep silence"},
       {"A", "A/B compare"},
       {"F", "flag file"},
       {"\u2318E", "export"},
       {"\u21E7\u2318E", "export done files"},
       {"Space", "play / pause"},
       {"\u2190 \u2192", "\u00B15 s (\u21E7 0.5 s, \u2325 10 ms)"},
       {"\u2191 \u2193", "prev / next file"},
       {"+ \u2212", "zoom"},
       {"drag marker", "move split"}},
  };
  auto tables = w.doc->by_class("keys");
  ASSERT_EQ(tables.size(), 2u);
  for (std::size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(tables[t].tag(), "div");
    auto entries = tables[t].children();
    // Stops the test on a length mismatch before `expected[t][i]` could be read past its end.
    ASSERT_EQ(entries.size(), expected[t].size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& [key, description] = expected[t][i];
      EXPECT_EQ(entries[i].tag(), "span");
      auto parts = entries[i].children();
      ASSERT_EQ(parts.size(), 2u);
      EXPECT_EQ(parts[0].tag(), "kbd");
      EXPECT_EQ(parts[0].text(), key);
      // The description is a bare text node beside the key, and its leading space is what
      // separates the two.
      EXPECT_EQ(parts[1].tag(), "#text");
      EXPECT_EQ(parts[1].text(), " " + description);
    }
  }
}

}  // namespace
