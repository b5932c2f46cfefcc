/*
 * Builds the patch as text in one growing string. Each operation opens its own array through
 * `begin`, appends its members with their leading commas and closes its bracket itself. The outer
 * array stays open until `take` closes it, so the string is no valid JSON before then.
 */
#include "webui/patch.hpp"

#include <charconv>

#include "runtime/json.hpp"

namespace webui::patch {

void Writer::begin(char op, std::uint32_t id) {
  // The first operation opens the outer array as well: `placeholder(7)` and then `remove(3)` leave
  // `[["m",7],["d",3]` in the string.
  out_ += count_++ == 0 ? "[[\"" : ",[\"";
  out_ += op;
  out_ += "\",";
  number(id);
}

void Writer::string(std::string_view s) {
  out_ += ',';
  out_ += runtime::json::quote(s);
}

void Writer::number(std::uint32_t n) {
  // A 32-bit number has at most ten digits, so the conversion can't run out of room and its error
  // code needs no check.
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out_.append(buf, end);
}

void Writer::create(std::uint32_t id, std::string_view tag, bool svg) {
  begin('c', id);
  string(tag);
  out_ += svg ? ",1]" : ",0]";
}

void Writer::text(std::uint32_t id, std::string_view text) {
  begin('t', id);
  string(text);
  out_ += ']';
}

void Writer::placeholder(std::uint32_t id) {
  begin('m', id);
  out_ += ']';
}

void Writer::insert(std::uint32_t parent, std::uint32_t id, std::uint32_t before) {
  begin('i', parent);
  out_ += ',';
  number(id);
  out_ += ',';
  number(before);
  out_ += ']';
}

void Writer::remove(std::uint32_t id) {
  begin('d', id);
  out_ += ']';
}

void Writer::set_text(std::uint32_t id, std::string_view text) {
  begin('s', id);
  string(text);
  out_ += ']';
}

void Writer::set_attribute(std::uint32_t id, std::string_view name, std::string_view value) {
  begin('a', id);
  string(name);
  string(value);
  out_ += ']';
}

void Writer::remove_attribute(std::uint32_t id, std::string_view name) {
  begin('r', id);
  string(name);
  out_ += ']';
}

void Writer::set_property(std::uint32_t id, std::string_view name, const nlohmann::json& value) {
  begin('p', id);
  string(name);
  out_ += ',';
  // Strings go through the one escaping rule; other values are numbers and
  // flags, which nlohmann writes exactly.
  out_ += value.is_string() ? runtime::json::quote(value.get_ref<const std::string&>())
                            : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out_ += ']';
}

void Writer::reset_property(std::uint32_t id, std::string_view name) {
  begin('q', id);
  string(name);
  out_ += ']';
}

void Writer::listen(std::uint32_t id, std::string_view kind, bool prevent) {
  begin('l', id);
  string(kind);
  out_ += prevent ? ",1]" : ",0]";
}

void Writer::unlisten(std::uint32_t id, std::string_view kind) {
  begin('u', id);
  string(kind);
  out_ += ']';
}

std::string Writer::take() {
  // With no operation the outer bracket was never opened, so there is nothing to close.
  if (count_ == 0) return "[]";
  out_ += ']';
  // The next operation opens a fresh outer array only because the count is zero again, so it must
  // be reset together with the string.
  count_ = 0;
  return std::exchange(out_, {});
}

}  // namespace webui::patch
