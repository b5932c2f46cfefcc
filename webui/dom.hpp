// The virtual DOM the views describe their markup with: immutable elements of
// HTML and SVG with their attributes, properties and event handlers, text
// nodes, fragments, empty placeholders and components (functions of a
// properties record). Also what handlers receive: the event and its data, and
// the handle of a mounted element.
//
// Threads: elements may be built on any thread, but handlers, callbacks and
// mounted handles belong to the UI thread.
#pragma once

#include <coroutine>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/async.hpp"
#include "runtime/error.hpp"

namespace webui::dom {

// ---- Callbacks

// A callback compared by identity: two callbacks are equal when they are the
// same callback (copies of one another), whatever they do. Properties records
// that hold callbacks therefore compare by value without comparing code.
template <class... Args>
class Callback {
 public:
  Callback() = default;
  template <class F>
    requires std::is_invocable_v<F&, Args...> && (!std::is_same_v<std::decay_t<F>, Callback>)
  Callback(F f) : fn_(std::make_shared<std::function<void(Args...)>>(std::move(f))) {}

  void operator()(Args... args) const {
    if (fn_ && *fn_) (*fn_)(std::forward<Args>(args)...);
  }
  explicit operator bool() const { return fn_ && *fn_; }
  friend bool operator==(const Callback& a, const Callback& b) { return a.fn_ == b.fn_; }

  // Replaces what the callback does for every copy of it (stable callbacks).
  template <class F>
  void replace(F f) const {
    if (fn_) *fn_ = std::move(f);
  }

 private:
  std::shared_ptr<std::function<void(Args...)>> fn_;
};

// ---- A reply the UI thread awaits

namespace detail {
template <class T>
struct ReplyState {
  std::optional<T> value;
  std::shared_ptr<runtime::async::detail::Waiter> waiter;
};
}  // namespace detail

// The answer to a request whose completion arrives later on the UI thread (a
// query of the page, a dialog). Awaitable once; `Replier::answer` fills it.
template <class T>
class Reply {
 public:
  class Replier {
   public:
    // UI thread. A reply whose awaiting task was cancelled is dropped.
    void answer(T value) const {
      if (!state_ || state_->value) return;
      state_->value.emplace(std::move(value));
      if (auto waiter = std::exchange(state_->waiter, {})) runtime::async::detail::resume(waiter);
    }

   private:
    friend class Reply;
    explicit Replier(std::shared_ptr<detail::ReplyState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ReplyState<T>> state_;
  };

  Reply() : state_(std::make_shared<detail::ReplyState<T>>()) {}
  Reply(const Reply& other) : state_(other.state_) {}
  Reply(Reply&& other) noexcept : state_(std::move(other.state_)), parked_(std::exchange(other.parked_, {})) {}
  Reply& operator=(const Reply&) = delete;
  // The awaiting task is gone with this awaiter (its scope ended): a late
  // answer must not resume a frame that no longer exists.
  ~Reply() {
    if (parked_) parked_->cancelled = true;
  }
  // An answer known at once.
  static Reply ready(T value) {
    Reply r;
    r.state_->value.emplace(std::move(value));
    return r;
  }
  Replier replier() const { return Replier(state_); }

  bool await_ready() const noexcept { return state_->value.has_value(); }
  void await_suspend(std::coroutine_handle<> handle) {
    parked_ = runtime::async::detail::park(handle);
    state_->waiter = parked_;
  }
  T await_resume() {
    parked_.reset();
    return std::move(*state_->value);
  }

 private:
  std::shared_ptr<detail::ReplyState<T>> state_;
  // The waiter of the task awaiting this very object, while it waits.
  std::shared_ptr<runtime::async::detail::Waiter> parked_;
};

// ---- Mounted elements

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What a mounted handle asks of the page its element lives in.
class MountedTarget {
 public:
  virtual ~MountedTarget() = default;
  virtual Reply<runtime::Result<Rect>> client_rect(std::uint32_t node) = 0;
  virtual Reply<runtime::Result<void>> focus(std::uint32_t node) = 0;
};

// The handle of an element in the page, given to its "mounted" handler. It
// outlives neither the page nor (usefully) the element: once either is gone
// its requests fail.
class Mounted {
 public:
  Mounted() = default;
  Mounted(std::weak_ptr<MountedTarget> target, std::uint32_t node) : target_(std::move(target)), node_(node) {}

  // The element's client rectangle in CSS pixels (getBoundingClientRect).
  Reply<runtime::Result<Rect>> client_rect() const;
  // Gives the element the keyboard focus.
  Reply<runtime::Result<void>> set_focus() const;

  std::uint32_t node() const { return node_; }
  friend bool operator==(const Mounted& a, const Mounted& b) { return a.node_ == b.node_; }

 private:
  std::weak_ptr<MountedTarget> target_;
  std::uint32_t node_ = 0;
};

// ---- Events

struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool meta = false;
  bool shift = false;
};

enum class DeltaMode { Pixel = 0, Line = 1, Page = 2 };

// Everything the page reports of an event. Which fields mean something depends
// on the kind: mouse fields for mouse, wheel and drag events, `key` for key
// events, `value`, `checked` and `files` for input and change, `files` for
// drops, `mounted` for "mounted", `size` for "resize"; `data` keeps the page's
// whole report (media events read their fields from it).
class Event {
 public:
  std::string kind;
  // Mouse: client coordinates, coordinates relative to the target element.
  double client_x = 0;
  double client_y = 0;
  double x = 0;
  double y = 0;
  int button = 0;             // the button that changed: 0 primary, 1 middle, 2 secondary
  unsigned buttons = 0;       // held buttons: 1 primary, 2 secondary, 4 middle
  Modifiers modifiers;
  // Wheel.
  double delta_x = 0;
  double delta_y = 0;
  double delta_z = 0;
  DeltaMode delta_mode = DeltaMode::Pixel;
  // Keys: the logical key and the physical key position (UI Events "code").
  std::string key;
  std::string code;
  bool repeat = false;
  // Form fields.
  std::string value;
  bool checked = false;
  std::vector<std::filesystem::path> files;
  // "mounted" and "resize".
  Mounted mounted;
  Rect size;
  nlohmann::json data;

  bool primary_held() const { return (buttons & 1) != 0; }
  // Ends the event's way up through the tree after the current handler.
  void stop_propagation() { stopped_ = true; }
  bool propagation_stopped() const { return stopped_; }

  // Reads the page's report of an event of `kind`.
  static Event from_page(std::string kind, const nlohmann::json& data);

 private:
  bool stopped_ = false;
};

using Handler = std::function<void(Event&)>;

// A "mounted" handler that gives its element the keyboard focus. Asked at once,
// in the turn whose patch inserts the element, so the page has the request
// before any key pressed once the element shows: asked a turn later, a quick
// key (or any key on a busy machine) goes to what had the focus before, the
// page behind a dialog or nothing at all. A failure is dropped: without the
// focus the element still takes a click.
Handler focus_when_mounted();

// Whether the page's default action of an event is prevented; decided in the
// page at once, since the host only hears of the event afterwards.
// `Take`, on a key-down listener: while the page's focus is on the element or
// inside it, the window reads the key presses from the toolkit itself and
// dispatches them from the focused element up, before the page sees them and
// instead of it. A press then costs no message from the page, which on a
// large document makes it miss the page's next frame more often. The page
// never hears of such a press; every other event kind counts it as `Prevent`.
enum class Default { Allow, Prevent, Take };

// ---- Elements

class Element;
struct Node;

// A component: a function of its properties record, type-erased. Two
// components are the same component when their function is; their properties
// compare by value (`operator==` of the record).
struct ComponentCall {
  const void* function = nullptr;
  std::shared_ptr<const void> props;
  bool (*equal)(const void* a, const void* b) = nullptr;
  Element (*render)(const void* function, const void* props) = nullptr;
  const char* name = "";
};

struct Listener {
  std::string kind;
  std::shared_ptr<Handler> handler;  // none: only the default action is prevented
  Default default_action = Default::Allow;
};

enum class NodeKind { Tag, Text, Placeholder, Fragment, Component };

// Properties are kept apart from attributes: they are written to the element
// object (value, checked, selected, disabled, multiple), so that they say what
// the field shows now and not only what it started with.
struct Node {
  NodeKind kind = NodeKind::Placeholder;
  std::string tag;   // Tag: the element name; Text: the text
  bool svg = false;  // Tag: in the SVG namespace
  std::optional<std::string> key;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::pair<std::string, nlohmann::json>> properties;
  std::vector<Listener> listeners;
  std::vector<Element> children;  // Tag and Fragment
  ComponentCall component;
};

// An immutable piece of markup. Copies share the node; two elements are equal
// when they are the same node (elements in properties records compare by
// identity). The default element is an empty placeholder.
class Element {
 public:
  Element();
  explicit Element(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  const Node& node() const { return *node_; }
  NodeKind kind() const { return node_->kind; }
  const std::optional<std::string>& key() const { return node_->key; }
  // The same markup under a key (a copy of the node).
  Element keyed(std::string key) const;

  friend bool operator==(const Element& a, const Element& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const Node> node_;
};

// Builds an HTML or SVG element; converts to `Element`.
class Tag {
 public:
  Tag(std::string_view name, bool svg);

  Tag& key(std::string key);
  // An attribute, written with setAttribute; "class", "style", "title", ...
  Tag& attr(std::string_view name, std::string value);
  Tag& attr_if(bool when, std::string_view name, std::string value);
  Tag& cls(std::string value) { return attr("class", std::move(value)); }
  Tag& style(std::string value) { return attr("style", std::move(value)); }
  Tag& id(std::string value) { return attr("id", std::move(value)); }
  // A property written to the element object.
  Tag& prop(std::string_view name, nlohmann::json value);
  Tag& value(std::string v) { return prop("value", std::move(v)); }
  Tag& checked(bool on) { return prop("checked", on); }
  Tag& selected(bool on) { return prop("selected", on); }
  Tag& disabled(bool on) { return prop("disabled", on); }
  Tag& multiple(bool on) { return prop("multiple", on); }

  // A handler of events of `kind` (DOM event types, plus "mounted" and
  // "resize"); the page's default action is prevented when asked.
  Tag& on(std::string_view kind, Handler handler, Default default_action = Default::Allow);
  // Prevents the default action of `kind` without handling the event.
  Tag& prevent(std::string_view kind);

  Tag& child(Element element);
  Tag& text(std::string text);
  Tag& children(std::vector<Element> elements);
  template <class... E>
  Tag& add(E&&... elements) {
    (child(Element(std::forward<E>(elements))), ...);
    return *this;
  }

  operator Element() const { return Element(node_); }

 private:
  std::shared_ptr<Node> node_;
};

// An HTML element: `el("div").cls("row").text("…")`.
Tag el(std::string_view name);
// An element in the SVG namespace.
Tag svg(std::string_view name);
Element text(std::string text);
// A run of siblings without an element of their own (an empty run is an
// empty placeholder).
Element fragment(std::vector<Element> children);
// Nothing, holding its place among its siblings.
Element empty();

// A component element: `component(TrackRow, TrackRowProps{...})`. It renders
// again only when its properties differ from the last ones (or a value it
// read changed).
template <class P>
Element component(Element (*render)(const P&), P props) {
  auto node = std::make_shared<Node>();
  node->kind = NodeKind::Component;
  node->component.function = reinterpret_cast<const void*>(render);
  node->component.props = std::make_shared<const P>(std::move(props));
  node->component.equal = [](const void* a, const void* b) {
    return *static_cast<const P*>(a) == *static_cast<const P*>(b);
  };
  node->component.render = [](const void* fn, const void* p) {
    return reinterpret_cast<Element (*)(const P&)>(const_cast<void*>(fn))(*static_cast<const P*>(p));
  };
  node->component.name = typeid(P).name();
  return Element(std::move(node));
}

// A component without properties, which reads everything from the shared
// context: it renders again only when a value it read changed.
Element component(Element (*render)());

}  // namespace webui::dom
