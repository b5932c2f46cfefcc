// The renderer: keeps the tree of mounted components and elements, renders
// components again when their properties differ or a value they read changed,
// turns the difference into a patch for the page (keyed children move along a
// longest increasing subsequence, so a reordered list keeps its nodes), and
// bubbles the page's events through its own tree. Hooks give a component
// values that live as long as it is mounted.
//
// Inner workings:
// - every element, text and placeholder in the page has a node number; the
//   renderer maps numbers back to its mounted elements for events;
// - a component re-renders at the next `flush` after it was marked dirty;
//   dirty components render parents first, and a parent's render that reaches
//   a dirty child renders it on the way;
// - "mounted" handlers and new effects run after the patch that created their
//   elements went to the page;
// - an effect runs again as soon as what it read changed, before the
//   components that show the change have rendered again: work it hands to
//   `Root::after_next_patch` runs once their patch went to the page.
//
// Threads: UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "webui/asset.hpp"
#include "webui/dom.hpp"
#include "webui/patch.hpp"
#include "webui/reactive.hpp"

namespace webui::render {

// ---- Scripts evaluated in the page

// What an evaluated script reports: the values it sends with `send(value)`,
// then its completion (the value it returns, or its failure).
class Evaluation {
 public:
  struct State {
    std::deque<nlohmann::json> messages;
    std::optional<runtime::Result<nlohmann::json>> done;
    std::optional<dom::Reply<std::optional<nlohmann::json>>::Replier> receiver;
    std::vector<dom::Reply<runtime::Result<nlohmann::json>>::Replier> waiting;
  };

  Evaluation() : state_(std::make_shared<State>()) {}

  // The next value the script sent; none once it finished and everything
  // sent was received.
  dom::Reply<std::optional<nlohmann::json>> recv() const;
  // The completion value.
  dom::Reply<runtime::Result<nlohmann::json>> result() const;

  // For pages: a value the script sent, and its end.
  void deliver(nlohmann::json value) const;
  void finish(runtime::Result<nlohmann::json> result) const;

 private:
  std::shared_ptr<State> state_;
};

// ---- The page a tree renders into

// The host window and the headless document both are pages. Besides taking
// patches, a page offers the services of its window.
class Page : public dom::MountedTarget {
 public:
  // Applies a patch (see webui/patch.hpp), in order with evaluations.
  virtual void apply(std::string patch) = 0;
  // Runs `script` in the page as the body of an async function in which
  // `send(value)` reports a value to the host.
  virtual Evaluation evaluate(std::string script) = 0;
  virtual void set_title(std::string title) = 0;
  // Asks for the window to come to the front with the input focus.
  virtual void focus_window() = 0;
  // The system's folder chooser; none when cancelled.
  virtual dom::Reply<std::optional<std::filesystem::path>> choose_folder(std::string title) = 0;
  // Routes the scheme's requests under "/{name}/" to `handler` while it is
  // registered.
  virtual void add_asset_handler(std::string name, asset::Handler handler) = 0;
  virtual void remove_asset_handler(std::string_view name) = 0;
};

// Scrolls the first element matching the CSS `selector` into view, the least
// that shows it, on the page's next frame (after the layout of what was just
// applied); nothing when none matches.
void scroll_into_view(Page& page, std::string_view selector);
// The same within the nearest box around the element that scrolls, and none
// further out: the page around that box stays where it is.
void scroll_into_its_box(Page& page, std::string_view selector);

class Root;

namespace detail {

struct Instance;

// What a mounted component keeps between renders.
struct ComponentState {
  Root* root = nullptr;
  Instance* instance = nullptr;
  std::vector<std::shared_ptr<void>> hooks;  // in call order
  std::size_t cursor = 0;
  bool first_render = true;
  std::vector<std::function<void()>> drops;
  std::unordered_map<std::type_index, std::shared_ptr<void>> contexts;
  // Subscribed to what the last render read; marks the component dirty.
  std::shared_ptr<webui::detail::Computation> watch;
  std::size_t depth = 0;
  // Its own renders wait until the rest of a change is in the page.
  bool later = false;
};

// The component being rendered (hooks may only be called from a render).
ComponentState& current();
// Queues work to run after the patch of this flush went to the page.
void after_patch(ComponentState& state, std::function<void()> work);
// The nearest provided context of `type` above the component.
std::shared_ptr<void> find_context(ComponentState& state, std::type_index type);

}  // namespace detail

// A mounted tree in one page.
class Root {
 public:
  Root(std::shared_ptr<Page> page, dom::Element app);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // Renders `app` in place of the top element (a diff against what is there).
  void render(dom::Element app);
  // Renders what was marked dirty and sends the patch, then runs the
  // "mounted" handlers and effects of what it created.
  void flush();
  // Marks a component for the next flush; `schedule` is called once per
  // batch so the host can flush on the next turn.
  void invalidate(detail::ComponentState& state);
  void on_invalidate(std::function<void()> schedule) { schedule_ = std::move(schedule); }
  // Runs `work` once the next flush has handed its patch to the page (right
  // after that flush's renders when they change nothing), and asks for that
  // flush. A script that finds elements by what a change gives them (the
  // class of the row that became current) goes through here from an effect,
  // since the page has them only then; the page runs scripts and patches in
  // the order they were handed over.
  void after_next_patch(std::function<void()> work);

  // An event the page reported on `node`: handlers of `kind` from the node up
  // to the top until one stops the propagation (only the node itself for
  // events that do not bubble), then a flush.
  void dispatch(std::uint32_t node, dom::Event& event, bool bubbles = true);
  // A key press the window read from the toolkit while the page's focus was
  // on `focused`: dispatched as `dispatch` does when an element from there
  // up takes key presses (`dom::Default::Take` on its key-down listener).
  // False, with nothing done, when none does: the press is the page's.
  bool take_key(std::uint32_t focused, dom::Event& event);

  Page& page() { return *page_; }
  const std::shared_ptr<Page>& page_handle() { return page_; }

  // Diagnostics for tests: node numbers handed out, elements mounted now,
  // renders of components since the root was made.
  std::uint32_t nodes_created() const { return next_id_ - 1; }
  std::size_t elements_mounted() const { return elements_.size(); }
  std::size_t components_rendered() const { return components_rendered_; }

  // The renderer's share of the last render or flush that had something to
  // render (render, diff, patch encoding and handing the patch to the page)
  // in CPU time of the UI thread, and the number of operations its patch
  // had, 0 when it changed nothing.
  std::chrono::nanoseconds last_flush_work() const { return last_work_; }
  std::size_t last_patch_operations() const { return last_ops_; }

 private:
  friend void detail::after_patch(detail::ComponentState&, std::function<void()>);
  using InstancePtr = std::unique_ptr<detail::Instance>;

  InstancePtr mount(const dom::Element& e, detail::Instance* parent, std::uint32_t parent_dom, std::uint32_t before);
  void update(InstancePtr& slot, const dom::Element& e, std::uint32_t parent_dom, std::uint32_t end_before);
  void update_tag(detail::Instance& inst, const dom::Element& e);
  void render_component(detail::Instance& inst, std::uint32_t parent_dom, bool mounting, std::uint32_t before);
  void reconcile(detail::Instance& parent, std::vector<InstancePtr>& old, const std::vector<dom::Element>& next,
                 std::uint32_t parent_dom, std::uint32_t end_before);
  void reconcile_keyed(detail::Instance& parent, std::vector<InstancePtr>& old, const std::vector<dom::Element>& next,
                       std::uint32_t parent_dom, std::uint32_t end_before);
  void unmount(InstancePtr inst, bool remove_dom);
  void move(detail::Instance& inst, std::uint32_t parent_dom, std::uint32_t before);
  // Hands the patch written since `started` (the thread's CPU time then) to
  // the page and takes the figures of that work.
  void send(std::chrono::nanoseconds started);
  // Asks the host for a flush on its next turn, once per batch.
  void request_flush();

  std::shared_ptr<Page> page_;
  patch::Writer patch_;
  InstancePtr top_;
  std::uint32_t next_id_ = 1;
  std::unordered_map<std::uint32_t, detail::Instance*> elements_;
  std::set<std::pair<std::size_t, detail::ComponentState*>> dirty_;
  // Marked components that render after the rest (`render_after_the_rest`).
  std::set<std::pair<std::size_t, detail::ComponentState*>> later_;
  std::vector<std::function<void()>> after_patch_;
  std::function<void()> schedule_;
  bool scheduled_ = false;
  bool flushing_ = false;
  std::chrono::nanoseconds last_work_{0};
  std::size_t last_ops_ = 0;
  std::size_t components_rendered_ = 0;
};

// ---- Hooks (only inside a component's render, always in the same order)

// A value created at the first render by `init()` and kept until unmount.
template <class T, class F>
T& use_hook(F init) {
  auto& s = detail::current();
  if (s.cursor == s.hooks.size()) s.hooks.push_back(std::make_shared<T>(init()));
  return *std::static_pointer_cast<T>(s.hooks[s.cursor++]);
}

// Runs `action` when the component unmounts (registered once).
void use_drop(std::function<void()> action);

// When what the component read changes, it renders only once the patch of
// that change's other renders went to the page, in the same flush: a summary
// that takes a while to make does not hold back what a key changed. A render
// of its parent still renders it at once.
void render_after_the_rest();

// A callback whose identity never changes while what it does is the latest
// render's `f`: children given it do not re-render because of it.
template <class... Args, class F>
dom::Callback<Args...> use_callback(F f) {
  auto& cb = use_hook<dom::Callback<Args...>>([&] { return dom::Callback<Args...>(f); });
  cb.replace(std::move(f));
  return cb;
}

// Offers `value` to every component below by its type (created once).
template <class T, class F>
T& provide_context(F init) {
  auto& s = detail::current();
  auto& holder = use_hook<std::shared_ptr<T>>([&] { return std::make_shared<T>(init()); });
  s.contexts[std::type_index(typeid(T))] = holder;
  return *holder;
}

// The nearest context of type T above this component, or none.
template <class T>
T* try_use_context() {
  auto found = detail::find_context(detail::current(), std::type_index(typeid(T)));
  return static_cast<T*>(found.get());
}

// The nearest context of type T; a missing one is a bug of the view tree.
template <class T>
T& use_context() {
  T* found = try_use_context<T>();
  if (!found) std::abort();
  return *found;
}

// A reactive value created at the first render; re-renders the components
// that read it when it changes.
template <class T, class F>
Signal<T> use_signal(F init) {
  return use_hook<Signal<T>>([&] { return Signal<T>(init()); });
}

// A derived value created at the first render.
template <class T, class F>
Memo<T> use_memo(F compute) {
  return use_hook<Memo<T>>([&] { return Memo<T>(std::move(compute)); });
}

// The elements of a list kept from one render to the next by their keys: an
// item made of the same inputs as at the last render is the same element
// again, which the renderer passes over without comparing it, so a render of
// hundreds of items that changed one builds and compares one. The element an
// item gets must be made of its key and inputs alone; what a render does not
// ask for is let go.
template <class Inputs>
class KeptElements {
 public:
  template <class Make>
  dom::Element get(std::uint64_t key, Inputs inputs, Make&& make) {
    if (auto it = last_.find(key); it != last_.end()) {
      auto node = last_.extract(it);
      if (node.mapped().first == inputs) {
        dom::Element kept = node.mapped().second;
        now_.insert(std::move(node));
        return kept;
      }
    }
    dom::Element made = make();
    now_.insert_or_assign(key, std::pair{std::move(inputs), made});
    return made;
  }

  // What the last render kept is what this one may take again.
  void next_render() {
    last_.clear();
    std::swap(last_, now_);
  }

 private:
  std::unordered_map<std::uint64_t, std::pair<Inputs, dom::Element>> last_, now_;
};

// The component's kept elements of one list, ready for this render.
template <class Inputs>
KeptElements<Inputs>& use_kept_elements() {
  auto& kept = use_hook<KeptElements<Inputs>>([] { return KeptElements<Inputs>{}; });
  kept.next_render();
  return kept;
}

// An effect that first runs after the first render is in the page, then again
// whenever what it read changes, until the component unmounts.
void use_effect(std::move_only_function<void()> body);

// The page the component renders into.
std::shared_ptr<Page> use_page();

// The root the component is mounted in, which outlives its effects.
Root& use_root();

// A scope for the component's UI tasks: they are cancelled when it unmounts.
runtime::async::Scope& use_scope();

}  // namespace webui::render
