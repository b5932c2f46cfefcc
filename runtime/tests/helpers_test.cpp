#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/error.hpp"
#include "runtime/fs.hpp"
#include "runtime/number.hpp"
#include "runtime/tests/support/planted.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "runtime/text.hpp"

namespace {

TEST(Error, FormatsWithEveryCause) {
  runtime::Error e = runtime::Error::from_errno(ENOENT).context("opening /x/a.mp3").context("unsupported file");
  EXPECT_EQ(e.message(), "unsupported file");
  EXPECT_EQ(fmt::format("{}", e), "unsupported file: opening /x/a.mp3: No such file or directory (os error 2)");
  EXPECT_TRUE(e.is_not_found());
  EXPECT_FALSE(runtime::Error("plain").is_not_found());
}

TEST(SaturatingCast, ClampsInsteadOfUndefinedBehaviour) {
  const double nan = std::nan("");
  EXPECT_EQ(runtime::saturating_cast<uint64_t>(nan), 0u);
  EXPECT_EQ(runtime::saturating_cast<uint64_t>(-3.5), 0u);
  EXPECT_EQ(runtime::saturating_cast<uint64_t>(1e300), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(runtime::saturating_cast<uint64_t>(18446744073709551616.0), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(runtime::saturating_cast<uint64_t>(2.9), 2u);
  EXPECT_EQ(runtime::saturating_cast<int32_t>(-1e20), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(runtime::saturating_cast<int32_t>(-2.9), -2);
  EXPECT_EQ(runtime::saturating_cast<uint8_t>(300.0f), 255);
  EXPECT_EQ(runtime::saturating_cast<uint64_t>(std::numeric_limits<double>::infinity()),
            std::numeric_limits<uint64_t>::max());
}

// The sign a text may open with is the caller's choice; everything after it
// is one number filling the whole text.
TEST(ParseNumber, ReadsTheWholeTextAfterTheSignsTheCallerAllows) {
  using runtime::Sign;
  using U = std::optional<std::uint64_t>;
  using I = std::optional<std::int64_t>;
  using D = std::optional<double>;
  constexpr auto none = std::nullopt;
  struct Case {
    std::string_view text;
    U digits, plus;  // std::uint64_t under Sign::None and Sign::Plus
    I minus;         // std::int64_t under Sign::Minus
    D either;        // double under Sign::PlusMinus
  };
  const Case cases[] = {
      {"12", 12, 12, 12, 12.0},
      {"+12", none, 12, none, 12.0},
      {"-12", none, none, -12, -12.0},
      {"+-12", none, none, none, none},
      {"-+12", none, none, none, none},
      {"++12", none, none, none, none},
      {"--12", none, none, none, none},
      {"+", none, none, none, none},
      {"-", none, none, none, none},
      {"", none, none, none, none},
      {" 12", none, none, none, none},
      {"12 ", none, none, none, none},
      {"12x", none, none, none, none},
      {"1.5", none, none, none, 1.5},
      {"-2.5e1", none, none, none, -25.0},
      {"0012", 12, 12, 12, 12.0},
      {"18446744073709551615", 18446744073709551615u, 18446744073709551615u, none, 18446744073709551615.0},
      {"18446744073709551616", none, none, none, 18446744073709551616.0},
      {"-9223372036854775808", none, none, std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::parse_number<std::uint64_t>(c.text, Sign::None), c.digits) << c.text;
    EXPECT_EQ(runtime::parse_number<std::uint64_t>(c.text, Sign::Plus), c.plus) << c.text;
    EXPECT_EQ(runtime::parse_number<std::int64_t>(c.text, Sign::Minus), c.minus) << c.text;
    EXPECT_EQ(runtime::parse_number<double>(c.text, Sign::PlusMinus), c.either) << c.text;
  }
  // A minus is never an unsigned value, whatever the caller allows; a float
  // under Sign::None takes no minus of std::from_chars' either.
  EXPECT_EQ(runtime::parse_number<std::uint64_t>("-1", Sign::PlusMinus), none);
  EXPECT_EQ(runtime::parse_number<double>("-1", Sign::None), none);
  EXPECT_EQ(runtime::parse_number<std::uint8_t>("256", Sign::None), none);
  EXPECT_EQ(runtime::parse_number<std::uint8_t>("255", Sign::None), 255);
  EXPECT_EQ(runtime::parse_number<float>("+0.25", Sign::Plus), 0.25f);
}

TEST(FloatText, DisplayIsShortestWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.1, "0.1"}, {30.0, "30"}, {-45.0, "-45"}, {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
               {0.0, "0"}, {2.5, "2.5"}};
  for (const auto& c : cases) EXPECT_EQ(runtime::display_float(c.value), c.text) << c.value;
  EXPECT_EQ(runtime::display_float(0.1f), "0.1");
  EXPECT_EQ(runtime::display_float(1.5f), "1.5");
}

TEST(FloatText, JsonFormKeepsAFractionAndUsesExponentsAtTheEnds) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {{0.1f, "0.1"},     {-45.0f, "-45.0"}, {1.5f, "1.5"},   {30.0f, "30.0"},    {1e-7f, "1e-7"},
               {0.0001f, "0.0001"}, {1e16f, "1e16"}, {1e13f, "1e13"}, {1e12f, "1000000000000.0"},
               {1e-6f, "0.000001"}, {1.5e-6f, "0.0000015"},  {0.0f, "0.0"},  {-0.5f, "-0.5"},  {123456.7f, "123456.7"}};
  for (const auto& c : cases) EXPECT_EQ(runtime::json_float(c.value), c.text) << c.value;
  EXPECT_EQ(runtime::json_float(1.5e20), "1.5e20");
  EXPECT_EQ(runtime::json_float(1e15), "1000000000000000.0");
  EXPECT_EQ(runtime::json_float(1e-6), "1e-6");
  EXPECT_EQ(runtime::json_float(-0.0), "-0.0");
  EXPECT_EQ(runtime::json_float(std::nan("")), "null");
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      // Surrogates encoded in UTF-8 are invalid byte by byte.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::text::lossy_utf8(c.in), c.out);
}

TEST(Text, TrimUsesTheWhiteSpacePropertyNotIsspace) {
  EXPECT_EQ(runtime::text::trim(" \t\u3000Title\u00A0\u2029\n"), "Title");
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_EQ(runtime::text::trim("\u200BTitle"), "\u200BTitle");
  EXPECT_EQ(runtime::text::trim("   "), "");
  EXPECT_EQ(runtime::text::trim_start("  a b "), "a b ");
  EXPECT_EQ(runtime::text::trim_end("  a b \u0085"), "  a b");
}

TEST(Text, LowerCasingIsFullUnicode) {
  EXPECT_EQ(runtime::text::to_lower("B.MP3"), "b.mp3");
  EXPECT_EQ(runtime::text::to_lower("\u00C9T\u00C9"), "\u00E9t\u00E9");
  // Final sigma and the one-to-many mapping of U+0130.
  EXPECT_EQ(runtime::text::to_lower("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
  EXPECT_EQ(runtime::text::to_lower("\u0130"), "i\u0307");
  EXPECT_EQ(runtime::text::code_points("h\u00E9\U0001F3B5"), 3u);
  // The ASCII-only form leaves every other byte alone.
  EXPECT_EQ(runtime::text::ascii_lower("HTTPS://\u00C9X.TGZ"), "https://\u00C9x.tgz");
  EXPECT_TRUE(runtime::text::equal_ascii_case("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(runtime::text::equal_ascii_case("\u00C9", "\u00E9"));
  EXPECT_FALSE(runtime::text::equal_ascii_case("range", "ranges"));
  EXPECT_TRUE(runtime::text::starts_with_ascii_case("HTTPS://x", "https://"));
  EXPECT_FALSE(runtime::text::starts_with_ascii_case("http", "https://"));
  EXPECT_FALSE(runtime::text::starts_with_ascii_case("ftp://x", "https://"));
}

TEST(Fs, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmorin-fs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "doc.json";
  ASSERT_TRUE(runtime::fs::write_atomic(file, "first"));
  ASSERT_TRUE(runtime::fs::write_atomic(file, "second"));
  EXPECT_EQ(runtime::fs::read_file(file).value(), "second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  EXPECT_NE(runtime::fs::unique_temp_path(file), runtime::fs::unique_temp_path(file));
  auto missing = runtime::fs::read_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  auto folder = runtime::fs::read_file(dir);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().is_not_found());
  // A write into a folder that does not exist fails and leaves nothing.
  EXPECT_FALSE(runtime::fs::write_atomic(dir / "sub" / "x.json", "x"));
  std::filesystem::remove_all(dir);
}

TEST(Fs, AWriteRemovesTheTemporaryFilesOfItsDocumentLeftByDeadWritersOnly) {
  runtime::testing::ScratchDir dir;
  const auto file = dir / "velmorin.cutlist.json";
  // A writer killed between its write and its rename leaves its temporary file.
  const pid_t killed = ::fork();
  if (killed == 0) {
    (void)runtime::fs::write_file(runtime::fs::unique_temp_path(file), "half a docu");
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> stale;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) stale.push_back(e.path().filename().string());
  ASSERT_EQ(stale.size(), 1u);
  ASSERT_TRUE(stale[0].starts_with(fmt::format(".velmorin.cutlist.json.{}.", killed))) << stale[0];
  const pid_t dead = runtime::testing::dead_pid();
  const pid_t live = ::getppid();
  stale.push_back(fmt::format(".velmorin.cutlist.json.{}.17.tmp", dead));
  dir.write(stale[1], "x");
  const std::vector<std::string> kept = {
      fmt::format(".velmorin.cutlist.json.{}.3.tmp", live),         // a live writer's
      fmt::format(".velmorin.cutlist.json.{}.4.tmp", ::getpid()),   // our own writer's
      fmt::format(".other.json.{}.0.tmp", dead),                    // another document's
      fmt::format(".velmorin.cutlist.json.{}.tmp", dead),           // not this scheme
      fmt::format(".velmorin.cutlist.json.{}.x.tmp", dead),
      fmt::format(".velmorin.cutlist.json.x{}.0.tmp", dead),
      fmt::format("velmorin.cutlist.json.{}.0.tmp", dead),
      ".velmorin.cutlist.json.0.0.tmp",
      "notes.txt",
  };
  for (const auto& name : kept) dir.write(name, "keep");
  // Named as a dead writer's, but not what a writer makes: a link (whose
  // target stays too) and a folder that holds more than a child's output.
  const runtime::testing::Planted link(dir, {dir / fmt::format(".velmorin.cutlist.json.{}.5.tmp", dead)}, {});
  const auto full = dir / fmt::format(".velmorin.cutlist.json.{}.6.tmp", dead);
  std::filesystem::create_directories(full / "someone's");
  // A folder a dead writer made for a child, with the child's file in it.
  const auto made = dir / fmt::format(".velmorin.cutlist.json.{}.7.tmp", dead);
  std::filesystem::create_directory(made);
  dir.write(fmt::format("{}/velmorin.cutlist.json", made.filename().string()), "half");
  stale.push_back(made.filename().string());
  // A writer that has ended but that its parent has not reaped yet.
  const pid_t ended = ::fork();
  if (ended == 0) {
    (void)runtime::fs::write_file(dir / fmt::format(".velmorin.cutlist.json.{}.0.tmp", ::getpid()), "half");
    ::_exit(0);
  }
  const auto zombie = [ended] {
    std::ifstream stat(fmt::format("/proc/{}/stat", ended));
    std::string line;
    std::getline(stat, line);
    return line.size() > line.rfind(')') + 2 && line[line.rfind(')') + 2] == 'Z';
  };
  while (!zombie()) ::usleep(1000);
  stale.push_back(fmt::format(".velmorin.cutlist.json.{}.0.tmp", ended));
  ASSERT_TRUE(runtime::fs::write_atomic(file, "{}"));
  ::waitpid(ended, &status, 0);
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_EQ(link.damage(), "");
  EXPECT_TRUE(std::filesystem::exists(full / "someone's"));
  EXPECT_TRUE(runtime::testing::is_plain_file(file));

  // The other scheme, "{prefix}{pid}.tmp", for documents whose temporary names
  // other programs know.
  dir.write(fmt::format("abc.{}.tmp", dead), "x");
  dir.write(fmt::format("abc.{}.tmp", live), "x");
  dir.write(fmt::format("abd.{}.tmp", dead), "x");
  runtime::fs::remove_stale_prefixed(dir.path(), "abc.");
  EXPECT_FALSE(std::filesystem::exists(dir / fmt::format("abc.{}.tmp", dead)));
  EXPECT_TRUE(std::filesystem::exists(dir / fmt::format("abc.{}.tmp", live)));
  EXPECT_TRUE(std::filesystem::exists(dir / fmt::format("abd.{}.tmp", dead)));
}

// The temporary names of a track, "{stem}.{pid}.part", carry their writer
// too, and only those of the job's own output are swept.
TEST(Fs, AJobRemovesThePartFilesOfItsOutputLeftByDeadWritersOnly) {
  runtime::testing::ScratchDir dir;
  const auto track = dir / "04 - Fourth.flac";
  const pid_t dead = runtime::testing::dead_pid();
  const pid_t live = ::getppid();
  EXPECT_EQ(runtime::fs::part_path(track), dir / fmt::format("04 - Fourth.{}.part", ::getpid()));
  EXPECT_EQ(runtime::fs::part_path(dir / "cut.wav", "wav.part"), dir / fmt::format("cut.{}.wav.part", ::getpid()));
  const std::vector<std::string> stale = {
      fmt::format("04 - Fourth.{}.part", dead),
      fmt::format(".04 - Fourth.flac.{}.2.tmp", dead),
  };
  const std::vector<std::string> kept = {
      "04 - Fourth.part",                                  // the user's, or an older program's
      fmt::format("04 - Fourth.{}.part", live),            // a live writer's
      fmt::format("04 - Fourth.{}.part", ::getpid()),      // our own writer's
      fmt::format("04 - Fourth.{}.wav.part", dead),        // another kind of job's
      fmt::format("04 - Fourth.{}x.part", dead),           // not this scheme
      fmt::format("04 - Fourth {}.part", dead),
      fmt::format("04 - Fourth.flac.{}.part", dead),
      fmt::format("05 - Fifth.{}.part", dead),             // another track's
      "04 - Fourth.0.part",
  };
  for (const auto& name : stale) dir.write(name, "half");
  for (const auto& name : kept) dir.write(name, "keep");
  // A link with a dead writer's name is no file a writer made.
  const runtime::testing::Planted link(dir, {dir / fmt::format("06 - Sixth.{}.part", dead)}, {});
  runtime::fs::remove_stale_temps(track, "part");
  runtime::fs::remove_stale_temps(dir / "06 - Sixth.wav", "part");
  EXPECT_EQ(link.damage(), "");
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

// Every writer of a document through a temporary file: strangers' entries at
// the names it is about to take are never opened, written or removed, and
// the document is a regular file of its own with the new bytes.
TEST(Fs, PlantedLinksAndFilesAtTemporaryNamesAreLeftAsTheyWere) {
  struct Case {
    const char* name;
    bool fixed_name;  // write_via with a name of the caller's, as the library's items
    int links;
    int files;
    bool existing;
  } cases[] = {
      {"a link", false, 1, 0, false},
      {"a file", false, 0, 1, true},
      {"links and files", false, 3, 2, true},
      {"a link at the fixed name", true, 1, 0, true},
      {"a file at the fixed name", true, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::testing::ScratchDir dir;
    const auto doc = dir / "velmorin.cutlist.json";
    if (c.existing) dir.write("velmorin.cutlist.json", "old");
    const auto fixed = dir / "0123456789abcdef.77.tmp";
    std::optional<runtime::testing::Planted> planted;
    if (c.fixed_name) {
      std::vector<std::filesystem::path> at = {fixed};
      planted.emplace(dir, c.links ? at : std::vector<std::filesystem::path>{},
                      c.files ? at : std::vector<std::filesystem::path>{});
    } else {
      planted.emplace(runtime::testing::Planted::at_next_temps(dir, doc, c.links, c.files));
    }
    const auto written =
        c.fixed_name ? runtime::fs::write_via(fixed, doc, "new") : runtime::fs::write_atomic(doc, "new");
    ASSERT_TRUE(written) << written.error().full();
    EXPECT_EQ(planted->damage(), "");
    EXPECT_TRUE(runtime::testing::is_plain_file(doc));
    EXPECT_EQ(runtime::fs::read_file(doc).value(), "new");
    // The document, the victim and what was planted: no temporary file stays.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2 + c.links + c.files);
  }
}

// A child that opens its output by name writes inside a folder made for it.
TEST(Fs, ATempFolderIsMadeNewAndHoldsOnlyWhatTheChildWrote) {
  runtime::testing::ScratchDir dir;
  const auto clip = dir / "01 - Track 1.mp4";
  const auto planted = runtime::testing::Planted::at_next_temps(dir, clip, 1, 1);
  {
    auto folder = runtime::fs::TempFolder::create(clip);
    ASSERT_TRUE(folder) << folder.error().full();
    EXPECT_EQ(folder->output().filename(), clip.filename());
    EXPECT_EQ(folder->output().parent_path().parent_path(), dir.path());
    EXPECT_EQ(std::filesystem::status(folder->output().parent_path()).permissions(), std::filesystem::perms::owner_all);
    std::ofstream(folder->output()) << "the clip";
    ASSERT_TRUE(folder->rename_into_place());
  }
  EXPECT_EQ(runtime::fs::read_file(clip).value(), "the clip");
  {
    auto folder = runtime::fs::TempFolder::create(clip);
    ASSERT_TRUE(folder);
    std::ofstream(folder->output()) << "half a clip";
  }
  EXPECT_EQ(runtime::fs::read_file(clip).value(), "the clip");
  EXPECT_EQ(planted.damage(), "");
  // The clip, the victim and the two planted names.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
}

}  // namespace
