/*
 * Keeps a tree of mounted instances in step with the elements that components return, and writes
 * the differences as page operations. When a value read by a render changes, the component's watch
 * marks it; a flush then renders the marked components, sends the patch and runs the work that
 * waited for it. Rendering mounts new elements or updates old instances in place, pairing children
 * by key or by position. Hooks reach their component through a thread-local pointer set while its
 * function runs. Page events enter through `dispatch`, which calls the handlers and then flushes.
 */
#include "webui/render.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace webui::render {

using dom::Element;
using dom::NodeKind;

// ---- Evaluation

dom::Reply<std::optional<nlohmann::json>> Evaluation::recv() const {
  using R = dom::Reply<std::optional<nlohmann::json>>;
  // Queued values go out before the end is reported: after two deliveries and a finish, three
  // calls give the first value, the second and then `nullopt`.
  if (!state_->messages.empty()) {
    auto v = std::move(state_->messages.front());
    state_->messages.pop_front();
    return R::ready(std::move(v));
  }
  if (state_->done) return R::ready(std::nullopt);
  R reply;
  // There is room for one waiting receiver, so a caller must have its answer before it asks again;
  // a second call would overwrite the first replier.
  state_->receiver = reply.replier();
  return reply;
}

dom::Reply<runtime::Result<nlohmann::json>> Evaluation::result() const {
  using R = dom::Reply<runtime::Result<nlohmann::json>>;
  if (state_->done) return R::ready(*state_->done);
  R reply;
  // Unlike receivers, those waiting for the result are kept in a list, and each gets its own copy.
  state_->waiting.push_back(reply.replier());
  return reply;
}

void Evaluation::deliver(nlohmann::json value) const {
  if (state_->done) return;
  // The slot is emptied before the answer is given, so a `recv` that follows from the answer can
  // store its own replier there.
  if (auto receiver = std::exchange(state_->receiver, std::nullopt)) {
    receiver->answer(std::move(value));
  } else {
    state_->messages.push_back(std::move(value));
  }
}

void Evaluation::finish(runtime::Result<nlohmann::json> result) const {
  // The first result stands; later ones, like values delivered after it, are dropped.
  if (state_->done) return;
  state_->done = result;
  // A receiver waits only when the message queue was empty, and `deliver` serves it before
  // queueing, so no value is skipped by telling it of the end here.
  if (auto receiver = std::exchange(state_->receiver, std::nullopt)) receiver->answer(std::nullopt);
  for (auto& w : std::exchange(state_->waiting, {})) w.answer(result);
}

// ---- The mounted tree

namespace {

// `selector` as the text of a JavaScript string in single quotes.
std::string quoted(std::string_view selector) {
  std::string out;
  for (const char c : selector) {
    // Puts a backslash before each quote and backslash, so that `[title='x']` doesn't end the
    // string it is placed in.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

void scroll_into_view(Page& page, std::string_view selector) {
  // Waits for an animation frame before looking the element up; `?.` makes a selector without a
  // match do nothing. The doubled braces are how fmt writes single ones.
  page.evaluate(fmt::format("requestAnimationFrame(() => document.querySelector('{}')?.scrollIntoView({{block: "
                            "'nearest'}}))",
                            quoted(selector)));
}

// Scrolls only the nearest ancestor that overflows and may scroll vertically, and by no more than
// needed. With the visible part of the box from 100 to 300 and an element from 290 to 330,
// `scrollTop` grows by 30. Without a match `box` is undefined, so the script returns before it
// uses `e`.
void scroll_into_its_box(Page& page, std::string_view selector) {
  page.evaluate(fmt::format(R"js(requestAnimationFrame(() => {{
  const e = document.querySelector('{}');
  let box = e?.parentElement;
  while (box && !(box.scrollHeight > box.clientHeight && /auto|scroll/.test(getComputedStyle(box).overflowY)))
    box = box.parentElement;
  if (!box) return;
  const r = e.getBoundingClientRect(), b = box.getBoundingClientRect();
  const top = b.top + box.clientTop, bottom = top + box.clientHeight;
  if (r.top < top) box.scrollTop -= top - r.top;
  else if (r.bottom > bottom) box.scrollTop += r.bottom - bottom;
}}))js",
                            quoted(selector)));
}

namespace detail {

// One mounted element. The parent owns its children, and `parent` points back without owning.
// Fragments and components have no page node of their own: their `id` stays 0 and their place in
// the page is found through their children.
struct Instance {
  NodeKind kind = NodeKind::Placeholder;
  std::uint32_t id = 0;  // Tag, Text, Placeholder: the node number in the page
  Instance* parent = nullptr;
  // What was rendered here last; the next update is compared against it, and event handlers are
  // read from it.
  Element element;
  std::vector<std::unique_ptr<Instance>> children;
  std::unique_ptr<ComponentState> state;  // Component
};

namespace {
// Set by `render_component` around the call of the component's function and put back afterwards.
thread_local ComponentState* rendering = nullptr;
}

ComponentState& current() {
  // A hook outside a render is a bug of the view, not a condition to handle.
  if (!rendering) std::abort();
  return *rendering;
}

void after_patch(ComponentState& state, std::function<void()> work) {
  state.root->after_patch_.push_back(std::move(work));
}

std::shared_ptr<void> find_context(ComponentState& state, std::type_index type) {
  // The search starts at the component itself and climbs, so the nearest context of a type hides
  // those further up.
  for (Instance* i = state.instance; i; i = i->parent) {
    if (!i->state) continue;
    if (auto it = i->state->contexts.find(type); it != i->state->contexts.end()) return it->second;
  }
  return nullptr;
}

}  // namespace detail

using detail::Instance;

namespace {

// A component's subscription to what its render read: a change marks the
// component for the next flush instead of running anything at once.
class ComponentWatch final : public webui::detail::Computation {
 public:
  // Being an effect puts the watch in the reactive queue when a source changes. If only a memo
  // recomputed to an equal value, `run` isn't reached and the component isn't marked.
  explicit ComponentWatch(detail::ComponentState* state) : state_(state) { is_effect = true; }
  // The reactive queue may hold the watch longer than its component lives; with the pointer
  // cleared, a late run does nothing.
  void forget() { state_ = nullptr; }

 private:
  // Reads nothing and opens no tracking, so the subscriptions of the last render stay until the
  // next render replaces them.
  bool run() override {
    if (state_) state_->root->invalidate(*state_);
    return true;
  }
  detail::ComponentState* state_;
};

// The UI thread's CPU time: the time other programs take from a busy
// machine's cores stays out of what a render is said to cost.
std::chrono::nanoseconds work_clock() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Goes down through first children until it meets an instance with a page node. This needs every
// fragment to have a child and every component to have been rendered, as `front` on an empty list
// is undefined.
std::uint32_t first_dom(const Instance& inst) {
  switch (inst.kind) {
    case NodeKind::Fragment:
    case NodeKind::Component:
      return first_dom(*inst.children.front());
    default:
      return inst.id;
  }
}

// The page node the instance's nodes live in.
std::uint32_t dom_parent(const Instance* inst) {
  // Fragments and components are passed over; without a tag above, the nodes live in the root
  // container, node 0.
  for (const Instance* p = inst->parent; p; p = p->parent) {
    if (p->kind == NodeKind::Tag) return p->id;
  }
  return 0;
}

// The page node that follows the instance's last node, 0 at the end.
std::uint32_t dom_after(const Instance* inst) {
  // Looks for a next sibling on each level. At the end of a fragment or component the search goes
  // on in the list above, but at the end of a tag it stops, since what follows lies outside that
  // page node. For a component that ends a fragment followed by text node 9, the answer is 9.
  for (const Instance* cur = inst; cur->parent; cur = cur->parent) {
    const Instance* p = cur->parent;
    auto& sib = p->children;
    auto it = std::find_if(sib.begin(), sib.end(), [&](const auto& c) { return c.get() == cur; });
    if (it != sib.end() && ++it != sib.end()) return first_dom(**it);
    if (p->kind == NodeKind::Tag) return 0;
  }
  return 0;
}

std::size_t component_depth(const Instance* inst) {
  std::size_t depth = 0;
  for (const Instance* p = inst; p; p = p->parent) {
    // The component itself counts, so the outermost one has depth 1 and a nested one has a greater
    // depth than those around it.
    if (p->kind == NodeKind::Component) ++depth;
  }
  return depth;
}

// Per event kind whether the page listens and prevents the default.
std::vector<std::pair<std::string_view, bool>> page_listeners(const dom::Node& node) {
  std::vector<std::pair<std::string_view, bool>> out;
  for (const auto& l : node.listeners) {
    // `mounted` is raised by the host after the patch, so the page has nothing to listen for.
    if (l.kind == "mounted") continue;
    bool prevent = l.default_action != dom::Default::Allow;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == l.kind; });
    if (it == out.end()) {
      out.emplace_back(l.kind, prevent);
    } else {
      // The page keeps one flag per kind, so one listener that doesn't allow the default is enough
      // to prevent it.
      it->second = it->second || prevent;
    }
  }
  return out;
}

bool has_listener(const dom::Node& node, std::string_view kind) {
  return std::any_of(node.listeners.begin(), node.listeners.end(),
                     [&](const auto& l) { return l.kind == kind && l.handler; });
}

// Positions (in `seq`) of one longest strictly increasing subsequence of the
// values that are not negative.
std::vector<bool> longest_increasing(const std::vector<long>& seq) {
  // For the values 2, 0, 1 the tails go from position 0 to position 1, then to positions 1 and 2.
  // The result marks those two, so only the child with value 2 has to move.
  std::vector<std::size_t> tails;  // positions of the smallest tail of each length
  std::vector<long> previous(seq.size(), -1);
  for (std::size_t i = 0; i < seq.size(); ++i) {
    if (seq[i] < 0) continue;
    auto it = std::lower_bound(tails.begin(), tails.end(), seq[i],
                               [&](std::size_t pos, long v) { return seq[pos] < v; });
    // Links to the element before it in the best run ending here; -1 marks the start of a run and
    // ends the walk back below.
    if (it != tails.begin()) previous[i] = static_cast<long>(*(it - 1));
    if (it == tails.end()) {
      tails.push_back(i);
    } else {
      *it = i;
    }
  }
  std::vector<bool> in(seq.size(), false);
  for (long i = tails.empty() ? -1 : static_cast<long>(tails.back()); i >= 0; i = previous[i]) in[i] = true;
  return in;
}

}  // namespace

Root::Root(std::shared_ptr<Page> page, Element app) : page_(std::move(page)) {
  auto started = work_clock();
  top_ = mount(app, nullptr, 0, 0);
  // Sent here rather than left to the flush, whose clock starts later and would leave the mount
  // out of the work figure. The flush then runs the `mounted` handlers and effects that the mount
  // queued.
  send(started);
  flush();
}

Root::~Root() {
  if (top_) unmount(std::move(top_), true);
  // Cleared after the unmount, because drop actions run by it may still queue work.
  dirty_.clear();
  later_.clear();
  after_patch_.clear();
}

void Root::render(Element app) {
  auto started = work_clock();
  update(top_, app, 0, 0);
  send(started);
  flush();
}

// An entry is the component's depth with its state, so marking a component twice before a flush
// renders it once.
void Root::invalidate(detail::ComponentState& state) {
  (state.later ? later_ : dirty_).emplace(state.depth, &state);
  request_flush();
}

void Root::after_next_patch(std::function<void()> work) {
  // During a flush, the flush's loop takes it after the renders of its next
  // round, which include whatever the change that ran the effect marked.
  after_patch_.push_back(std::move(work));
  request_flush();
}

void Root::request_flush() {
  // One request is enough until the flush comes, and a running flush finds new work by itself.
  // Without a `schedule_` the work waits until something else flushes.
  if (!flushing_ && !scheduled_ && schedule_) {
    scheduled_ = true;
    schedule_();
  }
}

void Root::flush() {
  scheduled_ = false;
  // An effect or handler run by the loop below may come back here; the outer loop picks up what it
  // marked.
  if (flushing_) return;
  flushing_ = true;
  do {
    auto started = work_clock();
    // A flush with nothing to render leaves the figures of the last render.
    const bool rendering = !dirty_.empty() || !patch_.empty();
    // Outer components go first: their render may also render or unmount a marked component inside
    // them, which takes its entry off and saves a second render.
    while (!dirty_.empty()) {
      auto* state = dirty_.begin()->second;
      // Taken off before the render, so that a write during the render can mark the component
      // again.
      dirty_.erase(dirty_.begin());
      Instance& inst = *state->instance;
      render_component(inst, dom_parent(&inst), false, dom_after(&inst));
    }
    if (rendering) send(started);
    // The list is taken whole, so work queued by this work waits for the next round and the patch
    // sent there.
    auto after = std::exchange(after_patch_, {});
    for (auto& f : after) f();
    // The rest is in the page: what waited renders in the next round.
    if (dirty_.empty()) dirty_.merge(later_);
  } while (!dirty_.empty() || !after_patch_.empty());
  flushing_ = false;
}

void Root::send(std::chrono::nanoseconds started) {
  last_ops_ = patch_.size();
  if (!patch_.empty()) page_->apply(patch_.take());
  // Read after `apply`, so the figure covers handing the patch over as well as building it.
  last_work_ = work_clock() - started;
}

void Root::dispatch(std::uint32_t node, dom::Event& event, bool bubbles) {
  auto it = elements_.find(node);
  // The page may still report an event on a node the host has removed meanwhile; it is ignored.
  if (it == elements_.end()) return;
  // Collected first: what a handler changes renders only at the flush below.
  std::vector<std::vector<std::shared_ptr<dom::Handler>>> path;
  for (Instance* i = it->second; i; i = i->parent) {
    if (i->kind != NodeKind::Tag) continue;
    std::vector<std::shared_ptr<dom::Handler>> here;
    for (const auto& l : i->element.node().listeners) {
      // Copying the shared pointers keeps each handler alive through the loop below, even if its
      // element is replaced.
      if (l.kind == event.kind && l.handler) here.push_back(l.handler);
    }
    if (!here.empty()) path.push_back(std::move(here));
    // Reached after the first tag, the target itself, so an event that doesn't bubble runs only
    // the target's own handlers.
    if (!bubbles) break;
  }
  for (auto& handlers : path) {
    for (auto& h : handlers) (*h)(event);
    // Checked once per node: stopping the propagation spares the nodes further up, but the
    // remaining handlers of the same node still run.
    if (event.propagation_stopped()) break;
  }
  flush();
}

// Looks from the focused node upwards for a `keydown` listener that takes the key. If there is
// one, the event travels the whole path from the focused node, so inner handlers see it first and
// may stop it. The result tells the caller whether the key was used up; `event.kind` is set only
// in that case.
bool Root::take_key(std::uint32_t focused, dom::Event& event) {
  auto it = elements_.find(focused);
  if (it == elements_.end()) return false;
  for (Instance* i = it->second; i; i = i->parent) {
    if (i->kind != NodeKind::Tag) continue;
    const auto& listeners = i->element.node().listeners;
    if (std::any_of(listeners.begin(), listeners.end(), [](const dom::Listener& l) {
          return l.kind == "keydown" && l.default_action == dom::Default::Take;
        })) {
      event.kind = "keydown";
      dispatch(focused, event, true);
      return true;
    }
  }
  return false;
}

// Creates the instance and writes its page operations, placing its nodes before node `before`, or
// at the end of `parent_dom` when that is 0.
Root::InstancePtr Root::mount(const Element& e, Instance* parent, std::uint32_t parent_dom, std::uint32_t before) {
  auto inst = std::make_unique<Instance>();
  inst->kind = e.kind();
  inst->parent = parent;
  inst->element = e;
  const dom::Node& node = e.node();
  switch (node.kind) {
    case NodeKind::Text:
      inst->id = next_id_++;
      // For a text element the `tag` field holds the text itself.
      patch_.text(inst->id, node.tag);
      patch_.insert(parent_dom, inst->id, before);
      break;
    case NodeKind::Placeholder:
      inst->id = next_id_++;
      patch_.placeholder(inst->id);
      patch_.insert(parent_dom, inst->id, before);
      break;
    case NodeKind::Tag: {
      std::uint32_t id = inst->id = next_id_++;
      // Only tags are entered, so `dispatch` and `take_key` start from tags and ignore any other
      // number.
      elements_[id] = inst.get();
      patch_.create(id, node.tag, node.svg);
      for (const auto& [name, value] : node.attributes) patch_.set_attribute(id, name, value);
      for (const auto& [name, value] : node.properties) patch_.set_property(id, name, value);
      for (const auto& [kind, prevent] : page_listeners(node)) patch_.listen(id, kind, prevent);
      for (const auto& child : node.children) inst->children.push_back(mount(child, inst.get(), id, 0));
      // Inserted once complete, so the page lays it out once.
      patch_.insert(parent_dom, id, before);
      // The work keeps the id, not the instance: earlier work may have led to an unmount, and then
      // the lookup finds nothing. If the element was rendered again, the handlers of its current
      // version run.
      if (has_listener(node, "mounted")) {
        after_patch_.push_back([this, id] {
          dom::Event event;
          event.kind = "mounted";
          event.mounted = dom::Mounted(std::weak_ptr<dom::MountedTarget>(page_), id);
          auto it = elements_.find(id);
          if (it == elements_.end()) return;
          for (const auto& l : it->second->element.node().listeners) {
            if (l.kind == "mounted" && l.handler) (*l.handler)(event);
          }
        });
      }
      break;
    }
    case NodeKind::Fragment:
      // Each child goes before the same node, which keeps their order: A and then B before node 9
      // gives A, B, 9.
      for (const auto& child : node.children) inst->children.push_back(mount(child, inst.get(), parent_dom, before));
      break;
    case NodeKind::Component:
      inst->state = std::make_unique<detail::ComponentState>();
      // The state must be complete before the first render, as hooks use its root and instance.
      // The depth relies on the `parent` link set above.
      inst->state->root = this;
      inst->state->instance = inst.get();
      inst->state->depth = component_depth(inst.get());
      render_component(*inst, parent_dom, true, before);
      break;
  }
  return inst;
}

void Root::render_component(Instance& inst, std::uint32_t parent_dom, bool mounting, std::uint32_t before) {
  auto& state = *inst.state;
  // This render serves any mark already pending, whatever caused it; left in the set, the mark
  // would bring a second render.
  dirty_.erase({state.depth, &state});
  later_.erase({state.depth, &state});
  ++components_rendered_;
  const auto& call = inst.element.node().component;
  // Hooks are matched to their slots by position, so each render starts again at the first slot.
  state.cursor = 0;
  if (!state.watch) state.watch = std::make_shared<ComponentWatch>(&state);
  Element out;
  {
    // Only the component's own function runs under this tracking. Its children are mounted or
    // updated after the block, when the new subscriptions are in place.
    webui::detail::Tracking tracking(*state.watch);
    auto* outer = std::exchange(detail::rendering, &state);
    out = call.render(call.function, call.props.get());
    detail::rendering = outer;
  }
  // A watch starts out dirty, and `stale` ignores a mark no stronger than the state it finds.
  // Without this line no later change would queue the watch.
  state.watch->state = webui::detail::State::Clean;
  state.first_render = false;
  if (mounting) {
    // A component has exactly one child, the element its function returned; the update below
    // relies on it.
    inst.children.push_back(mount(out, &inst, parent_dom, before));
  } else {
    update(inst.children.front(), out, parent_dom, before);
  }
}

// Brings the instance in `slot` to `e`, reusing it when it can. `end_before` is the page node that
// follows it, 0 at the end of the parent.
void Root::update(InstancePtr& slot, const Element& e, std::uint32_t parent_dom, std::uint32_t end_before) {
  Instance& old = *slot;
  // The whole subtree is left alone here. Marked components inside it keep their entries and are
  // rendered by the flush itself.
  if (old.element == e) return;
  const dom::Node& next = e.node();
  const dom::Node& prev = old.element.node();
  bool same = prev.kind == next.kind;
  if (same && next.kind == NodeKind::Tag) same = prev.tag == next.tag && prev.svg == next.svg;
  if (same && next.kind == NodeKind::Component) same = prev.component.function == next.component.function;
  if (!same) {
    // The new nodes go in front of the old ones while those are still there to mark the place;
    // only then are the old ones removed.
    auto fresh = mount(e, old.parent, parent_dom, first_dom(old));
    unmount(std::move(slot), true);
    slot = std::move(fresh);
    return;
  }
  switch (next.kind) {
    case NodeKind::Text:
      if (prev.tag != next.tag) patch_.set_text(old.id, next.tag);
      old.element = e;
      break;
    case NodeKind::Placeholder:
      old.element = e;
      break;
    case NodeKind::Tag:
      update_tag(old, e);
      break;
    case NodeKind::Fragment:
      old.element = e;
      reconcile(old, old.children, next.children, parent_dom, end_before);
      break;
    case NodeKind::Component: {
      const std::pair key{old.state->depth, old.state.get()};
      bool dirty = dirty_.contains(key) || later_.contains(key);
      // Compared before the element is replaced, as `prev` refers into the one about to be
      // released.
      bool equal = prev.component.equal(prev.component.props.get(), next.component.props.get());
      old.element = e;
      // Equal properties spare the render unless the component is marked. A marked one is rendered
      // now, which also clears its mark.
      if (equal && !dirty) break;
      render_component(old, parent_dom, false, end_before);
      break;
    }
  }
}

// Writes only the differences, in two passes per group: one over the new entries for what was
// added or changed, one over the old for what is gone.
void Root::update_tag(Instance& inst, const Element& e) {
  const dom::Node& prev = inst.element.node();
  const dom::Node& next = e.node();
  std::uint32_t id = inst.id;
  for (const auto& [name, value] : next.attributes) {
    auto it = std::find_if(prev.attributes.begin(), prev.attributes.end(), [&](const auto& a) { return a.first == name; });
    if (it == prev.attributes.end() || it->second != value) patch_.set_attribute(id, name, value);
  }
  for (const auto& [name, value] : prev.attributes) {
    auto it = std::find_if(next.attributes.begin(), next.attributes.end(), [&](const auto& a) { return a.first == name; });
    if (it == next.attributes.end()) patch_.remove_attribute(id, name);
  }
  for (const auto& [name, value] : next.properties) {
    auto it = std::find_if(prev.properties.begin(), prev.properties.end(), [&](const auto& a) { return a.first == name; });
    if (it == prev.properties.end() || it->second != value) patch_.set_property(id, name, value);
  }
  for (const auto& [name, value] : prev.properties) {
    auto it = std::find_if(next.properties.begin(), next.properties.end(), [&](const auto& a) { return a.first == name; });
    if (it == next.properties.end()) patch_.reset_property(id, name);
  }
  auto before = page_listeners(prev);
  auto after = page_listeners(next);
  for (const auto& [kind, prevent] : after) {
    auto it = std::find_if(before.begin(), before.end(), [&](const auto& l) { return l.first == kind; });
    // Sent again when only the flag changed. A new handler for the same kind needs no operation,
    // because `dispatch` reads handlers from the host's element.
    if (it == before.end() || it->second != prevent) patch_.listen(id, kind, prevent);
  }
  for (const auto& [kind, prevent] : before) {
    auto it = std::find_if(after.begin(), after.end(), [&](const auto& l) { return l.first == kind; });
    if (it == after.end()) patch_.unlisten(id, kind);
  }
  // The old node's children stay alive until the reconcile has compared them.
  Element old = std::exchange(inst.element, e);
  // The children's nodes run to the end of this tag, hence the 0.
  reconcile(inst, inst.children, next.children, id, 0);
}

void Root::reconcile(Instance& parent, std::vector<InstancePtr>& old, const std::vector<Element>& next,
                     std::uint32_t parent_dom, std::uint32_t end_before) {
  // Keys are used only if every child on both sides has one; a single child without a key makes
  // the whole list go by position.
  auto keyed = [](auto first, auto last, auto key_of) {
    return std::all_of(first, last, [&](const auto& x) { return key_of(x).has_value(); });
  };
  if (!old.empty() && !next.empty() &&
      keyed(old.begin(), old.end(), [](const InstancePtr& i) -> const auto& { return i->element.key(); }) &&
      keyed(next.begin(), next.end(), [](const Element& e) -> const auto& { return e.key(); })) {
    reconcile_keyed(parent, old, next, parent_dom, end_before);
    return;
  }
  std::size_t common = std::min(old.size(), next.size());
  for (std::size_t i = 0; i < common; ++i) {
    // The next old sibling hasn't been touched yet, so its first node still marks the end of this
    // child. Surplus old children serve as that mark too, which is why they are removed only after
    // this loop.
    update(old[i], next[i], parent_dom, i + 1 < old.size() ? first_dom(*old[i + 1]) : end_before);
  }
  while (old.size() > next.size()) {
    unmount(std::move(old.back()), true);
    old.pop_back();
  }
  for (std::size_t i = common; i < next.size(); ++i) old.push_back(mount(next[i], &parent, parent_dom, end_before));
}

// Trims the common start and end, then reuses the middle by key and moves as few children as
// possible. From A B C D to A C B D, `pre` and `suf` are 1 and `source` is 2, 1. B stays, and C
// alone is moved before it.
void Root::reconcile_keyed(Instance& parent, std::vector<InstancePtr>& old, const std::vector<Element>& next,
                           std::uint32_t parent_dom, std::uint32_t end_before) {
  const std::size_t n_old = old.size();
  const std::size_t n_new = next.size();
  auto key_old = [&](std::size_t i) -> const std::string& { return *old[i]->element.key(); };
  auto key_new = [&](std::size_t j) -> const std::string& { return *next[j].key(); };

  std::size_t pre = 0;
  while (pre < n_old && pre < n_new && key_old(pre) == key_new(pre)) ++pre;
  // The limits leave out what the start already matched, so no child counts twice: from A to A A,
  // `pre` is 1 and `suf` stays 0.
  std::size_t suf = 0;
  while (suf < n_old - pre && suf < n_new - pre && key_old(n_old - 1 - suf) == key_new(n_new - 1 - suf)) ++suf;

  // The middle: which old instance each new child reuses, if any.
  const std::size_t mid_old_end = n_old - suf;
  const std::size_t mid_new_end = n_new - suf;
  // The keys are views into the old instances' strings, so the map must not be used once the
  // unmounts below have begun.
  std::unordered_map<std::string_view, std::size_t> old_index;
  // With duplicate keys `emplace` keeps the first old child; the others are never claimed and get
  // unmounted.
  for (std::size_t i = pre; i < mid_old_end; ++i) old_index.emplace(key_old(i), i);
  std::vector<long> source(mid_new_end - pre, -1);
  std::vector<bool> taken(n_old, false);
  for (std::size_t j = pre; j < mid_new_end; ++j) {
    auto it = old_index.find(key_new(j));
    // A key that occurs twice among the new children reuses the old instance once; the second is
    // mounted afresh.
    if (it != old_index.end() && !taken[it->second]) {
      source[j - pre] = static_cast<long>(it->second);
      taken[it->second] = true;
    }
  }
  for (std::size_t i = pre; i < mid_old_end; ++i) {
    if (!taken[i]) unmount(std::move(old[i]), true);
  }
  auto stays = longest_increasing(source);

  // From the end backwards, so that `before` always names a node already in
  // its final place.
  std::vector<InstancePtr> result(n_new);
  std::uint32_t before = end_before;
  for (std::size_t k = n_new; k-- > mid_new_end;) {
    // Matched by distance from the end: with five old and four new children, new child 3 takes old
    // child 4.
    result[k] = std::move(old[n_old - (n_new - k)]);
    update(result[k], next[k], parent_dom, before);
    before = first_dom(*result[k]);
  }
  for (std::size_t j = mid_new_end; j-- > pre;) {
    long src = source[j - pre];
    if (src < 0) {
      result[j] = mount(next[j], &parent, parent_dom, before);
    } else {
      result[j] = std::move(old[static_cast<std::size_t>(src)]);
      // Moved before it is updated: if the update replaces the instance, the new nodes go where
      // the old ones stand, which must be the final place by then.
      if (!stays[j - pre]) move(*result[j], parent_dom, before);
      update(result[j], next[j], parent_dom, before);
    }
    // Read after the update, which may have replaced the first node.
    before = first_dom(*result[j]);
  }
  for (std::size_t j = pre; j-- > 0;) {
    result[j] = std::move(old[j]);
    update(result[j], next[j], parent_dom, before);
    before = first_dom(*result[j]);
  }
  // Until here the parent's list has empty slots, so nothing called above may search it with
  // `dom_after`; that is why positions are handed down as parameters.
  old = std::move(result);
}

void Root::move(Instance& inst, std::uint32_t parent_dom, std::uint32_t before) {
  switch (inst.kind) {
    case NodeKind::Fragment:
    case NodeKind::Component:
      // Each child is put before the same node in turn, so they keep their order.
      for (auto& child : inst.children) move(*child, parent_dom, before);
      break;
    default:
      patch_.insert(parent_dom, inst.id, before);
      break;
  }
}

// Takes the instance over and destroys it on return. `remove_dom` is false below a tag that is
// itself being removed.
void Root::unmount(InstancePtr inst, bool remove_dom) {
  switch (inst->kind) {
    case NodeKind::Tag:
      if (remove_dom) patch_.remove(inst->id);
      elements_.erase(inst->id);
      // The page drops everything under a removed tag, so the children only have to release what
      // the host holds for them.
      for (auto& child : inst->children) unmount(std::move(child), false);
      break;
    case NodeKind::Text:
    case NodeKind::Placeholder:
      if (remove_dom) patch_.remove(inst->id);
      break;
    case NodeKind::Fragment:
      for (auto& child : inst->children) unmount(std::move(child), remove_dom);
      break;
    case NodeKind::Component: {
      // Children go first, so the drop actions of inner components run before those of the outer
      // one.
      for (auto& child : inst->children) unmount(std::move(child), remove_dom);
      auto& state = *inst->state;
      dirty_.erase({state.depth, &state});
      later_.erase({state.depth, &state});
      // The last action registered runs first, while the hook values it may use are still alive;
      // these are released afterwards, also from the last to the first.
      for (auto it = state.drops.rbegin(); it != state.drops.rend(); ++it) (*it)();
      if (state.watch) {
        static_cast<ComponentWatch&>(*state.watch).forget();
        state.watch->dispose();
        state.watch.reset();
      }
      while (!state.hooks.empty()) state.hooks.pop_back();
      break;
    }
  }
}

// ---- Hooks

void use_drop(std::function<void()> action) {
  auto& s = detail::current();
  // The slot remembers that the action was registered, so the one from the first render is kept,
  // with what it captured then, and those of later renders are ignored.
  auto& registered = use_hook<bool>([] { return false; });
  if (!registered) {
    registered = true;
    s.drops.push_back(std::move(action));
  }
}

void use_effect(std::move_only_function<void()> body) {
  auto& s = detail::current();
  // Must be read before `use_hook` moves the cursor: a cursor at the end of the list means that
  // the slot doesn't exist yet.
  bool first = s.cursor == s.hooks.size();
  use_hook<std::optional<Effect>>([] { return std::optional<Effect>(); });
  if (!first) return;
  // The weak pointer lets the slot go with its component: if that is unmounted before the patch is
  // sent, the effect is never started.
  std::weak_ptr<std::optional<Effect>> slot = std::static_pointer_cast<std::optional<Effect>>(s.hooks[s.cursor - 1]);
  // `std::function` needs a callable that can be copied and the body can only be moved, so it is
  // shared.
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(body));
  detail::after_patch(s, [slot, shared] {
    // Making the `Effect` runs the body at once; from then on changes in what it read run it
    // again, independently of renders.
    if (auto effect = slot.lock()) effect->emplace([shared] { (*shared)(); });
  });
}

// Read when the component is marked, so it delays later renders, not the one now running.
void render_after_the_rest() { detail::current().later = true; }

std::shared_ptr<Page> use_page() { return detail::current().root->page_handle(); }

Root& use_root() { return *detail::current().root; }

runtime::async::Scope& use_scope() {
  auto& s = detail::current();
  if (s.cursor == s.hooks.size()) s.hooks.push_back(std::make_shared<runtime::async::Scope>());
  // The cast trusts the position alone, so a component must call its hooks in the same order at
  // every render. The scope lives in the list until the component is unmounted.
  return *std::static_pointer_cast<runtime::async::Scope>(s.hooks[s.cursor++]);
}

}  // namespace webui::render
