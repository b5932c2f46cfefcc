/*
 * Pins down the JSON reader and writer: which texts are refused, with what message and place, and
 * how output is laid out. Helper functions turn a text into either an error message or a fixed
 * success string, so that tables of cases can compare plain strings. Reading is tried three ways:
 * into a generic value tree, straight into a struct key by key, and through a tagged object whose
 * fields are interpreted after it has been read. The writer tests call it directly, then feed its
 * output back to the reader or compare it with the text that was read.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runtime/json.hpp"

namespace {

namespace json = runtime::json;

// Success gives a fixed text rather than an empty one, so a case that parses by mistake fails with
// a readable difference.
std::string read_value_error(std::string_view text) {
  auto r = json::read_document<json::Value>(text, [](json::Reader& r) { return r.read_value(); });
  return r ? std::string("(no error)") : r.error().message();
}

// A small record with the kinds of fields the documents hold.
struct Split {
  std::uint64_t at = 0;
  // An index into kStates, so "Confirmed" is 1; reordering that array changes what the number
  // means.
  size_t state = 0;
  std::optional<float> silence_secs;
  std::uint32_t version = 0;
  bool keep = false;
  std::string title;
};

constexpr std::string_view kStates[] = {"Suggested", "Confirmed"};

// read_object calls the first function for each key and the second once the object has closed,
// which is why a missing field is reported at the closing brace. Both functions work on the same
// fields and s by reference. The struct is returned only if neither reported an error.
json::Expected<Split> read_split(json::Reader& r) {
  Split s;
  // The position of a name here is the case number in the switch below, so the two must change
  // together.
  json::Fields fields{"at", "state", "silence_secs", "version", "keep", "title"};
  auto read = r.read_object(
      "struct Split",
      [&](std::string_view key, json::Reader& r) -> json::Expected<void> {
        // Runs before the value is read, so a repeated key fails at the key itself: in {"at": 1,
        // "at": 2 the error is at column 14, the second closing quote.
        auto index = fields.take(key);
        if (!index) return std::unexpected(index.error());
        switch (*index) {
          case 0: return json::assign(s.at, r.read_u64());
          case 1: return json::assign(s.state, r.read_variant(kStates));
          case 2: {
            // Asked first because read_f32 would refuse null. If the answer is false the value is
            // still unread and read_f32 takes it. A null therefore ends up like an absent key, as
            // an empty optional.
            auto null = r.read_null();
            if (!null) return std::unexpected(null.error());
            if (*null) return {};
            return json::assign(s.silence_secs, r.read_f32());
          }
          case 3: return json::assign(s.version, r.read_u32());
          case 4: return json::assign(s.keep, r.read_bool());
          case 5: return json::assign(s.title, r.read_string());
          // An undeclared key lands here. Returning success without reading the value leaves it to
          // read_object, which skips it.
          default: return {};
        }
      },
      [&] { return fields.require({"at", "state"}); });
  if (!read) return std::unexpected(read.error());
  return s;
}

runtime::Result<Split> split_from(std::string_view text) { return json::read_document<Split>(text, read_split); }

std::string split_error(std::string_view text) {
  auto r = split_from(text);
  return r ? std::string("(no error)") : r.error().message();
}

TEST(JsonReader, SyntaxErrorsNameWhatAndWhere) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" ", "EOF while parsing a value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[ ", "EOF while parsing a list at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[]a", "trailing characters at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1", "key must be a string at line 1 column 2"},
      {"{ \"a\"", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\" 1", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\": }", "expected value at line 1 column 7"},
      {"{}a", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"00", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1a", "trailing characters at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"100e777777777777777777777777777", "number out of range at line 1 column 14"},
      {"1e400", "number out of range at line 1 column 5"},
      {"truz", "expected ident at line 1 column 4"},
      {"nulla", "trailing characters at line 1 column 5"},
      {"\"lol", "EOF while parsing a string at line 1 column 4"},
      {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\uD83C\\uFFFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\x9f\x92\x96\"", "invalid unicode code point at line 1 column 5"},
      {"{\"\xff\": 1}", "invalid unicode code point at line 1 column 4"},
      {"{\n  \"foo\":\n \"bar\"", "EOF while parsing an object at line 3 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value_error(c.text), c.error) << c.text;
}

TEST(JsonReader, ValuesKeepKindsOrderAndExactIntegers) {
  auto v = json::read_document<json::Value>(
      R"({"b": 18446744073709551615, "a": -9223372036854775808, "f": 0.1, "s": "\u00e9\ud83c\udf95\n",
          "l": [true, null, -0], "b": {}})",
      [](json::Reader& r) { return r.read_value(); });
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->members.size(), 6u);
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->members[0].second.kind, json::Value::Kind::Unsigned);
  EXPECT_EQ(v->members[0].second.unsigned_number, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v->members[1].second.kind, json::Value::Kind::Signed);
  EXPECT_EQ(v->members[1].second.signed_number, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(v->members[2].second.float_number, 0.1);
  EXPECT_EQ(v->members[3].second.string, "\xc3\xa9\xf0\x9f\x8e\x95\n");
  EXPECT_EQ(v->members[4].second.items[2].kind, json::Value::Kind::Float);
  // Integers have no negative zero, so -0 is kept as a float. The sign bit is tested because -0.0
  // == 0.0 is true and a comparison would miss a lost sign.
  EXPECT_TRUE(std::signbit(v->members[4].second.items[2].float_number));
  EXPECT_EQ(v->members[5].first, "b");  // a repeated key is kept; the reading decides
}

TEST(JsonReader, TypedErrorsNameTheValueTheExpectationAndThePlace) {
  // A scalar of the wrong type is read before it is refused, so the place is its end: -1 in {"at":
  // -1} ends at column 9. An array or map is refused before its opening bracket, at column 7, and
  // a top-level one at column 0. The limits are tried one step over: 18446744073709551616 is 2^64
  // and turns into a float, 4294967296 is 2^32 and stays an integer that u32 cannot hold. 1e39 is
  // a valid double but beyond the largest float, about 3.4e38.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"state": "Suggested"})", "missing field `at` at line 1 column 22"},
      {R"({"at": 1})", "missing field `state` at line 1 column 9"},
      {R"({"at": 1, "at": 2, "state": "Suggested"})", "duplicate field `at` at line 1 column 14"},
      {R"({"at": 1, "at" : 2})", "duplicate field `at` at line 1 column 15"},
      {R"({"at": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"at": "a"})", "invalid type: string \"a\", expected u64 at line 1 column 10"},
      {R"({"at": "a\"b"})", "invalid type: string \"a\\\"b\", expected u64 at line 1 column 13"},
      {R"({"at": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
      {R"({"at": 1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 10"},
      {R"({"at": -0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
      {R"({"at": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"at": null})", "invalid type: null, expected u64 at line 1 column 11"},
      {R"({"at": true})", "invalid type: boolean `true`, expected u64 at line 1 column 11"},
      {R"({"at": [1]})", "invalid type: sequence, expected u64 at line 1 column 7"},
      {R"({"at": {}})", "invalid type: map, expected u64 at line 1 column 7"},
      {R"({"at": 1, "state": "done"})",
       "unknown variant `done`, expected `Suggested` or `Confirmed` at line 1 column 25"},
      {R"({"at": 1, "state": 5})", "expected value at line 1 column 20"},
      {R"({"at": 1, "state": {"Done": null}})",
       "unknown variant `Done`, expected `Suggested` or `Confirmed` at line 1 column 26"},
      {R"({"at": 1, "state": "Suggested", "version": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 53"},
      {R"({"at": 1, "state": "Suggested", "silence_secs": 1e39})",
       "invalid value: floating point `1e39`, expected f32 at line 1 column 52"},
      {R"({"at": 1, "state": "Suggested", "silence_secs": "x"})",
       "invalid type: string \"x\", expected f32 at line 1 column 51"},
      {R"({"at": 1, "state": "Suggested", "keep": null})",
       "invalid type: null, expected a boolean at line 1 column 44"},
      {R"({"at": 1, "state": "Suggested", "title": 7})",
       "invalid type: integer `7`, expected a string at line 1 column 42"},
      {R"("split")", "invalid type: string \"split\", expected struct Split at line 1 column 7"},
      {R"([1, "Suggested"])", "invalid type: sequence, expected struct Split at line 1 column 0"},
      {R"({"at": 1, "state": "Suggested"} x)", "trailing characters at line 1 column 33"},
      {"{\n  \"at\": 1,\n  \"state\": \"Suggested\",\n  \"at\": 2\n}", "duplicate field `at` at line 4 column 6"},
      {"{\n  \"at\": 1\n}", "missing field `state` at line 3 column 1"},
      // The first problem in document order wins over a later syntax error.
      {R"({"at": "x", "state": })", "invalid type: string \"x\", expected u64 at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(split_error(c.text), c.error) << c.text;
}

TEST(JsonReader, NamedValuesAlsoReadInTheirOneKeyObjectForm) {
  // The object form must hold exactly what the plain string says: the name as key and null as
  // value, giving the same index 1. An empty object has no name, so the error falls on its closing
  // brace at column 21.
  auto s = split_from(R"({"at": 1, "state": {"Confirmed": null}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->state, 1u);
  EXPECT_EQ(split_error(R"({"at": 1, "state": {"Confirmed": 5}})"),
            "invalid type: integer `5`, expected unit at line 1 column 34");
  EXPECT_EQ(split_error(R"({"at": 1, "state": {}})"), "expected value at line 1 column 21");
}

TEST(JsonReader, UndeclaredKeysAreSkippedWhateverTheyHold) {
  auto s = split_from(R"({"x": {"y": [1, {"z": null}, "\ud800"]}, "at": 7, "state": "Confirmed",
                          "silence_secs": null, "title": "T\u00e9", "keep": true, "w": -1.5e-3})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->at, 7u);
  EXPECT_EQ(s->state, 1u);
  EXPECT_FALSE(s->silence_secs);
  EXPECT_EQ(s->title, "T\xc3\xa9");
  EXPECT_TRUE(s->keep);

  // A skipped value is still checked for its syntax.
  EXPECT_EQ(split_error(R"({"x": [1,], "at": 1, "state": "Confirmed"})"), "expected value at line 1 column 10");
  EXPECT_EQ(split_error(R"({"x": {"a" 1}})"), "expected `:` at line 1 column 12");
}

TEST(JsonReader, NestingIsBoundedWhereValuesAreHeldButSkippingHasNoStackToExhaust) {
  // The 128th open bracket is refused, and 127 levels are accepted. The limit does not apply to a
  // skipped value: 100000 levels under an undeclared key pass.
  EXPECT_EQ(read_value_error(std::string(200, '[')), "recursion limit exceeded at line 1 column 128");
  std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(read_value_error(deep), "(no error)");

  std::string skipped = R"({"at": 1, "state": "Suggested", "deep": )" + std::string(100000, '[') +
                        std::string(100000, ']') + "}";
  EXPECT_EQ(split_error(skipped), "(no error)");
}

// An internally tagged value, read the way the export settings are.
struct Profile {
  // An index into kKinds; kbps has a meaning only for index 1 and stays 0 for the others.
  size_t kind = 0;
  std::uint16_t kbps = 0;
};

constexpr std::string_view kKinds[] = {"original", "mp3_cbr", "flac"};

// The tag may come after the other keys, so read_tagged goes through the whole object first and
// hands back the variant's index with the members as values. Only then is it known whether kbps
// matters: for "flac" the members are not looked at, and "kbps": "anything" is accepted.
json::Expected<Profile> read_profile(json::Reader& r) {
  auto tagged = r.read_tagged("internally tagged enum Profile", "kind", kKinds);
  if (!tagged) return std::unexpected(tagged.error());
  Profile p{tagged->variant, 0};
  if (p.kind != 1) return p;
  bool seen = false;
  // The members can hold a key twice, so the loop runs on after the first match in order to catch
  // a second kbps. Errors made from here on come without the reader and carry no place of their
  // own.
  for (const auto& [key, value] : tagged->members) {
    if (key != "kbps") continue;
    if (seen) return json::duplicate_field("kbps");
    seen = true;
    auto kbps = json::to_u16(value);
    if (!kbps) return std::unexpected(kbps.error());
    p.kbps = *kbps;
  }
  if (!seen) return json::missing_field("kbps");
  return p;
}

// Wraps the profile in an outer object, which lets the cases show where an error without a place
// ends up. Success is also turned into text, so one table holds both outcomes.
std::string profile_error(std::string_view text) {
  auto r = json::read_document<Profile>(text, [](json::Reader& r) -> json::Expected<Profile> {
    Profile p;
    auto read = r.read_object("struct ExportSettings", [&](std::string_view key, json::Reader& r) -> json::Expected<void> {
      if (key != "profile") return {};
      return json::assign(p, read_profile(r));
    });
    if (!read) return std::unexpected(read.error());
    return p;
  });
  return r ? fmt::format("kind {} kbps {}", r->kind, r->kbps) : r.error().message();
}

TEST(JsonReader, InternallyTaggedValuesReadTheirFieldsAfterTheWholeObject) {
  // A missing kind is found by the reader at the inner closing brace, column 23. A missing kbps is
  // found later and placed at column 32, the outer brace that follows directly. Where a comma
  // follows instead, as after 320.5, the place stays at the inner brace, column 46. 70000 is an
  // integer but above the u16 limit of 65535.
  struct Case {
    std::string_view text;
    std::string_view result;
  } cases[] = {
      {R"({"profile": {"kbps": 192, "kind": "mp3_cbr"}})", "kind 1 kbps 192"},
      {R"({"profile": {"kind": "flac", "kbps": "anything"}})", "kind 2 kbps 0"},
      {R"({"profile": "flac"})", "invalid type: string \"flac\", expected internally tagged enum Profile at line 1 column 18"},
      {R"({"profile": null})", "invalid type: null, expected internally tagged enum Profile at line 1 column 16"},
      {R"({"profile": {"kbps": 1}})", "missing field `kind` at line 1 column 23"},
      {R"({"profile": {"kind": "flac", "kind": "flac"}})", "duplicate field `kind` at line 1 column 35"},
      {R"({"profile": {"kind": "FLAC"}})",
       "unknown variant `FLAC`, expected one of `original`, `mp3_cbr`, `flac` at line 1 column 27"},
      {R"({"profile": {"kind": 3}})", "invalid type: integer `3`, expected variant identifier at line 1 column 22"},
      // Errors of the variant's own fields stand where the enclosing object stopped.
      {R"({"profile": {"kind": "mp3_cbr"}})", "missing field `kbps` at line 1 column 32"},
      {"{\"profile\": {\"kind\": \"mp3_cbr\", \"kbps\": 320.5},\n \"x\": 1}",
       "invalid type: floating point `320.5`, expected u16 at line 1 column 46"},
      {R"({"profile": {"kind": "mp3_cbr", "kbps": 70000}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 47"},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_error(c.text), c.result) << c.text;
}

TEST(JsonWriter, PrettyLayoutInCallOrder) {
  json::Writer w;
  w.begin_object();
  w.key("version");
  w.u64(1);
  w.key("max");
  w.u64(std::numeric_limits<std::uint64_t>::max());
  w.key("f");
  // A float is written with the shortest digits that give it back as a float; widened to double
  // first, 0.1f would print as 0.10000000149011612.
  w.f32(0.1f);
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.key("none");
  w.begin_object();
  w.end_object();
  w.key("list");
  w.begin_array();
  w.begin_object();
  w.key("b");
  w.boolean(false);
  w.end_object();
  w.i64(-3);
  w.null();
  w.end_array();
  w.key("text");
  w.string("q\" b\\ \n\t\r\b\f \x01\x1f\x7f \xc3\xa9 /");
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"max\": 18446744073709551615,\n"
            "  \"f\": 0.1,\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"b\": false\n"
            "    },\n"
            "    -3,\n"
            "    null\n"
            "  ],\n"
            "  \"text\": \"q\\\" b\\\\ \\n\\t\\r\\b\\f \\u0001\\u001f\x7f \xc3\xa9 /\"\n"
            "}");
}

TEST(JsonWriter, InvalidUtf8IsRepairedSoTheDocumentStaysReadable) {
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  // The bad byte becomes U+FFFD, whose UTF-8 bytes are ef bf bd.
  EXPECT_EQ(json::quote("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"");
  json::Writer w;
  // The byte c3 opens a two-byte character that never ends; it too is replaced by one U+FFFD, so
  // the reader accepts the result.
  w.string("t\xc3");
  auto back = json::read_document<std::string>(w.text(), [](json::Reader& r) { return r.read_string(); });
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "t\xef\xbf\xbd");
}

TEST(JsonWriter, ValuesRoundTripThroughTheReader) {
  // The text has to be in the writer's own layout, since the comparison is byte for byte. It
  // includes a zero byte inside a string, a small number with an exponent and an integer that
  // needs the full 64 unsigned bits.
  const std::string text =
      "{\n  \"a\": [\n    1,\n    -2,\n    0.5,\n    1e-7,\n    \"x\\u0000y\"\n  ],\n  \"b\": {\n    \"c\": null,\n"
      "    \"d\": true\n  },\n  \"e\": 18446744073709551615\n}";
  auto v = json::read_document<json::Value>(text, [](json::Reader& r) { return r.read_value(); });
  ASSERT_TRUE(v) << v.error().message();
  json::Writer w;
  w.value(*v);
  EXPECT_EQ(w.text(), text);
}

}  // namespace
