/*
 * Checks that a record, declared as a list of field descriptions, reads a struct from JSON and
 * writes it back. kMark describes an inner struct and kSheet the outer one that holds a list of
 * them. Text enters through sheet_from and leaves through text_of, so the tests compare structs,
 * exact output or exact error messages. The two records are constants shared by the tests.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/json.hpp"

namespace {

namespace json = runtime::json;

enum class Shade : std::uint8_t { Light, Dark };
std::string_view shade_name(Shade shade) {
  switch (shade) {
    case Shade::Light: return "light";
    case Shade::Dark: return "dark";
  }
  // Reached only by a number outside the enumerators, such as static_cast<Shade>(2), which gives
  // an empty view.
  return {};
}

struct Mark {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool keep = false;
  friend bool operator==(const Mark&, const Mark&) = default;
};

// A number stored as text: a field with a codec of its own.
struct Decimal {
  json::Expected<std::uint32_t> read(json::Reader& r) const {
    auto text = r.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    // Nine digits at most: 999999999 is below the 32-bit limit of 4294967295, so the cast below
    // loses nothing. Refusing empty text and non-digits first keeps std::stoul from throwing or
    // accepting a sign. Leading zeros pass: "007" reads as 7.
    if (text->empty() || text->size() > 9 || text->find_first_not_of("0123456789") != std::string::npos) {
      return json::invalid_value("string \"" + *text + "\"", "decimal digits");
    }
    return static_cast<std::uint32_t>(std::stoul(*text));
  }
  void write(json::Writer& w, std::uint32_t n) const { w.string(std::to_string(n)); }
};

struct Sheet {
  std::string name;
  Shade shade = Shade::Light;
  std::optional<std::string> note;
  std::optional<bool> shared;
  std::vector<Mark> marks;
  std::vector<std::string> tags;
  std::uint32_t code = 0;
  float gain = 0.0f;
  friend bool operator==(const Sheet&, const Sheet&) = default;
};

// Defined ahead of kSheet, whose marks field takes it, because constants in one source file are
// initialised from top to bottom. A mark whose keep is false is written with two keys, and reading
// it back leaves the initialiser false.
const json::Record<Mark> kMark{"struct Mark",
                               {
                                   json::field("start", &Mark::start).required(),
                                   json::field("end", &Mark::end).required(),
                                   json::field("keep", &Mark::keep).omit_default(),
                               }};

// The order here is the order of the keys in the output. Only name and code must be present;
// without shade a sheet is Light. An empty note is left out, while an empty shared is written as
// null and empty tags as []. Gain is left out at 0.0f and also at -0.0f, which compares equal.
const json::Record<Sheet> kSheet{
    "struct Sheet",
    {
        json::field("name", &Sheet::name).required(),
        json::field("shade", &Sheet::shade, json::names<Shade>(shade_name)),
        json::field("note", &Sheet::note).omit_default(),
        json::field("shared", &Sheet::shared),
        json::field("marks", &Sheet::marks, json::list_of(kMark)).omit_default(),
        json::field("tags", &Sheet::tags),
        json::field("code", &Sheet::code, Decimal{}).required(),
        json::field("gain", &Sheet::gain).omit_when([](const Sheet& s) { return s.gain == 0.0f; }),
    }};

runtime::Result<Sheet> sheet_from(std::string_view text) {
  return json::read_document<Sheet>(text, [](json::Reader& r) { return kSheet.read(r); });
}

std::string text_of(const Sheet& sheet) {
  json::Writer w;
  kSheet.write(w, sheet);
  return w.take();
}

TEST(JsonRecord, EachKeyReachesItsOwnMemberInAnyOrderAndIsWrittenInDeclaredOrder) {
  // The keys stand in another order than the record's and the second mark lacks keep, so a mix-up
  // of members would show in the comparisons.
  auto sheet = sheet_from(R"({"code": "7", "marks": [{"end": 20, "start": 10, "keep": true}, {"start": 1, "end": 2}],
                              "shade": "dark", "tags": ["a"], "shared": null, "name": "n", "gain": 1.5, "note": "x"})");
  ASSERT_TRUE(sheet) << sheet.error().message();
  EXPECT_EQ(sheet->name, "n");
  EXPECT_EQ(sheet->shade, Shade::Dark);
  EXPECT_EQ(sheet->note, "x");
  EXPECT_EQ(sheet->shared, std::nullopt);
  EXPECT_EQ(sheet->marks, (std::vector<Mark>{{10, 20, true}, {1, 2, false}}));
  EXPECT_EQ(sheet->tags, std::vector<std::string>{"a"});
  EXPECT_EQ(sheet->code, 7u);
  EXPECT_EQ(sheet->gain, 1.5f);
  EXPECT_EQ(text_of(*sheet), R"({
  "name": "n",
  "shade": "dark",
  "note": "x",
  "shared": null,
  "marks": [
    {
      "start": 10,
      "end": 20,
      "keep": true
    },
    {
      "start": 1,
      "end": 2
    }
  ],
  "tags": [
    "a"
  ],
  "code": "7",
  "gain": 1.5
})");
  EXPECT_EQ(sheet_from(text_of(*sheet)).value(), *sheet);
}

// An enumeration's names are its naming function's, in the values' order,
// and a value is written as its own name, never another's.
TEST(JsonRecord, EnumNamesComeFromTheirSwitchInValueOrder) {
  EXPECT_EQ(json::all_names<Shade>(shade_name), (std::vector<std::string_view>{"light", "dark"}));
  for (const Shade shade : {Shade::Light, Shade::Dark}) {
    Sheet sheet;
    sheet.name = "n";
    sheet.shade = shade;
    const std::string text = text_of(sheet);
    EXPECT_NE(text.find("\"shade\": \"" + std::string(shade_name(shade)) + "\""), std::string::npos) << text;
    EXPECT_EQ(sheet_from(text).value().shade, shade);
  }
  EXPECT_FALSE(sheet_from(R"({"name": "n", "shade": "grey", "code": "1"})"));
}

TEST(JsonRecord, LeftOutFieldsAreOnlyThoseTheirRuleLeavesOut) {
  Sheet sheet;
  sheet.name = "n";
  // A held false is distinct from the null of an empty optional. Left out are note, marks and
  // gain; shade and tags stand at their defaults too but have no rule that drops them.
  sheet.shared = false;
  EXPECT_EQ(text_of(sheet), R"({
  "name": "n",
  "shade": "light",
  "shared": false,
  "tags": [],
  "code": "0"
})");
  EXPECT_EQ(sheet_from(text_of(sheet)).value(), sheet);
}

TEST(JsonRecord, ReadingErrorsNameTheFieldAndWhereTheReaderStopped) {
  // Columns count what was read of the line. The repeated name fails at column 33, the end of the
  // key, before its value. The text "x1" ends at column 26 but its error says 27: the codec gives
  // no place, so the error gets the one where the object closed. The missing end is placed at 49,
  // the closing brace of the mark.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      // Errors found after a value was read whole stand where the object stopped.
      {R"({"shade": "dark"})", "missing field `name` at line 1 column 17"},
      {R"({"name": "n"})", "missing field `code` at line 1 column 13"},
      {R"({"name": "n", "code": "1", "name": "m"})", "duplicate field `name` at line 1 column 33"},
      {R"({"name": 1, "code": "1"})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"name": "n", "code": "1", "shade": "Dark"})",
       "unknown variant `Dark`, expected `light` or `dark` at line 1 column 42"},
      {R"({"name": "n", "code": "x1"})", "invalid value: string \"x1\", expected decimal digits at line 1 column 27"},
      {R"({"name": "n", "code": "1", "marks": [{"start": 1}]})", "missing field `end` at line 1 column 49"},
      {R"([])", "invalid type: sequence, expected struct Sheet at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto sheet = sheet_from(c.text);
    ASSERT_FALSE(sheet) << c.text;
    EXPECT_EQ(sheet.error().message(), c.error) << c.text;
  }
}

TEST(JsonRecord, KeysOfAnotherWriterAreSkippedWhateverTheyHold) {
  auto sheet = sheet_from(R"({"name": "n", "later": {"deep": [1, {"x": null}]}, "code": "3", "also": "y"})");
  ASSERT_TRUE(sheet) << sheet.error().message();
  EXPECT_EQ(sheet->name, "n");
  EXPECT_EQ(sheet->code, 3u);
  // Skipped values are still checked: a broken one is an error.
  EXPECT_FALSE(sheet_from(R"({"name": "n", "later": [1,], "code": "3"})"));
}

}  // namespace
