// The strict JSON reader and the declared-order writer behind every document
// this system keeps (cutlists, library items, update manifests).
//
// The reader is a pull reader: typed reads drive the parse from the first byte
// to the last, so the first problem in document order is the one reported, with
// the texts and positions users and sister programs already know
// ("missing field `at` at line 4 column 7"). A position is the line and the
// number of bytes of that line consumed when the reader stopped; errors that
// arise after a value was read whole (a missing or repeated field, a field of a
// buffered value) take the place where the enclosing object stopped.
// The writer lays out pretty JSON, two spaces per level, members in call order.
// Neither holds global state; one reader or writer belongs to one thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/error.hpp"

namespace runtime::json {

struct Position {
  size_t line = 0;
  size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A reading error: the message, and where the reader stopped once that is known.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Position at) : message_(std::move(message)), at_(at) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& at() const { return at_; }
  // Gives the error a position unless it already has one.
  Error& place(Position at) {
    if (!at_) at_ = at;
    return *this;
  }
  // "{message} at line {line} column {column}", or the message alone.
  std::string text() const;
  runtime::Error to_error() const { return runtime::Error(text()); }

 private:
  std::string message_;
  std::optional<Position> at_;
};

template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> error(std::string message) { return std::unexpected(Error(std::move(message))); }

// Stores a successful reading in `target` and passes a failure on (the
// standard library of g++ 12 has no monadic operations on std::expected).
template <class T, class U>
Expected<void> assign(U& target, Expected<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  target = std::move(*result);
  return {};
}

// The texts of a typed reading failure.
std::unexpected<Error> invalid_type(std::string_view unexpected, std::string_view expected);
std::unexpected<Error> invalid_value(std::string_view unexpected, std::string_view expected);
std::unexpected<Error> missing_field(std::string_view key);
std::unexpected<Error> duplicate_field(std::string_view key);
std::unexpected<Error> unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "expected `A`", "expected `A` or `B`", "expected one of `A`, `B`, `C`".
std::string one_of(std::span<const std::string_view> names);

// A JSON value held whole: numbers keep their kind (an unsigned integer, a
// negative integer, or a float), objects their members in document order, a key
// given twice included.
struct Value {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;
  std::int64_t signed_number = 0;
  double float_number = 0.0;
  std::string string;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  static Value null() { return {}; }
  static Value of(bool b);
  static Value of(std::uint64_t n);
  static Value of(std::int64_t n);
  static Value of(double f);
  static Value of(std::string s);

  // How a typed reading names this value when it is of the wrong kind:
  // "null", "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"a\"", "sequence", "map".
  std::string unexpected() const;

  friend bool operator==(const Value&, const Value&) = default;
};

// Typed readings of a held value; their errors carry no position yet.
Expected<std::uint64_t> to_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
Expected<std::uint64_t> to_u64(const Value& v);
Expected<std::uint32_t> to_u32(const Value& v);
Expected<std::uint16_t> to_u16(const Value& v);
Expected<std::uint8_t> to_u8(const Value& v);
// Any number; one that is not finite as a 32-bit float is "invalid value".
Expected<float> to_f32(const Value& v);
Expected<double> to_f64(const Value& v);
Expected<bool> to_bool(const Value& v);
Expected<std::string> to_string(const Value& v);

// The declared keys of one record in their table order, and which of them a
// reading has seen.
class Fields {
 public:
  Fields(std::initializer_list<std::string_view> keys);
  explicit Fields(std::span<const std::string_view> keys);
  static constexpr size_t undeclared = static_cast<size_t>(-1);

  // The index of a declared key (`undeclared` for any other key); a declared key
  // seen for the second time is "duplicate field".
  Expected<size_t> take(std::string_view key);
  bool seen(size_t index) const { return seen_[index]; }
  // "missing field" naming the first of `required` not seen, in table order.
  Expected<void> require(std::initializer_list<std::string_view> required) const {
    return require(std::span<const std::string_view>(required.begin(), required.size()));
  }
  Expected<void> require(std::span<const std::string_view> required) const;

 private:
  std::vector<std::string_view> keys_;
  std::vector<bool> seen_;
};

// An internally tagged object: the variant its tag names, and every other
// member kept in document order for the variant to read.
struct Tagged {
  size_t variant = 0;
  std::vector<std::pair<std::string, Value>> members;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Nesting deeper than this is refused ("recursion limit exceeded"), so hostile
  // input cannot exhaust the stack.
  static constexpr int max_depth = 128;

  // Each typed read takes the next value. A value of the wrong kind fails with
  // "invalid type: {}, expected {}", an integer out of range with
  // "invalid value: {}, expected {}".
  Expected<std::uint64_t> read_u64();
  Expected<std::uint32_t> read_u32();
  Expected<std::uint16_t> read_u16();
  Expected<std::uint8_t> read_u8();
  // Any JSON number; one that would not be finite as a 32-bit float is refused
  // as "invalid value", since it could not be written back.
  Expected<float> read_f32();
  Expected<double> read_f64();
  Expected<bool> read_bool();
  Expected<std::string> read_string();
  // True (and the null consumed) when the next value is null.
  Expected<bool> read_null();
  // A string naming one of `names` exactly; also the form {"Name": null}.
  Expected<size_t> read_variant(std::span<const std::string_view> names);
  Expected<size_t> read_variant(std::initializer_list<std::string_view> names) {
    return read_variant(std::span<const std::string_view>(names.begin(), names.size()));
  }
  // An object whose `tag` member names one of `variants`; `expecting` is the
  // text for a value that is no object ("internally tagged enum Profile").
  Expected<Tagged> read_tagged(std::string_view expecting, std::string_view tag,
                               std::span<const std::string_view> variants);
  // Any value, held whole.
  Expected<Value> read_value();
  // Checks the next value's syntax and drops it.
  Expected<void> skip();

  // Reads an array: `element(reader)` reads each element (an element it leaves
  // unread is skipped). `expecting` names the array for a value of another kind.
  template <class Element>
  Expected<void> read_array(std::string_view expecting, Element&& element) {
    auto opened = open('[', expecting);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Expected<void> result;
    for (bool first = true;; first = false) {
      auto more = next_element(first);
      if (!more) return fail_inside(']', std::move(more.error()));
      if (!*more) break;
      const size_t before = index_;
      result = element(*this);
      if (!result) break;
      if (index_ == before) {
        result = skip();
        if (!result) break;
      }
    }
    return close(']', std::move(result));
  }

  // Reads an object: `member(key, reader)` gets every key in document order and
  // reads its value (a value it leaves unread is skipped); `finish()` runs after
  // the last member (for the missing-field check). `expecting` names the object
  // for a value of another kind ("struct Split", "a map").
  template <class Member, class Finish>
  Expected<void> read_object(std::string_view expecting, Member&& member, Finish&& finish) {
    auto opened = open('{', expecting);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Expected<void> result;
    for (bool first = true;; first = false) {
      auto key = next_key(first);
      if (!key) return fail_inside('}', std::move(key.error()));
      if (!*key) break;
      colon_pending_ = true;
      result = member(std::string_view(**key), *this);
      if (!result) break;
      if (colon_pending_) {
        result = skip();
        if (!result) break;
      }
    }
    colon_pending_ = false;
    if (result) result = finish();
    return close('}', std::move(result));
  }
  template <class Member>
  Expected<void> read_object(std::string_view expecting, Member&& member) {
    return read_object(expecting, std::forward<Member>(member), [] { return Expected<void>{}; });
  }

  // After the document's value: only white space may follow ("trailing characters").
  Expected<void> end();

  // Where the reader stands now.
  Position position() const { return position_of(index_); }

 private:
  // Low-level steps.
  std::optional<char> skip_white_space();
  Position position_of(size_t index) const;
  Error error_here(std::string message) const { return Error(std::move(message), position_of(index_)); }
  Error error_at_peek(std::string message) const;
  Expected<char> begin_value();
  Expected<void> parse_ident(std::string_view rest);
  Expected<std::string> parse_string_body();
  Expected<void> parse_escape(std::string& out);
  Expected<std::uint16_t> hex_escape();
  Expected<Value> parse_number(bool positive);
  Error invalid_type_here(std::string_view expected);
  Expected<Value> read_number(std::string_view expected);
  Expected<size_t> read_identifier(std::span<const std::string_view> names);
  Expected<void> ignore_number();
  Expected<void> ignore_string();
  Expected<bool> open(char bracket, std::string_view expecting);
  Expected<bool> next_element(bool first);
  Expected<std::optional<std::string>> next_key(bool first);
  Expected<void> end_container(char bracket);
  std::unexpected<Error> fail_inside(char bracket, Error e);
  Expected<void> close(char bracket, Expected<void> result);

  std::string_view bytes_;
  size_t index_ = 0;
  int remaining_depth_ = max_depth;
  bool colon_pending_ = false;
};

// Reads one whole document: `read(reader)` reads its value, then only white
// space may follow. Errors come back as "{} at line {} column {}".
template <class T, class Read>
runtime::Result<T> read_document(std::string_view bytes, Read&& read) {
  Reader reader(bytes);
  Expected<T> value = read(reader);
  if (!value) return std::unexpected(value.error().to_error());
  if (auto end = reader.end(); !end) return std::unexpected(end.error().to_error());
  return std::move(*value);
}

// An optional value: null reads as none, anything else through `read`.
template <class T, class Read>
Expected<void> read_optional(Reader& r, std::optional<T>& target, Read read) {
  auto null = r.read_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    target.reset();
    return {};
  }
  return assign(target, read(r));
}

// An array, each element through `read`, in place of what `into` held.
template <class T, class Read>
Expected<void> read_list(Reader& r, std::vector<T>& into, Read read) {
  into.clear();
  return r.read_array("a sequence", [&](Reader& in) -> Expected<void> {
    auto value = read(in);
    if (!value) return std::unexpected(std::move(value.error()));
    into.push_back(std::move(*value));
    return {};
  });
}

// Pretty JSON in call order: two spaces per level, "key": value, "[]" and "{}"
// when empty, no line break after the last bracket. Only the quotation mark,
// the backslash and control characters are escaped; invalid UTF-8 in a string
// is written as U+FFFD, so that every written document can be read again
// (callers that must refuse such text check it before writing).
class Writer {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; the next call writes its value.
  void key(std::string_view key);

  void string(std::string_view s);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void f32(float f);
  void f64(double f);
  void boolean(bool b);
  void null();
  void value(const Value& v);

  // Room for a document of about `bytes`: a large document then grows
  // without being copied over and over.
  void reserve(size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  // An object and an array open and close alike, by their brackets.
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  // Per open container: whether it has an element yet.
  std::vector<bool> has_elements_;
  bool after_key_ = false;
};

// A JSON string literal with the writer's escaping and UTF-8 repair.
std::string quote(std::string_view s);

// ---- records described once ----
//
// A record's fields are listed once, in their declared order; that list drives
// both its reading (any key order, each declared key at most once, the
// required ones present, other keys skipped) and its writing (declared order).
// Each field reads and writes its member through a codec: a type with
// `Expected<T> read(Reader&) const` and `void write(Writer&, const T&) const`
// (a codec that only reads serves a record that is only read).

// The codec a member type has unless a field names another.
template <class T>
struct Codec;

template <>
struct Codec<std::uint64_t> {
  Expected<std::uint64_t> read(Reader& r) const { return r.read_u64(); }
  void write(Writer& w, std::uint64_t v) const { w.u64(v); }
};
template <>
struct Codec<std::uint32_t> {
  Expected<std::uint32_t> read(Reader& r) const { return r.read_u32(); }
  void write(Writer& w, std::uint32_t v) const { w.u64(v); }
};
template <>
struct Codec<std::uint16_t> {
  Expected<std::uint16_t> read(Reader& r) const { return r.read_u16(); }
  void write(Writer& w, std::uint16_t v) const { w.u64(v); }
};
template <>
struct Codec<std::uint8_t> {
  Expected<std::uint8_t> read(Reader& r) const { return r.read_u8(); }
  void write(Writer& w, std::uint8_t v) const { w.u64(v); }
};
template <>
struct Codec<float> {
  Expected<float> read(Reader& r) const { return r.read_f32(); }
  void write(Writer& w, float v) const { w.f32(v); }
};
template <>
struct Codec<double> {
  Expected<double> read(Reader& r) const { return r.read_f64(); }
  void write(Writer& w, double v) const { w.f64(v); }
};
template <>
struct Codec<bool> {
  Expected<bool> read(Reader& r) const { return r.read_bool(); }
  void write(Writer& w, bool v) const { w.boolean(v); }
};
template <>
struct Codec<std::string> {
  Expected<std::string> read(Reader& r) const { return r.read_string(); }
  void write(Writer& w, const std::string& v) const { w.string(v); }
};

// None as null, a value through `inner`.
template <class Inner>
struct OptionalOf {
  Inner inner;
  template <class T = std::remove_cvref_t<decltype(*std::declval<Inner>().read(std::declval<Reader&>()))>>
  Expected<std::optional<T>> read(Reader& r) const {
    std::optional<T> value;
    auto read = read_optional(r, value, [&](Reader& in) { return inner.read(in); });
    if (!read) return std::unexpected(std::move(read.error()));
    return value;
  }
  template <class T>
  void write(Writer& w, const std::optional<T>& v) const {
    if (v) {
      inner.write(w, *v);
    } else {
      w.null();
    }
  }
};
template <class Inner>
OptionalOf<Inner> optional_of(Inner inner) {
  return {std::move(inner)};
}
template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};

// An array, each element through `inner`.
template <class Inner>
struct ListOf {
  Inner inner;
  template <class T = std::remove_cvref_t<decltype(*std::declval<Inner>().read(std::declval<Reader&>()))>>
  Expected<std::vector<T>> read(Reader& r) const {
    std::vector<T> list;
    auto read = read_list(r, list, [&](Reader& in) { return inner.read(in); });
    if (!read) return std::unexpected(std::move(read.error()));
    return list;
  }
  template <class T>
  void write(Writer& w, const std::vector<T>& v) const {
    w.begin_array();
    for (const T& item : v) inner.write(w, item);
    w.end_array();
  }
};
template <class Inner>
ListOf<Inner> list_of(Inner inner) {
  return {std::move(inner)};
}
template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>> {};

// The function that names each value of an enumeration whose values run
// from 0 without a gap: a `switch` naming every value, without a `default`,
// so that under -Werror=switch a value without its name does not build, and
// an empty name after it, which the values past the last one reach.
template <class Enum>
using NameOf = std::string_view (*)(Enum);

// The names of the values of `Enum` from 0 up, in order.
template <class Enum>
std::vector<std::string_view> all_names(NameOf<Enum> name) {
  std::vector<std::string_view> out;
  using Underlying = std::underlying_type_t<Enum>;
  for (Underlying i = 0;; ++i) {
    const std::string_view n = name(static_cast<Enum>(i));
    if (n.empty()) break;
    out.push_back(n);
  }
  return out;
}

// An enumeration stored as the name its `NameOf` function gives each value.
template <class Enum>
struct Names {
  NameOf<Enum> name;
  std::vector<std::string_view> names;  // of the values in their order
  Expected<Enum> read(Reader& r) const {
    auto index = r.read_variant(names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<Enum>(*index);
  }
  void write(Writer& w, Enum e) const { w.string(name(e)); }
};
template <class Enum>
Names<Enum> names(NameOf<Enum> name) {
  return {name, all_names(name)};
}

// One field of a record `R`: its key, how it is read into and written from the
// record, whether a document must hold it, and when writing leaves it out.
template <class R>
struct Field {
  std::string_view key;
  std::function<Expected<void>(Reader&, R&)> read;
  std::function<void(Writer&, const R&)> write;
  std::function<bool(const R&)> holds_default;
  std::function<bool(const R&)> left_out;
  bool is_required = false;

  // A document without this field is "missing field".
  Field required() && {
    is_required = true;
    return std::move(*this);
  }
  // Not written while the member holds its type's default value.
  Field omit_default() && {
    left_out = holds_default;
    return std::move(*this);
  }
  // Not written while `when(record)` holds.
  Field omit_when(std::function<bool(const R&)> when) && {
    left_out = std::move(when);
    return std::move(*this);
  }
};

template <class R, class T, class C = Codec<T>>
Field<R> field(std::string_view key, T R::*member, C codec = {}) {
  Field<R> f;
  f.key = key;
  f.read = [member, codec](Reader& r, R& into) { return assign(into.*member, codec.read(r)); };
  if constexpr (requires(Writer& w, const T& v) { codec.write(w, v); }) {
    f.write = [member, codec](Writer& w, const R& from) { codec.write(w, from.*member); };
  }
  if constexpr (std::equality_comparable<T> && std::default_initializable<T>) {
    // One default made once: g++ 12 at -O1 takes a temporary empty optional's
    // destructor here for a read of its unset value and warns.
    f.holds_default = [member](const R& from) {
      static const T kDefault{};
      return from.*member == kDefault;
    };
  }
  return f;
}

// The fields of one record in declared order; itself the codec of the record.
template <class R>
class Record {
 public:
  // `expecting` names the record for a value that is no object ("struct Split").
  Record(std::string_view expecting, std::initializer_list<Field<R>> fields) : expecting_(expecting), fields_(fields) {
    for (const Field<R>& f : fields_) {
      keys_.push_back(f.key);
      if (f.is_required) required_.push_back(f.key);
    }
  }

  Expected<R> read(Reader& r) const {
    R value;
    auto read = read_into(r, value);
    if (!read) return std::unexpected(std::move(read.error()));
    return value;
  }

  // Reads the members a document holds over what `into` holds.
  Expected<void> read_into(Reader& r, R& into) const {
    Fields seen(keys_);
    return r.read_object(
        expecting_,
        [&](std::string_view key, Reader& in) -> Expected<void> {
          auto index = seen.take(key);
          if (!index) return std::unexpected(std::move(index.error()));
          // A key of another writer is skipped.
          if (*index == Fields::undeclared) return {};
          return fields_[*index].read(in, into);
        },
        [&] { return seen.require(required_); });
  }

  void write(Writer& w, const R& value) const {
    w.begin_object();
    for (const Field<R>& f : fields_) {
      if (f.left_out && f.left_out(value)) continue;
      w.key(f.key);
      f.write(w, value);
    }
    w.end_object();
  }

 private:
  std::string_view expecting_;
  std::vector<Field<R>> fields_;
  std::vector<std::string_view> keys_;
  std::vector<std::string_view> required_;
};

// A record table kept for the whole process, never destroyed: a worker thread
// may still read or write a document while the program exits, after the
// static objects' destructors have run.
template <class R>
const Record<R>& lasting(Record<R>&& record) {
  return *new Record<R>(std::move(record));
}

}  // namespace runtime::json
