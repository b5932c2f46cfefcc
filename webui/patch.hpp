// The patch the host sends the page: a JSON array of operations, each an
// array whose first member names it. Nodes are numbered by the host; node 0 is
// the page's root container. The page script and the headless document apply
// the same operations:
//
//   ["c", id, tag, svg]         create an element (svg 1: in the SVG namespace)
//   ["t", id, text]             create a text node
//   ["m", id]                   create an empty placeholder
//   ["i", parent, id, before]   insert (or move) node id before node `before`
//                               in parent; before 0 appends
//   ["d", id]                   remove a node with everything under it
//   ["s", id, text]             set a text node's text
//   ["a", id, name, value]      set an attribute; ["r", id, name] removes it
//   ["p", id, name, value]      write a property; ["q", id, name] resets it
//   ["l", id, kind, prevent]    report events of kind (prevent 1: prevent the
//                               default action); ["u", id, kind] stops
//
// Texts travel only as JSON strings, so the page writes them with
// textContent, setAttribute or a property write and never parses them as
// markup or script. UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace webui::patch {

class Writer {
 public:
  void create(std::uint32_t id, std::string_view tag, bool svg);
  void text(std::uint32_t id, std::string_view text);
  void placeholder(std::uint32_t id);
  void insert(std::uint32_t parent, std::uint32_t id, std::uint32_t before);
  void remove(std::uint32_t id);
  void set_text(std::uint32_t id, std::string_view text);
  void set_attribute(std::uint32_t id, std::string_view name, std::string_view value);
  void remove_attribute(std::uint32_t id, std::string_view name);
  void set_property(std::uint32_t id, std::string_view name, const nlohmann::json& value);
  void reset_property(std::uint32_t id, std::string_view name);
  void listen(std::uint32_t id, std::string_view kind, bool prevent);
  void unlisten(std::uint32_t id, std::string_view kind);

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // The patch so far as one JSON array; the writer starts afresh.
  std::string take();

 private:
  void begin(char op, std::uint32_t id);
  void string(std::string_view s);
  void number(std::uint32_t n);

  std::string out_;
  std::size_t count_ = 0;
};

}  // namespace webui::patch
