/*
 * Keeps a page as a table of nodes in memory, changes it by applying JSON patches, and answers
 * queries about the result. Document owns a Page and a render::Root that writes to it; flush makes
 * the root bring the table up to date through Page::apply. A Node is just a document pointer and
 * an id, so its methods look the node up in the shared table at each call. Node 0 stands for the
 * page itself, and searches and markup leave it out. Events go the other way, from Node::fire to
 * the root's dispatch. Requests to the window are recorded or queued in Page until the caller
 * reads or answers them.
 */
#include "webui/headless.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "runtime/async.hpp"

namespace webui::headless {

namespace {

// One entry of the node table. Which fields count depends on kind: tag and attributes for an
// element, text for a text node, neither for a placeholder. Children are ids rather than pointers,
// looked up in the table when needed.
struct DomNode {
  enum class Kind { Element, Text, Placeholder } kind = Kind::Element;
  std::string tag;
  bool svg = false;
  std::string text;
  // A list rather than a map, so the markup shows attributes in the order in which they were first
  // set.
  std::vector<std::pair<std::string, std::string>> attributes;
  nlohmann::json properties = nlohmann::json::object();
  std::map<std::string, bool, std::less<>> listening;  // kind -> prevents the default
  // Has a meaning only while attached is true; detach leaves the old id here.
  std::uint32_t parent = 0;
  bool attached = false;
  std::vector<std::uint32_t> children;
};

// Serves both text and attribute values in double quotes, which is why the quote is replaced too.
// It reads the source one character at a time, so the ampersands it writes are not escaped again.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Events the page reports without bubbling (DOM events that do not bubble).
bool bubbles(std::string_view kind) {
  static constexpr std::string_view flat[] = {
      "mouseenter", "mouseleave", "focus", "blur", "load", "error", "scroll", "resize",
      "loadedmetadata", "loadeddata", "canplay", "play", "pause", "ended", "timeupdate", "seeked", "seeking"};
  // A kind that is not in the list counts as bubbling, unknown names included.
  return std::find(std::begin(flat), std::end(flat), kind) == std::end(flat);
}

}  // namespace

struct Document::Page final : render::Page {
  std::unordered_map<std::uint32_t, DomNode> nodes;
  std::size_t created = 0;
  std::size_t removed = 0;
  std::string title;
  int focus_requests = 0;
  std::optional<std::uint32_t> focused;
  std::vector<Evaluated> evaluated;
  std::size_t patches = 0;
  // Unanswered requests, oldest first: choose_folder appends, answer_folder_chooser takes from the
  // front.
  std::deque<dom::Reply<std::optional<std::filesystem::path>>::Replier> folder_choosers;
  std::unordered_map<std::uint32_t, dom::Rect> rects;
  std::map<std::string, asset::Handler, std::less<>> assets;

  // Makes the entry for node 0, so that an insert at the top level finds its parent. It is marked
  // attached although it stands in no list of children.
  Page() { nodes[0].attached = true; }

  // Takes a node out of its parent's list but keeps its entry, so that an insert can place it
  // again. A node that is not attached is left alone, because its parent id says nothing then.
  void detach(std::uint32_t id) {
    auto& n = nodes.at(id);
    if (!n.attached) return;
    auto& siblings = nodes.at(n.parent).children;
    // Relies on attached meaning that the id is in this list; erasing end() would be undefined
    // behaviour.
    siblings.erase(std::find(siblings.begin(), siblings.end(), id));
    n.attached = false;
  }

  // Erases a node and everything under it, children first, and counts each one. It does not touch
  // the parent's list, so detach has to run before it. An unknown id is ignored.
  void forget(std::uint32_t id) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return;
    // Erasing other entries of an unordered_map leaves this iterator, and the list being walked,
    // valid.
    for (auto child : it->second.children) forget(child);
    ++removed;
    nodes.erase(it);
  }

  // Each operation is an array of a code letter, a node id and the arguments. They run in order,
  // so a node must be made by c, t or m before another operation names it; at() throws otherwise.
  // A letter without a case is passed over.
  void apply(std::string patch) override {
    ++patches;
    auto ops = nlohmann::json::parse(patch);
    for (const auto& op : ops) {
      const std::string& code = op[0].get_ref<const std::string&>();
      auto id = op[1].get<std::uint32_t>();
      switch (code[0]) {
        case 'c': {
          auto& n = nodes[id];
          n.tag = op[2].get<std::string>();
          n.svg = op[3].get<int>() == 1;
          ++created;
          break;
        }
        case 't': {
          auto& n = nodes[id];
          n.kind = DomNode::Kind::Text;
          n.text = op[2].get<std::string>();
          ++created;
          break;
        }
        case 'm':
          nodes[id].kind = DomNode::Kind::Placeholder;
          ++created;
          break;
        // Here id is the parent: ["i", 4, 9, 7] puts node 9 under node 4, just before node 7. A
        // last value of 0 appends.
        case 'i': {
          auto child = op[2].get<std::uint32_t>();
          auto before = op[3].get<std::uint32_t>();
          // Detaching first lets the same operation move a node. It must come before the search
          // for the place, since erasing from the same vector would invalidate the position found.
          detach(child);
          auto& siblings = nodes.at(id).children;
          auto at = before == 0 ? siblings.end() : std::find(siblings.begin(), siblings.end(), before);
          siblings.insert(at, child);
          auto& c = nodes.at(child);
          c.parent = id;
          c.attached = true;
          break;
        }
        case 'd':
          detach(id);
          forget(id);
          break;
        case 's':
          nodes.at(id).text = op[2].get<std::string>();
          break;
        case 'a': {
          auto& attrs = nodes.at(id).attributes;
          auto name = op[2].get<std::string>();
          auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == name; });
          if (it == attrs.end()) {
            attrs.emplace_back(name, op[3].get<std::string>());
          } else {
            it->second = op[3].get<std::string>();
          }
          break;
        }
        case 'r': {
          auto& attrs = nodes.at(id).attributes;
          auto name = op[2].get<std::string>();
          std::erase_if(attrs, [&](const auto& a) { return a.first == name; });
          break;
        }
        case 'p':
          nodes.at(id).properties[op[2].get<std::string>()] = op[3];
          break;
        case 'q':
          nodes.at(id).properties.erase(op[2].get<std::string>());
          break;
        case 'l':
          nodes.at(id).listening[op[2].get<std::string>()] = op[3].get<int>() == 1;
          break;
        case 'u': {
          auto& l = nodes.at(id).listening;
          if (auto it = l.find(op[2].get<std::string>()); it != l.end()) l.erase(it);
          break;
        }
      }
    }
  }

  // Runs nothing. The script is kept beside its Evaluation with the patch count of this moment, so
  // that the order of scripts and patches can be checked later.
  render::Evaluation evaluate(std::string script) override {
    render::Evaluation e;
    evaluated.push_back({std::move(script), e, patches});
    return e;
  }
  void set_title(std::string t) override { title = std::move(t); }
  void focus_window() override { ++focus_requests; }
  dom::Reply<std::optional<std::filesystem::path>> choose_folder(std::string) override {
    dom::Reply<std::optional<std::filesystem::path>> reply;
    folder_choosers.push_back(reply.replier());
    return reply;
  }
  void add_asset_handler(std::string name, asset::Handler handler) override { assets[std::move(name)] = std::move(handler); }
  void remove_asset_handler(std::string_view name) override {
    if (auto it = assets.find(name); it != assets.end()) assets.erase(it);
  }

  // Answers at once. A node that is unknown or detached fails; an attached one for which set_rect
  // gave nothing gets a default rectangle.
  dom::Reply<runtime::Result<dom::Rect>> client_rect(std::uint32_t node) override {
    if (!nodes.contains(node) || !nodes.at(node).attached) {
      return dom::Reply<runtime::Result<dom::Rect>>::ready(runtime::fail("The element is not in the page."));
    }
    auto it = rects.find(node);
    return dom::Reply<runtime::Result<dom::Rect>>::ready(it == rects.end() ? dom::Rect{} : it->second);
  }
  dom::Reply<runtime::Result<void>> focus(std::uint32_t node) override {
    if (!nodes.contains(node)) {
      return dom::Reply<runtime::Result<void>>::ready(runtime::fail("The element is not in the page."));
    }
    focused = node;
    return dom::Reply<runtime::Result<void>>::ready({});
  }

  // Goes depth first, so the pieces join in document order. Placeholders add nothing.
  void collect_text(std::uint32_t id, std::string& out) const {
    const auto& n = nodes.at(id);
    if (n.kind == DomNode::Kind::Text) out += n.text;
    for (auto c : n.children) collect_text(c, out);
  }

  // Visits a node before its children, which gives the searches their document order. Node 0 is
  // not reported, but its children are. The callback must not change the tree, because references
  // into it are held during the walk.
  void walk(std::uint32_t id, const std::function<void(std::uint32_t, const DomNode&)>& f) const {
    const auto& n = nodes.at(id);
    if (id != 0 && n.kind == DomNode::Kind::Element) f(id, n);
    for (auto c : n.children) walk(c, f);
  }

  // Prints attributes but not properties, so a live field value does not show here. Each element
  // gets a closing tag, even one that HTML writes without.
  void markup(std::uint32_t id, std::string& out) const {
    const auto& n = nodes.at(id);
    switch (n.kind) {
      case DomNode::Kind::Text: out += escape(n.text); return;
      case DomNode::Kind::Placeholder: out += "<!---->"; return;
      case DomNode::Kind::Element: break;
    }
    if (id != 0) {
      out += '<' + n.tag;
      for (const auto& [name, value] : n.attributes) out += ' ' + name + "=\"" + escape(value) + '"';
      out += '>';
    }
    for (auto c : n.children) markup(c, out);
    if (id != 0) out += "</" + n.tag + '>';
  }
};

// ---- Node

namespace {
// Compares whole words between spaces: in "row selected" the first word is "row", then four
// characters are dropped and "selected" is compared. "sel" matches neither.
bool has_class(const DomNode& n, std::string_view name) {
  for (const auto& [attr, value] : n.attributes) {
    if (attr != "class") continue;
    std::string_view s = value;
    while (!s.empty()) {
      auto space = s.find(' ');
      if (s.substr(0, space) == name) return true;
      if (space == std::string_view::npos) break;
      s.remove_prefix(space + 1);
    }
  }
  return false;
}
}  // namespace

std::string Node::tag() const {
  doc_->flush();
  const auto& n = doc_->page_->nodes.at(id_);
  switch (n.kind) {
    case DomNode::Kind::Text: return "#text";
    case DomNode::Kind::Placeholder: return "#placeholder";
    default: return n.tag;
  }
}

// Needs no flush: the flag is set when the element is created, and no other operation changes it.
bool Node::svg() const { return doc_->page_->nodes.at(id_).svg; }

std::string Node::text() const {
  doc_->flush();
  std::string out;
  doc_->page_->collect_text(id_, out);
  return out;
}

std::optional<std::string> Node::attr(std::string_view name) const {
  doc_->flush();
  for (const auto& [n, v] : doc_->page_->nodes.at(id_).attributes) {
    if (n == name) return v;
  }
  return std::nullopt;
}

bool Node::has_class(std::string_view name) const {
  doc_->flush();
  return headless::has_class(doc_->page_->nodes.at(id_), name);
}

// A missing property gives a null value, so it looks the same as one set to null.
nlohmann::json Node::prop(std::string_view name) const {
  doc_->flush();
  const auto& props = doc_->page_->nodes.at(id_).properties;
  auto it = props.find(name);
  return it == props.end() ? nlohmann::json() : *it;
}

bool Node::listens(std::string_view kind) const {
  doc_->flush();
  const auto& l = doc_->page_->nodes.at(id_).listening;
  return l.find(kind) != l.end();
}

bool Node::prevents(std::string_view kind) const {
  doc_->flush();
  const auto& l = doc_->page_->nodes.at(id_).listening;
  auto it = l.find(kind);
  return it != l.end() && it->second;
}

std::vector<Node> Node::children() const {
  doc_->flush();
  std::vector<Node> out;
  for (auto c : doc_->page_->nodes.at(id_).children) out.emplace_back(doc_, c);
  return out;
}

// A detached node gives an empty handle. Node 0 counts as attached with parent 0, so a climb
// through parent() has to stop at id 0.
Node Node::parent() const {
  doc_->flush();
  const auto& n = doc_->page_->nodes.at(id_);
  return n.attached ? Node(doc_, n.parent) : Node();
}

void Node::fire(std::string kind, const nlohmann::json& data) const {
  auto event = dom::Event::from_page(std::move(kind), data);
  fire(event);
}

void Node::fire(dom::Event& event) const {
  // The event has to meet the handlers of the latest render. What the handlers change is rendered
  // by a later flush, such as that of the next query.
  doc_->flush();
  doc_->root_->dispatch(id_, event, bubbles(event.kind));
}

// Writes the value straight into the table, as typing would, without a patch. It comes before the
// event, so a handler that looks at the field finds the new value.
void Node::input(std::string value) const {
  doc_->flush();
  doc_->page_->nodes.at(id_).properties["value"] = value;
  fire("input", {{"value", value}});
}

void Node::key_down(std::string key, std::string code, dom::Modifiers m) const {
  fire("keydown", {{"key", key}, {"code", code}, {"alt", m.alt}, {"ctrl", m.ctrl}, {"meta", m.meta}, {"shift", m.shift}});
}

// ---- Document

Document::Document(dom::Element app) : page_(std::make_shared<Page>()) {
  root_ = std::make_unique<render::Root>(page_, std::move(app));
  // What changes outside an event (a task, a timer) renders on the next turn
  // of the UI context, as in the window.
  root_->on_invalidate([this] {
    // The task can run after the document is gone, so it checks the page through a weak pointer
    // before it touches this.
    runtime::async::post([alive = std::weak_ptr<Page>(page_), this] {
      if (alive.lock()) flush();
    });
  });
}

// Drops the root while the page still exists, so the root has a page to act on while it is torn
// down.
Document::~Document() { root_.reset(); }

void Document::render(dom::Element app) { root_->render(std::move(app)); }
void Document::flush() { root_->flush(); }

Node Document::root() { return Node(this, 0); }

std::vector<Node> Document::by_class(std::string_view name) {
  flush();
  std::vector<Node> out;
  page_->walk(0, [&](std::uint32_t id, const DomNode& n) {
    if (has_class(n, name)) out.emplace_back(this, id);
  });
  return out;
}

std::vector<Node> Document::by_tag(std::string_view tag) {
  flush();
  std::vector<Node> out;
  page_->walk(0, [&](std::uint32_t id, const DomNode& n) {
    if (n.tag == tag) out.emplace_back(this, id);
  });
  return out;
}

std::vector<Node> Document::by_attr(std::string_view name, std::string_view value) {
  flush();
  std::vector<Node> out;
  page_->walk(0, [&](std::uint32_t id, const DomNode& n) {
    for (const auto& [a, v] : n.attributes) {
      // An attribute name occurs once in a node's list, since setting it again overwrites the
      // value, so a node is added at most once.
      if (a == name && v == value) out.emplace_back(this, id);
    }
  });
  return out;
}

// Compares the whole text under each element. A div that holds just a span with "Save" therefore
// gives both, the div first.
std::vector<Node> Document::by_text(std::string_view text) {
  flush();
  std::vector<Node> out;
  page_->walk(0, [&](std::uint32_t id, const DomNode&) {
    std::string t;
    page_->collect_text(id, t);
    if (t == text) out.emplace_back(this, id);
  });
  return out;
}

Node Document::find(std::string_view class_name) {
  auto all = by_class(class_name);
  return all.empty() ? Node() : all.front();
}

std::string Document::html() {
  flush();
  std::string out;
  page_->markup(0, out);
  return out;
}

std::size_t Document::created() const { return page_->created; }
std::size_t Document::removed() const { return page_->removed; }
const std::string& Document::title() const { return page_->title; }
int Document::window_focus_requests() const { return page_->focus_requests; }
std::optional<std::uint32_t> Document::focused() const { return page_->focused; }
std::vector<Evaluated>& Document::evaluated() { return page_->evaluated; }
std::size_t Document::patches() const { return page_->patches; }

// Passing no folder answers as a cancelled dialog would. Returns false when no request is open.
bool Document::answer_folder_chooser(std::optional<std::filesystem::path> folder) {
  if (page_->folder_choosers.empty()) return false;
  // The request leaves the queue before it is answered, so a view that asks again in response adds
  // to a queue that is already up to date.
  auto replier = std::move(page_->folder_choosers.front());
  page_->folder_choosers.pop_front();
  replier.answer(std::move(folder));
  flush();
  return true;
}

std::size_t Document::open_folder_choosers() const { return page_->folder_choosers.size(); }

void Document::set_rect(Node node, dom::Rect rect) { page_->rects[node.id()] = rect; }

std::future<asset::Response> Document::fetch(asset::Request request) {
  auto promise = std::make_shared<std::promise<asset::Response>>();
  auto future = promise->get_future();
  // The first path segment picks the handler: "/media/7/a.wav" gives "media". The handler still
  // gets the whole request. The path must not be empty, as substr would throw.
  auto name = std::string_view(request.path).substr(1);
  name = name.substr(0, name.find('/'));
  auto it = page_->assets.find(name);
  if (it == page_->assets.end()) {
    promise->set_value(asset::Response{.status = 404, .content_type = "text/plain", .headers = {}, .bytes = "Not found", .file = {}});
    return future;
  }
  // The promise is shared so that it outlives this call until the handler answers. The handler has
  // to answer once; a second set_value throws.
  it->second(request, [promise](asset::Response r) { promise->set_value(std::move(r)); });
  return future;
}

}  // namespace webui::headless
