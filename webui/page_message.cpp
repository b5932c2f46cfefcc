/*
 * Turns one JSON text into a typed message by testing for marker fields in a fixed order: ready,
 * eval, chooser, focus and at last node. The first marker present decides the outcome, so a bad
 * eval id rejects the message even if a valid node is there too. Ids pass through one range check
 * before they are cast.
 */
#include "webui/page_message.hpp"

#include <limits>
#include <optional>

namespace webui::page_message {

namespace {

// A whole number of at most `max`, as the page's script writes ids.
std::optional<std::uint64_t> whole(const nlohmann::json& value, std::uint64_t max) {
  // The parser stores -1 as signed and 1.0 as a floating-point number, so both are refused here,
  // as is the string "1".
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto n = value.get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

Message parse(std::string_view text) {
  // With exceptions turned off, broken text gives a discarded value, which is no object and so
  // ends at the next check.
  const auto m = nlohmann::json::parse(text, nullptr, false);
  if (!m.is_object()) return std::monostate{};
  if (m.contains("ready")) return Ready{};
  if (auto it = m.find("eval"); it != m.end()) {
    const auto id = whole(*it, std::numeric_limits<std::uint64_t>::max());
    if (!id) return std::monostate{};
    const auto value = m.find("value");
    return Evaluated{*id, value != m.end() ? *value : nlohmann::json()};
  }
  if (auto it = m.find("chooser"); it != m.end()) {
    if (!it->is_object()) return std::monostate{};
    const auto accept = it->find("accept");
    return Chooser{accept != it->end() && accept->is_string() ? accept->get<std::string>() : std::string()};
  }
  if (auto it = m.find("focus"); it != m.end()) {
    const auto node = whole(*it, std::numeric_limits<std::uint32_t>::max());
    if (!node) return std::monostate{};
    return Focus{static_cast<std::uint32_t>(*node)};
  }
  const auto node_field = m.find("node");
  if (node_field == m.end()) return std::monostate{};
  const auto node = whole(*node_field, std::numeric_limits<std::uint32_t>::max());
  if (!node) return std::monostate{};
  const auto kind = m.find("kind");
  const auto data = m.find("data");
  const auto bubbles = m.find("bubbles");
  NodeEvent out;
  out.node = static_cast<std::uint32_t>(*node);
  // Only an explicit `false` turns bubbling off; an absent or non-boolean field leaves it on.
  out.bubbles = bubbles == m.end() || !bubbles->is_boolean() || bubbles->get<bool>();
  const nlohmann::json& fields = data != m.end() && data->is_object() ? *data : nlohmann::json::object();
  if (const auto file = fields.find("file"); file != fields.end() && file->is_boolean()) {
    out.file_input = file->get<bool>();
  }
  out.event = dom::Event::from_page(kind != m.end() && kind->is_string() ? kind->get<std::string>() : std::string(),
                                    fields);
  return out;
}

}  // namespace webui::page_message
