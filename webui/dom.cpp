/*
 * Builds markup trees out of shared nodes and turns the page's JSON reports into events. A `Tag`
 * fills one mutable node through chained calls, and its conversion to `Element` hands out that
 * same node, so building comes before converting. Text, fragments and components fill their node
 * in one step. Requests on a mounted element go through a weak reference to its page and come back
 * as replies.
 */
#include "webui/dom.hpp"

#include <algorithm>

#include "runtime/number.hpp"

namespace webui::dom {

Reply<runtime::Result<Rect>> Mounted::client_rect() const {
  // Locking keeps the target alive during the call. With the page gone, the reply below already
  // holds its failure, so awaiting it does not suspend.
  if (auto target = target_.lock()) return target->client_rect(node_);
  return Reply<runtime::Result<Rect>>::ready(runtime::fail("The element is no longer in the page."));
}

Reply<runtime::Result<void>> Mounted::set_focus() const {
  if (auto target = target_.lock()) return target->focus(node_);
  return Reply<runtime::Result<void>>::ready(runtime::fail("The element is no longer in the page."));
}

Handler focus_when_mounted() {
  return [](Event& e) { (void)e.mounted.set_focus(); };
}

namespace {

// A missing field, or one of another type, reads as zero, so a report may leave out what its kind
// of event does not have.
double number(const nlohmann::json& data, const char* name) {
  auto it = data.find(name);
  return it != data.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool flag(const nlohmann::json& data, const char* name) {
  auto it = data.find(name);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

std::string string(const nlohmann::json& data, const char* name) {
  auto it = data.find(name);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Event Event::from_page(std::string kind, const nlohmann::json& data) {
  Event e;
  e.kind = std::move(kind);
  // Anything but an object leaves the defaults in place, and `data` stays null.
  if (!data.is_object()) return e;
  e.client_x = number(data, "cx");
  e.client_y = number(data, "cy");
  e.x = number(data, "ox");
  e.y = number(data, "oy");
  // The page's numbers are any doubles: out of range they saturate.
  e.button = runtime::saturating_cast<int>(number(data, "button"));
  e.buttons = runtime::saturating_cast<unsigned>(number(data, "buttons"));
  e.modifiers = {flag(data, "alt"), flag(data, "ctrl"), flag(data, "meta"), flag(data, "shift")};
  e.delta_x = number(data, "dx");
  e.delta_y = number(data, "dy");
  e.delta_z = number(data, "dz");
  // A missing mode reads as 0 and, like an unknown one, counts as pixels.
  switch (runtime::saturating_cast<int>(number(data, "mode"))) {
    case 1: e.delta_mode = DeltaMode::Line; break;
    case 2: e.delta_mode = DeltaMode::Page; break;
    default: e.delta_mode = DeltaMode::Pixel; break;
  }
  e.key = string(data, "key");
  e.code = string(data, "code");
  e.repeat = flag(data, "repeat");
  e.value = string(data, "value");
  e.checked = flag(data, "checked");
  if (auto it = data.find("files"); it != data.end() && it->is_array()) {
    for (const auto& f : *it) {
      // Other entries are skipped, since `get` would throw on them.
      if (f.is_string()) e.files.emplace_back(f.get<std::string>());
    }
  }
  e.size = {0, 0, number(data, "w"), number(data, "h")};
  e.data = data;
  return e;
}

Element::Element() {
  // One node serves all default elements, so they compare equal and only the first one allocates
  // it.
  static const auto placeholder = std::make_shared<const Node>();
  node_ = placeholder;
}

Element Element::keyed(std::string key) const {
  // The node may be shared with other elements, so the key goes on a copy. The copy is shallow:
  // children and handlers are still shared, but the result no longer compares equal to the
  // original.
  auto copy = std::make_shared<Node>(*node_);
  copy->key = std::move(key);
  return Element(std::move(copy));
}

Tag::Tag(std::string_view name, bool svg) : node_(std::make_shared<Node>()) {
  node_->kind = NodeKind::Tag;
  node_->tag = name;
  node_->svg = svg;
}

Tag& Tag::key(std::string key) {
  node_->key = std::move(key);
  return *this;
}

// A name set again keeps its place and takes the new value: `cls("a").cls("b")` leaves one class
// attribute, "b".
Tag& Tag::attr(std::string_view name, std::string value) {
  for (auto& [n, v] : node_->attributes) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  node_->attributes.emplace_back(std::string(name), std::move(value));
  return *this;
}

// The caller builds `value` even when `when` is false; only the write is skipped.
Tag& Tag::attr_if(bool when, std::string_view name, std::string value) {
  return when ? attr(name, std::move(value)) : *this;
}

Tag& Tag::prop(std::string_view name, nlohmann::json value) {
  for (auto& [n, v] : node_->properties) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  node_->properties.emplace_back(std::string(name), std::move(value));
  return *this;
}

// Unlike attributes, listeners add up: a second one of the same kind is kept beside the first. The
// handler is held by a shared pointer, so copies of the node share it and any state it captured.
Tag& Tag::on(std::string_view kind, Handler handler, Default default_action) {
  node_->listeners.push_back({std::string(kind), std::make_shared<Handler>(std::move(handler)), default_action});
  return *this;
}

Tag& Tag::prevent(std::string_view kind) {
  node_->listeners.push_back({std::string(kind), nullptr, Default::Prevent});
  return *this;
}

Tag& Tag::child(Element element) {
  node_->children.push_back(std::move(element));
  return *this;
}

// The qualified name is needed, as plain `text` would find this member.
Tag& Tag::text(std::string text) { return child(dom::text(std::move(text))); }

Tag& Tag::children(std::vector<Element> elements) {
  // An empty node takes over the whole vector; otherwise the new elements go behind those already
  // there, in order.
  if (node_->children.empty()) {
    node_->children = std::move(elements);
  } else {
    for (auto& e : elements) node_->children.push_back(std::move(e));
  }
  return *this;
}

Tag el(std::string_view name) { return Tag(name, false); }
Tag svg(std::string_view name) { return Tag(name, true); }

Element text(std::string text) {
  auto node = std::make_shared<Node>();
  node->kind = NodeKind::Text;
  node->tag = std::move(text);
  return Element(std::move(node));
}

Element fragment(std::vector<Element> children) {
  if (children.empty()) return empty();
  auto node = std::make_shared<Node>();
  node->kind = NodeKind::Fragment;
  node->children = std::move(children);
  return Element(std::move(node));
}

Element empty() { return Element(); }

Element component(Element (*render)()) {
  auto node = std::make_shared<Node>();
  node->kind = NodeKind::Component;
  node->component.function = reinterpret_cast<const void*>(render);
  // There are no properties to compare, so two calls of the same function count as equal; `props`
  // stays null and the renderer ignores it.
  node->component.equal = [](const void*, const void*) { return true; };
  node->component.render = [](const void* fn, const void*) {
    // The pointer must be cast back to the exact function type it was stored from before it is
    // called.
    return reinterpret_cast<Element (*)()>(const_cast<void*>(fn))();
  };
  node->component.name = "";
  return Element(std::move(node));
}

}  // namespace webui::dom
