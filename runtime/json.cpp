/*
 * Reads JSON text into typed values and writes values back as indented JSON. The reader moves one
 * cursor, index_, over bytes_: begin_value takes a pending colon and white space and shows the
 * first byte of the value, and the typed reads choose a parser by that byte. Numbers first become
 * a Value, and the to_ functions then check kind and range; they know no position, so the reader
 * adds one to their errors afterwards. Container reads share remaining_depth_ and colon_pending_,
 * which have to be put back when a container ends. The writer keeps one flag per open container to
 * decide on commas and line breaks.
 */
#include "runtime/json.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "runtime/number.hpp"
#include "runtime/text.hpp"

namespace runtime::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a byte that is no hex digit, so a caller has to test the sign before
// using the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number text of a document is read in the C locale whatever the user's
// locale says about decimal points.
double c_strtod(const std::string& text) {
  // Created once, at the first call, and kept for the life of the process, since building a locale
  // for each number would be costly.
  static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // No end pointer is asked for because parse_number has already checked the syntax and passes
  // exactly the bytes of the number.
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

// A string as a developer's debug text shows it: quoted, with quotation marks,
// backslashes and control characters escaped.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < s.size()) {
    // This call is the one thing that moves pos, so the loop depends on it to advance past each
    // code point.
    const char32_t cp = runtime::text::next_code_point(s, pos);
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          runtime::text::append_utf8(out, cp);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string float_unexpected(double f) { return fmt::format("floating point `{}`", runtime::json_float(f)); }

}  // namespace

// ---- errors ----

std::string Error::text() const {
  // An error that was never given a place shows its message alone.
  if (!at_) return message_;
  return fmt::format("{} at line {} column {}", message_, at_->line, at_->column);
}

// For a value of the wrong kind, while invalid_value is for the right kind outside its range.
// Asking for a u8 gives "invalid type: string "a", expected u8" for a string, but "invalid value:
// integer `300`, expected u8" for 300.
std::unexpected<Error> invalid_type(std::string_view unexpected, std::string_view expected) {
  return error(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

std::unexpected<Error> invalid_value(std::string_view unexpected, std::string_view expected) {
  return error(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

std::unexpected<Error> missing_field(std::string_view key) { return error(fmt::format("missing field `{}`", key)); }

std::unexpected<Error> duplicate_field(std::string_view key) {
  return error(fmt::format("duplicate field `{}`", key));
}

// The wording follows the count: two names give "expected `a` or `b`", three give "expected one of
// `a`, `b`, `c`". An empty list has its own text, so that unknown_variant still ends in a full
// phrase.
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::unexpected<Error> unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return error(fmt::format("unknown variant `{}`, {}", name, one_of(names)));
}

// ---- values ----

Value Value::of(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::of(std::uint64_t n) {
  Value v;
  v.kind = Kind::Unsigned;
  v.unsigned_number = n;
  return v;
}

// Numbers from zero up are stored as Unsigned, so 5 has one form whichever integer type it came
// from. Signed therefore stands for a negative number, and to_unsigned relies on this when it
// refuses that kind without looking at the number.
Value Value::of(std::int64_t n) {
  if (n >= 0) return of(static_cast<std::uint64_t>(n));
  Value v;
  v.kind = Kind::Signed;
  v.signed_number = n;
  return v;
}

Value Value::of(double f) {
  Value v;
  v.kind = Kind::Float;
  v.float_number = f;
  return v;
}

Value Value::of(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.string = std::move(s);
  return v;
}

// Describes the value for the "invalid type" and "invalid value" messages. Scalars show their
// content, while arrays and objects are named by kind, which keeps the message short however large
// they are.
std::string Value::unexpected() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", boolean);
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_number);
    case Kind::Signed: return fmt::format("integer `{}`", signed_number);
    case Kind::Float: return float_unexpected(float_number);
    case Kind::String: return "string " + debug_quote(string);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "map";
}

// Shared range check of the unsigned conversions. Since the result never exceeds max, the narrower
// callers can cast it without losing bits.
Expected<std::uint64_t> to_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  switch (v.kind) {
    case Value::Kind::Unsigned:
      if (v.unsigned_number > max) return invalid_value(v.unexpected(), expected);
      return v.unsigned_number;
    // A negative integer is the right kind outside the range, so it is an invalid value. A float
    // falls to the default and is an invalid type, even when it is whole, such as 1.0.
    case Value::Kind::Signed: return invalid_value(v.unexpected(), expected);
    default: return invalid_type(v.unexpected(), expected);
  }
}

Expected<std::uint64_t> to_u64(const Value& v) {
  return to_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Expected<std::uint32_t> to_u32(const Value& v) {
  auto n = to_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint32_t>(*n);
}

Expected<std::uint16_t> to_u16(const Value& v) {
  auto n = to_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint16_t>(*n);
}

Expected<std::uint8_t> to_u8(const Value& v) {
  auto n = to_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint8_t>(*n);
}

// Integers are accepted as well, but those beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
Expected<double> to_f64(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Unsigned: return static_cast<double>(v.unsigned_number);
    case Value::Kind::Signed: return static_cast<double>(v.signed_number);
    case Value::Kind::Float: return v.float_number;
    default: return invalid_type(v.unexpected(), "f64");
  }
}

// For example, 1e39 is a valid double but lies above the float limit of about 3.4e38, so it is
// refused, while 1e-50 simply rounds to zero and is accepted.
Expected<float> to_f32(const Value& v) {
  float f = 0.0f;
  switch (v.kind) {
    case Value::Kind::Unsigned: f = static_cast<float>(v.unsigned_number); break;
    case Value::Kind::Signed: f = static_cast<float>(v.signed_number); break;
    case Value::Kind::Float: f = static_cast<float>(v.float_number); break;
    default: return invalid_type(v.unexpected(), "f32");
  }
  // A value beyond the 32-bit range would come back as infinity, which the
  // writer cannot put into a document again.
  if (!std::isfinite(f)) return invalid_value(v.unexpected(), "f32");
  return f;
}

Expected<bool> to_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v.unexpected(), "a boolean");
  return v.boolean;
}

Expected<std::string> to_string(const Value& v) {
  if (v.kind != Value::Kind::String) return invalid_type(v.unexpected(), "a string");
  return v.string;
}

// ---- fields ----

Fields::Fields(std::initializer_list<std::string_view> keys) : keys_(keys), seen_(keys.size(), false) {}
Fields::Fields(std::span<const std::string_view> keys) : keys_(keys.begin(), keys.end()), seen_(keys.size(), false) {}

// Returns the place of the key in the declared list and marks it as seen. With keys "a" and "b",
// the first take of "b" gives 1 and the second fails as a duplicate. A key that is not declared
// gives the undeclared marker each time, so its repeats are not noticed here.
Expected<size_t> Fields::take(std::string_view key) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] != key) continue;
    if (seen_[i]) return duplicate_field(key);
    seen_[i] = true;
    return i;
  }
  return undeclared;
}

// To be called after all members have gone through take, as it reads the marks left there. The
// first unseen name in the order of `required` is reported. A name that was not declared in keys_
// matches nothing and passes, so `required` has to be a subset of the declared keys.
Expected<void> Fields::require(std::span<const std::string_view> required) const {
  for (std::string_view key : required) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key && !seen_[i]) return missing_field(key);
    }
  }
  return {};
}

// ---- reader: low-level steps ----

Position Reader::position_of(size_t index) const {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index && i < bytes_.size(); ++i) {
    if (bytes_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Position{line, index - line_start};
}

// Errors about the byte the reader looks at name that byte's own column.
Error Reader::error_at_peek(std::string message) const {
  // The extra one makes the column count from 1 for the byte under the cursor: a bad byte at index
  // 0 is reported in column 1. At the end of the input there is no such byte, so the index is held
  // at the size.
  return Error(std::move(message), position_of(std::min(index_ + 1, bytes_.size())));
}

// Returns the next byte that is not white space without consuming it, or nothing at the end of the
// input. Callers move index_ themselves once they accept the byte.
std::optional<char> Reader::skip_white_space() {
  while (index_ < bytes_.size()) {
    const char c = bytes_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

// Every value read starts here. The colon after a key is taken at this point rather than with the
// key. The returned byte stays unread, so a second call gives the same byte, which lets read_value
// and read_variant look first and then hand over to another read.
Expected<char> Reader::begin_value() {
  if (colon_pending_) {
    colon_pending_ = false;
    auto c = skip_white_space();
    if (!c) return std::unexpected(error_at_peek("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(error_at_peek("expected `:`"));
    ++index_;
  }
  auto c = skip_white_space();
  if (!c) return std::unexpected(error_at_peek("EOF while parsing a value"));
  return *c;
}

// Expects the first letter to be consumed already. A wrong byte is consumed before the error is
// made, so the error stands just after it. What follows the word is not checked: in "nullx" the x
// is left for the next step to refuse.
Expected<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    const char c = bytes_[index_++];
    if (c != expected) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

Expected<std::uint16_t> Reader::hex_escape() {
  // The subtraction cannot wrap, because index_ never passes the size. On a short input the cursor
  // goes to the end, so the error is placed there.
  if (bytes_.size() - index_ < 4) {
    index_ = bytes_.size();
    return std::unexpected(error_here("EOF while parsing a string"));
  }
  int value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(bytes_[index_ + static_cast<size_t>(i)]);
    if (h < 0) valid = false;
    // All four digits are read before the result is judged, so an error stands after the whole
    // group. For "00e9" the value runs 0, 0, 14, 233, which is 0xE9.
    value = value * 16 + (h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!valid) return std::unexpected(error_here("invalid escape"));
  return static_cast<std::uint16_t>(value);
}

// Expects the backslash to be consumed, and appends the decoded character to out as UTF-8.
Expected<void> Reader::parse_escape(std::string& out) {
  if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a string"));
  const char c = bytes_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error_here("invalid escape"));
  }
  auto n = hex_escape();
  if (!n) return std::unexpected(std::move(n.error()));
  // A trailing surrogate cannot come first; it has meaning just as the second half of a pair.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
  // Outside the surrogate range one escape is a whole code point, so no second escape is looked
  // for.
  if (*n < 0xD800 || *n > 0xDBFF) {
    runtime::text::append_utf8(out, *n);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char next = bytes_[index_++];
    if (next != expected) return std::unexpected(error_here("unexpected end of hex escape"));
  }
  auto n2 = hex_escape();
  if (!n2) return std::unexpected(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
  const char32_t cp = ((static_cast<char32_t>(*n - 0xD800) << 10) | static_cast<char32_t>(*n2 - 0xDC00)) + 0x10000;
  runtime::text::append_utf8(out, cp);
  return {};
}

// After the opening quotation mark; stops after the closing one.
Expected<std::string> Reader::parse_string_body() {
  std::string out;
  for (;;) {
    // Copies bytes up to the next quotation mark, backslash or control character in one append,
    // then deals with that single byte and starts a new run.
    const size_t start = index_;
    while (index_ < bytes_.size()) {
      // Read as unsigned, since the bytes of a multi-byte UTF-8 character could be negative as
      // plain char and would then look like control characters.
      const auto c = static_cast<unsigned char>(bytes_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    out.append(bytes_.substr(start, index_ - start));
    if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char c = bytes_[index_++];
    if (c == '"') {
      // Raw bytes are copied unchecked above, so the text is validated here, once, as a whole. A
      // character split over two runs could not be judged piece by piece.
      if (!runtime::text::is_valid_utf8(out)) return std::unexpected(error_here("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      if (auto e = parse_escape(out); !e) return std::unexpected(std::move(e.error()));
      continue;
    }
    return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// After the minus sign of a negative number, or at the first digit.
Expected<Value> Reader::parse_number(bool positive) {
  // The minus sign is already consumed, so start steps back over it; the text given to c_strtod
  // below then includes the sign.
  const size_t start = positive ? index_ : index_ - 1;
  if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a value"));
  const char first = bytes_[index_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  bool zero_significand = true;
  if (first == '0') {
    // A leading zero has to stand alone before a point or an exponent: 0.5 is accepted and 01 is
    // refused.
    if (index_ < bytes_.size() && is_digit(bytes_[index_])) return std::unexpected(error_at_peek("invalid number"));
  } else if (is_digit(first)) {
    significand = static_cast<std::uint64_t>(first - '0');
    zero_significand = false;
    while (index_ < bytes_.size() && is_digit(bytes_[index_])) {
      const auto digit = static_cast<std::uint64_t>(bytes_[index_] - '0');
      // Tests before multiplying whether the next digit still fits in 64 bits. With
      // 1844674407370955161 so far, a 5 fits and gives the largest value, while a 6 sets overflow.
      // The remaining digits are still consumed, and the number is then read as a double.
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return std::unexpected(error_here("invalid number"));
  }

  bool is_float = false;
  if (index_ < bytes_.size() && bytes_[index_] == '.') {
    is_float = true;
    ++index_;
    bool any = false;
    while (index_ < bytes_.size() && is_digit(bytes_[index_])) {
      // Notes whether any digit of the number is not zero, because 0.00 with a huge exponent is
      // still zero, while 0.01 with one is out of range.
      if (bytes_[index_] != '0') zero_significand = false;
      ++index_;
      any = true;
    }
    // At least one digit has to follow the point, so "1." and "1.e5" are refused.
    if (!any) {
      if (index_ < bytes_.size()) return std::unexpected(error_at_peek("invalid number"));
      return std::unexpected(error_at_peek("EOF while parsing a value"));
    }
  }
  if (index_ < bytes_.size() && (bytes_[index_] == 'e' || bytes_[index_] == 'E')) {
    is_float = true;
    ++index_;
    bool positive_exp = true;
    if (index_ < bytes_.size() && (bytes_[index_] == '+' || bytes_[index_] == '-')) {
      positive_exp = bytes_[index_] == '+';
      ++index_;
    }
    if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    const char e0 = bytes_[index_++];
    if (!is_digit(e0)) return std::unexpected(error_here("invalid number"));
    // Held in 64 bits, so the check against the 32-bit limit below can multiply by ten without
    // overflowing.
    std::int64_t exp = e0 - '0';
    while (index_ < bytes_.size() && is_digit(bytes_[index_])) {
      const int digit = bytes_[index_] - '0';
      ++index_;
      if (exp * 10 + digit > std::numeric_limits<std::int32_t>::max()) {
        // An exponent this large is infinity unless the number is zero or tiny.
        if (!zero_significand && positive_exp) return std::unexpected(error_here("number out of range"));
        while (index_ < bytes_.size() && is_digit(bytes_[index_])) ++index_;
        // What remains is zero or too small for a double, so 0e99999999999 and 1e-99999999999 both
        // give zero, with the sign kept. The other digits were consumed first, so the cursor
        // stands after the number.
        return Value::of(positive ? 0.0 : -0.0);
      }
      exp = exp * 10 + digit;
    }
  }

  if (!is_float && !overflow) {
    if (positive) return Value::of(significand);
    // An integer has no negative zero, so "-0" becomes a float to keep its sign. As a result the
    // unsigned reads refuse it as a floating point value.
    if (significand == 0) return Value::of(-0.0);
    if (significand <= (std::uint64_t{1} << 63)) {
      Value v;
      v.kind = Value::Kind::Signed;
      // Negating in unsigned arithmetic also works for 2^63, whose result is the smallest 64-bit
      // integer; negating it as a signed number would overflow.
      v.signed_number = static_cast<std::int64_t>(0 - significand);
      return v;
    }
    // Below the signed range the number is kept as a double, which may round it:
    // -9223372036854775809 becomes -9223372036854775808.0.
    return Value::of(-static_cast<double>(significand));
  }
  // The whole text is converted at once, rather than scaling the significand by the exponent, so
  // rounding happens in a single step.
  const double f = c_strtod(std::string(bytes_.substr(start, index_ - start)));
  // Catches numbers such as 1e400, whose exponent passed the check above but whose value does not
  // fit a double. A number too small for a double is accepted as strtod returns it.
  if (std::isinf(f)) return std::unexpected(error_here("number out of range"));
  return Value::of(f);
}

// The error for a value of the wrong kind; scalars are read whole first, so the
// error stands after them, while arrays and objects are named at their bracket.
Error Reader::invalid_type_here(std::string_view expected) {
  // Needs an unread byte under the cursor, so it may be called only after begin_value has
  // succeeded. A scalar that is itself malformed yields its own syntax error instead of the type
  // error.
  const char c = bytes_[index_];
  std::string unexpected;
  switch (c) {
    case 'n':
      ++index_;
      if (auto e = parse_ident("ull"); !e) return std::move(e.error());
      unexpected = "null";
      break;
    case 't':
      ++index_;
      if (auto e = parse_ident("rue"); !e) return std::move(e.error());
      unexpected = "boolean `true`";
      break;
    case 'f':
      ++index_;
      if (auto e = parse_ident("alse"); !e) return std::move(e.error());
      unexpected = "boolean `false`";
      break;
    case '-': {
      ++index_;
      auto n = parse_number(false);
      if (!n) return std::move(n.error());
      unexpected = n->unexpected();
      break;
    }
    case '"': {
      ++index_;
      auto s = parse_string_body();
      if (!s) return std::move(s.error());
      unexpected = "string " + debug_quote(*s);
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default:
      if (is_digit(c)) {
        auto n = parse_number(true);
        if (!n) return std::move(n.error());
        unexpected = n->unexpected();
        break;
      }
      return error_at_peek("expected value");
  }
  Error e = invalid_type(unexpected, expected).error();
  // The scalar has been consumed by now, so this position is its end; for an array or object the
  // cursor has not moved from the bracket.
  e.place(position());
  return e;
}

// Returns the number as it was written, without a range check; `expected` serves only the message
// for a value that is not a number.
Expected<Value> Reader::read_number(std::string_view expected) {
  auto c = begin_value();
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c == '-') {
    ++index_;
    return parse_number(false);
  }
  if (is_digit(*c)) return parse_number(true);
  return std::unexpected(invalid_type_here(expected));
}

// ---- reader: typed reads ----

namespace {

// The position is worked out only for a failure: counting lines from the first
// byte after every successful read made large documents quadratic.
template <class T>
Expected<T> placed(Expected<T> result, const Reader& reader) {
  // The cursor has not moved since the value was read, so a range error is placed directly after
  // that value.
  if (!result) result.error().place(reader.position());
  return result;
}

}  // namespace

// The typed number reads share this pattern: errors from read_number are passed on as they are,
// and only the conversion, which has no access to the reader, goes through placed.
Expected<std::uint64_t> Reader::read_u64() {
  auto v = read_number("u64");
  if (!v) return std::unexpected(std::move(v.error()));
  return placed(to_u64(*v), *this);
}

Expected<std::uint32_t> Reader::read_u32() {
  auto v = read_number("u32");
  if (!v) return std::unexpected(std::move(v.error()));
  return placed(to_u32(*v), *this);
}

Expected<std::uint16_t> Reader::read_u16() {
  auto v = read_number("u16");
  if (!v) return std::unexpected(std::move(v.error()));
  return placed(to_u16(*v), *this);
}

Expected<std::uint8_t> Reader::read_u8() {
  auto v = read_number("u8");
  if (!v) return std::unexpected(std::move(v.error()));
  return placed(to_u8(*v), *this);
}

Expected<float> Reader::read_f32() {
  auto v = read_number("f32");
  if (!v) return std::unexpected(std::move(v.error()));
  return placed(to_f32(*v), *this);
}

Expected<double> Reader::read_f64() {
  auto v = read_number("f64");
  if (!v) return std::unexpected(std::move(v.error()));
  // read_number yields just the three numeric kinds, so to_f64 always succeeds here.
  return placed(to_f64(*v), *this);
}

Expected<bool> Reader::read_bool() {
  auto c = begin_value();
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c == 't' || *c == 'f') {
    ++index_;
    if (auto e = parse_ident(*c == 't' ? "rue" : "alse"); !e) return std::unexpected(std::move(e.error()));
    // c is a copy of the first letter, so it still tells true from false after the cursor has
    // moved on.
    return *c == 't';
  }
  return std::unexpected(invalid_type_here("a boolean"));
}

Expected<std::string> Reader::read_string() {
  auto c = begin_value();
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c == '"') {
    ++index_;
    return parse_string_body();
  }
  return std::unexpected(invalid_type_here("a string"));
}

Expected<bool> Reader::read_null() {
  auto c = begin_value();
  if (!c) return std::unexpected(std::move(c.error()));
  // False means that the value is something else and is still unread. A pending colon has been
  // taken, so the caller can go straight on to a typed read of the same value.
  if (*c != 'n') return false;
  ++index_;
  if (auto e = parse_ident("ull"); !e) return std::unexpected(std::move(e.error()));
  return true;
}

Expected<size_t> Reader::read_identifier(std::span<const std::string_view> names) {
  auto c = begin_value();
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != '"') return std::unexpected(invalid_type_here("variant identifier"));
  ++index_;
  auto s = parse_string_body();
  if (!s) return std::unexpected(std::move(s.error()));
  for (size_t i = 0; i < names.size(); ++i) {
    // The result is the index in names, so its meaning depends on the order in which the caller
    // lists them.
    if (names[i] == *s) return i;
  }
  return placed(Expected<size_t>(unknown_variant(*s, names)), *this);
}

Expected<size_t> Reader::read_variant(std::span<const std::string_view> names) {
  auto c = begin_value();
  if (!c) return std::unexpected(std::move(c.error()));
  // The quotation mark is still unread, so read_identifier can begin again at the same byte.
  if (*c == '"') return read_identifier(names);
  if (*c != '{') return std::unexpected(error_at_peek("expected value"));
  // The form {"Name": null}.
  if (--remaining_depth_ == 0) return std::unexpected(error_at_peek("recursion limit exceeded"));
  ++index_;
  auto variant = read_identifier(names);
  if (!variant) return variant;
  // read_identifier stops after the name; setting the flag makes begin_value demand the colon
  // before the null.
  colon_pending_ = true;
  auto unit = begin_value();
  if (!unit) return std::unexpected(std::move(unit.error()));
  if (*unit != 'n') return std::unexpected(invalid_type_here("unit"));
  ++index_;
  if (auto e = parse_ident("ull"); !e) return std::unexpected(std::move(e.error()));
  // Gives back the level taken when the brace was entered, so that a list of such variants does
  // not use up the depth.
  ++remaining_depth_;
  auto end = skip_white_space();
  if (!end) return std::unexpected(error_here("EOF while parsing an object"));
  if (*end != '}') return std::unexpected(error_here("expected value"));
  ++index_;
  return variant;
}

// The tag may stand anywhere in the object, so members are held as plain values in document order
// until the variant is known. For {"a": 1, "type": "x"} with the tag "type", the result has the
// index of "x" and the one member "a".
Expected<Tagged> Reader::read_tagged(std::string_view expecting, std::string_view tag,
                                     std::span<const std::string_view> variants) {
  Tagged out;
  bool have_tag = false;
  auto read = read_object(
      expecting,
      [&](std::string_view key, Reader& r) -> Expected<void> {
        if (key == tag) {
          if (have_tag) return duplicate_field(tag);
          auto v = r.read_identifier(variants);
          if (!v) return std::unexpected(std::move(v.error()));
          out.variant = *v;
          have_tag = true;
          return {};
        }
        // Copied before the value is read, so the stored name does not depend on the view that was
        // passed in.
        std::string k(key);
        auto v = r.read_value();
        if (!v) return std::unexpected(std::move(v.error()));
        out.members.emplace_back(std::move(k), std::move(*v));
        return {};
      },
      [&]() -> Expected<void> {
        // The tag may be the last member, so its absence can be judged only after all of them, not
        // while they are being read.
        if (!have_tag) return missing_field(tag);
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

Expected<Value> Reader::read_value() {
  auto c = begin_value();
  if (!c) return std::unexpected(std::move(c.error()));
  switch (*c) {
    case 'n':
      ++index_;
      if (auto e = parse_ident("ull"); !e) return std::unexpected(std::move(e.error()));
      return Value::null();
    case 't':
    case 'f': {
      // The first letter has not been consumed, so read_bool finds it again and checks the whole
      // word.
      auto b = read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      return Value::of(*b);
    }
    case '-': ++index_; return parse_number(false);
    case '"': {
      ++index_;
      auto s = parse_string_body();
      if (!s) return std::unexpected(std::move(s.error()));
      return Value::of(std::move(*s));
    }
    case '[': {
      Value v;
      v.kind = Value::Kind::Array;
      auto read = read_array("a sequence", [&](Reader& r) -> Expected<void> {
        auto item = r.read_value();
        if (!item) return std::unexpected(std::move(item.error()));
        v.items.push_back(std::move(*item));
        return {};
      });
      if (!read) return std::unexpected(std::move(read.error()));
      return v;
    }
    case '{': {
      Value v;
      v.kind = Value::Kind::Object;
      auto read = read_object("a map", [&](std::string_view key, Reader& r) -> Expected<void> {
        std::string k(key);
        auto item = r.read_value();
        if (!item) return std::unexpected(std::move(item.error()));
        // Members keep their document order, and a repeated key is stored twice rather than
        // replaced.
        v.members.emplace_back(std::move(k), std::move(*item));
        return {};
      });
      if (!read) return std::unexpected(std::move(read.error()));
      return v;
    }
    default:
      if (is_digit(*c)) return parse_number(true);
      return std::unexpected(error_at_peek("expected value"));
  }
}

// ---- reader: skipping ----

Expected<void> Reader::ignore_number() {
  // Follows the same grammar as parse_number, with any minus sign already consumed, but computes
  // no value. A number too large for a double, such as 1e400, is therefore skipped without an
  // error.
  if (index_ >= bytes_.size()) return std::unexpected(error_here("invalid number"));
  const char first = bytes_[index_++];
  if (first == '0') {
    if (index_ < bytes_.size() && is_digit(bytes_[index_])) return std::unexpected(error_at_peek("invalid number"));
  } else if (is_digit(first)) {
    while (index_ < bytes_.size() && is_digit(bytes_[index_])) ++index_;
  } else {
    return std::unexpected(error_here("invalid number"));
  }
  if (index_ < bytes_.size() && bytes_[index_] == '.') {
    ++index_;
    bool any = false;
    while (index_ < bytes_.size() && is_digit(bytes_[index_])) {
      ++index_;
      any = true;
    }
    if (!any) return std::unexpected(error_at_peek("invalid number"));
  }
  if (index_ < bytes_.size() && (bytes_[index_] == 'e' || bytes_[index_] == 'E')) {
    ++index_;
    if (index_ < bytes_.size() && (bytes_[index_] == '+' || bytes_[index_] == '-')) ++index_;
    if (index_ >= bytes_.size() || !is_digit(bytes_[index_])) {
      // Steps over the offending byte so that the error stands after it, as in parse_number.
      if (index_ < bytes_.size()) ++index_;
      return std::unexpected(error_here("invalid number"));
    }
    while (index_ < bytes_.size() && is_digit(bytes_[index_])) ++index_;
  }
  return {};
}

// A skipped string is checked for its syntax only, as the value is never used.
Expected<void> Reader::ignore_string() {
  for (;;) {
    while (index_ < bytes_.size()) {
      const auto c = static_cast<unsigned char>(bytes_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char c = bytes_[index_++];
    if (c == '"') return {};
    if (c != '\\') return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    switch (bytes_[index_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u':
        if (auto h = hex_escape(); !h) return std::unexpected(std::move(h.error()));
        break;
      default: return std::unexpected(error_here("invalid escape"));
    }
  }
}

// Iterative, with its own stack of open brackets, so that no nesting of a
// skipped value can exhaust the call stack.
Expected<void> Reader::skip() {
  // After a key the colon is still unread; begin_value takes it and leaves the first byte of the
  // value for the loop.
  if (colon_pending_) {
    auto c = begin_value();
    if (!c) return std::unexpected(std::move(c.error()));
  }
  // Holds one opening bracket per container that is still open, innermost last. For [1,{}] it
  // grows to [ and then [ {, shrinks by one at each closing bracket, and the skip ends when it is
  // empty.
  std::vector<char> frames;
  for (;;) {
    auto c = skip_white_space();
    if (!c) return std::unexpected(error_at_peek("EOF while parsing a value"));
    bool opened = false;
    switch (*c) {
      case 'n': ++index_; if (auto e = parse_ident("ull"); !e) return e; break;
      case 't': ++index_; if (auto e = parse_ident("rue"); !e) return e; break;
      case 'f': ++index_; if (auto e = parse_ident("alse"); !e) return e; break;
      case '-': ++index_; if (auto e = ignore_number(); !e) return e; break;
      case '"': ++index_; if (auto e = ignore_string(); !e) return e; break;
      case '[':
      case '{':
        frames.push_back(*c);
        ++index_;
        opened = true;
        break;
      default:
        if (is_digit(*c)) {
          if (auto e = ignore_number(); !e) return e;
          break;
        }
        return std::unexpected(error_at_peek("expected value"));
    }
    // A scalar outside any container is the whole value, so nothing after it is examined.
    if (frames.empty()) return {};
    // After a value (or an opening bracket), close what ends here, then expect
    // the next element or member.
    bool accept_comma = !opened;
    // Repeats because one value may end several containers in a row, as in [[1]].
    for (;;) {
      auto n = skip_white_space();
      const char frame = frames.back();
      if (!n) {
        return std::unexpected(error_at_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (*n == ',' && accept_comma) {
        ++index_;
        break;
      }
      if ((*n == ']' && frame == '[') || (*n == '}' && frame == '{')) {
        ++index_;
        frames.pop_back();
        if (frames.empty()) return {};
        // The container just closed is itself an element of the one around it, so a comma may now
        // follow.
        accept_comma = true;
        continue;
      }
      if (accept_comma) return std::unexpected(error_at_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      // Reached only right after an opening bracket, with the first element or key next. A comma
      // in this place, as in [,1], is left unread and refused by the step that follows.
      break;
    }
    // In an object the key and its colon are consumed here, so the top of the loop handles values
    // alone.
    if (frames.back() == '{') {
      auto k = skip_white_space();
      if (!k) return std::unexpected(error_at_peek("EOF while parsing an object"));
      if (*k != '"') return std::unexpected(error_at_peek("key must be a string"));
      ++index_;
      if (auto e = ignore_string(); !e) return e;
      auto colon = skip_white_space();
      if (!colon) return std::unexpected(error_at_peek("EOF while parsing an object"));
      if (*colon != ':') return std::unexpected(error_at_peek("expected `:`"));
      ++index_;
    }
  }
}

// ---- reader: containers ----

Expected<bool> Reader::open(char bracket, std::string_view expecting) {
  auto c = begin_value();
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != bracket) return std::unexpected(invalid_type_here(expecting));
  // The count reaches zero at the first level that is not allowed: a remaining depth of 3 admits
  // two nested containers and refuses the third. The check comes before the bracket is consumed,
  // so the error names its column. A container that was entered gives its level back in close or
  // fail_inside.
  if (--remaining_depth_ == 0) return std::unexpected(error_at_peek("recursion limit exceeded"));
  ++index_;
  return true;
}

// True leaves the cursor at the first byte of an element; false leaves the closing bracket unread
// for end_container. The caller passes first as true once, before the first element, where no
// comma is expected.
Expected<bool> Reader::next_element(bool first) {
  auto c = skip_white_space();
  if (!c) return std::unexpected(error_at_peek("EOF while parsing a list"));
  if (*c == ']') return false;
  if (first) return true;
  if (*c != ',') return std::unexpected(error_at_peek("expected `,` or `]`"));
  ++index_;
  auto n = skip_white_space();
  if (!n) return std::unexpected(error_at_peek("EOF while parsing a value"));
  // Checked only after a comma, so [] is accepted and [1,] is refused.
  if (*n == ']') return std::unexpected(error_at_peek("trailing comma"));
  return true;
}

// An empty optional means the end of the object, with its closing brace still unread. The colon
// after a returned key is not consumed here; begin_value does that when colon_pending_ is set.
Expected<std::optional<std::string>> Reader::next_key(bool first) {
  auto c = skip_white_space();
  if (!c) return std::unexpected(error_at_peek("EOF while parsing an object"));
  if (*c == '}') return std::optional<std::string>();
  if (!first) {
    if (*c != ',') return std::unexpected(error_at_peek("expected `,` or `}`"));
    ++index_;
    c = skip_white_space();
    if (!c) return std::unexpected(error_at_peek("EOF while parsing a value"));
  }
  if (*c == '}') return std::unexpected(error_at_peek("trailing comma"));
  if (*c != '"') return std::unexpected(error_at_peek("key must be a string"));
  ++index_;
  auto key = parse_string_body();
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string>(std::move(*key));
}

// Consumes the closing bracket. Anything else here is an error, which also covers a caller that
// stopped before the last element.
Expected<void> Reader::end_container(char bracket) {
  auto c = skip_white_space();
  if (bracket == '}') {
    if (!c) return std::unexpected(error_at_peek("EOF while parsing an object"));
    if (*c == '}') {
      ++index_;
      return {};
    }
    if (*c == ',') return std::unexpected(error_at_peek("trailing comma"));
    return std::unexpected(error_at_peek("trailing characters"));
  }
  if (!c) return std::unexpected(error_at_peek("EOF while parsing a list"));
  if (*c == ']') {
    ++index_;
    return {};
  }
  if (*c == ',') {
    // Looks past the comma to tell the two errors apart: [1,] has a trailing comma, while in [1,2]
    // with only the first element read the rest is trailing characters.
    ++index_;
    auto n = skip_white_space();
    if (n && *n == ']') return std::unexpected(error_at_peek("trailing comma"));
  }
  return std::unexpected(error_at_peek("trailing characters"));
}

std::unexpected<Error> Reader::fail_inside(char, Error e) {
  // Restores the shared state when reading stopped inside a container. Unlike close, it does not
  // look for the bracket and passes the error on unchanged.
  ++remaining_depth_;
  colon_pending_ = false;
  return std::unexpected(std::move(e));
}

// An error that arose without a place (a missing or repeated field, a field of
// a held value) is placed where the container's reading stopped: past the
// white space that follows, and past the closing bracket when it was reached.
Expected<void> Reader::close(char bracket, Expected<void> result) {
  ++remaining_depth_;
  // A member whose value was never read would leave the flag set, and the next value outside this
  // container would then wrongly ask for a colon.
  colon_pending_ = false;
  // Runs even when result holds an error, because that error is placed where this call leaves the
  // cursor. If both failed, the earlier error in result is the one returned.
  auto end = end_container(bracket);
  if (!result) {
    result.error().place(position());
    return result;
  }
  return end;
}

// To be called after the outermost value, as the typed reads stop at the end of their value and
// ignore what follows.
Expected<void> Reader::end() {
  if (skip_white_space()) return std::unexpected(error_at_peek("trailing characters"));
  return {};
}

// ---- writer ----

namespace {

// Appends `s` as a JSON string literal: runs of bytes that need no escape go
// in one piece, since a document is mostly such runs.
void append_quoted(std::string& out, std::string_view raw) {
  // A document with invalid UTF-8 could never be read back, and with it every
  // decision it holds; such bytes are written as U+FFFD instead.
  std::string repaired;
  // The view may point into repaired, which is why that string is declared outside the condition
  // and lives to the end of the function.
  std::string_view s = raw;
  if (!runtime::text::is_valid_utf8(raw)) {
    repaired = runtime::text::lossy_utf8(raw);
    s = repaired;
  }
  out.push_back('"');
  // Start of the bytes not yet copied. For a"b the quotation mark at index 1 copies the a, sets
  // run to 2 and adds the escape; the append after the loop then copies the b.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes of 0x80 and above count as ordinary text and not as control
    // characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <class Integer>
void append_integer(std::string& out, Integer n) {
  // The longest 64-bit integers, 18446744073709551615 and -9223372036854775808, take 20
  // characters, so the conversion always fits and ec needs no test.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(end - buf));
}

}  // namespace

std::string quote(std::string_view raw) {
  std::string out;
  // The two extra bytes are for the quotation marks; escapes may still make the string grow.
  out.reserve(raw.size() + 2);
  append_quoted(out, raw);
  return out;
}

void Writer::newline_indent() {
  // One append for the line break and the indent of all but the deepest levels.
  static constexpr std::string_view kIndent =
      "\n                                                                "
      "                                                                ";
  size_t spaces = 2 * has_elements_.size();
  // kIndent holds the line break and then spaces, hence the one taken off here and added again
  // below. At depth 3 the first append writes the break and 6 spaces, and the second adds nothing.
  const size_t first = std::min(spaces, kIndent.size() - 1);
  out_.append(kIndent.data(), first + 1);
  out_.append(spaces - first, ' ');
}

void Writer::before_value() {
  // key has already written the comma, line break and indent for this member, so its value goes on
  // the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value outside any container gets neither comma nor line break.
  if (has_elements_.empty()) return;
  if (has_elements_.back()) out_.push_back(',');
  // Set before the value itself is written, so the next element puts a comma first and close knows
  // that the container is not empty.
  has_elements_.back() = true;
  newline_indent();
}

void Writer::key(std::string_view key) {
  if (!has_elements_.empty()) {
    if (has_elements_.back()) out_.push_back(',');
    has_elements_.back() = true;
  }
  newline_indent();
  append_quoted(out_, key);
  out_ += ": ";
  // Tells before_value that the next value belongs to this key, so each key has to be followed by
  // exactly one value before the next key or the end of the object.
  after_key_ = true;
}

void Writer::open(char bracket) {
  // Has to run before the push below: the bracket is an element of the outer container, and its
  // comma and indent depend on that container's flag.
  before_value();
  out_.push_back(bracket);
  has_elements_.push_back(false);
}

void Writer::close(char bracket) {
  // Needs an open container. The flag is read and removed before the line break is written, so the
  // closing bracket lines up with the outer level. An empty container stays on one line as {} or
  // [].
  const bool any = has_elements_.back();
  has_elements_.pop_back();
  if (any) newline_indent();
  out_.push_back(bracket);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::u64(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
}

void Writer::i64(std::int64_t n) {
  before_value();
  append_integer(out_, n);
}

void Writer::f32(float f) {
  before_value();
  out_ += runtime::json_float(f);
}

void Writer::f64(double f) {
  before_value();
  out_ += runtime::json_float(f);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

// Writes a held value through the same calls a user of the writer makes, so commas and indents
// come out alike. It calls itself once per level of nesting, and members are written in their
// stored order, repeated keys included.
void Writer::value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: null(); break;
    case Value::Kind::Bool: boolean(v.boolean); break;
    case Value::Kind::Unsigned: u64(v.unsigned_number); break;
    case Value::Kind::Signed: i64(v.signed_number); break;
    case Value::Kind::Float: f64(v.float_number); break;
    case Value::Kind::String: string(v.string); break;
    case Value::Kind::Array:
      begin_array();
      for (const auto& item : v.items) value(item);
      end_array();
      break;
    case Value::Kind::Object:
      begin_object();
      for (const auto& [k, item] : v.members) {
        key(k);
        value(item);
      }
      end_object();
      break;
  }
}

}  // namespace runtime::json
