// The headless renderer: the same components render into an in-memory
// document that applies the very patches the page script applies, so a view's
// markup and handlers are tested without a display. Tests query it (by class,
// tag, text, attribute), dispatch events into it, and answer what the views
// ask of the window (scripts, the folder chooser, element rectangles).
//
// Threads: UI thread only (asset handlers may answer from any thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webui/dom.hpp"
#include "webui/render.hpp"

namespace webui::headless {

class Document;

// One node of the document; a handle that stays valid while the document
// lives (a removed node keeps its last state but has no parent).
class Node {
 public:
  Node() = default;
  Node(Document* doc, std::uint32_t id) : doc_(doc), id_(id) {}

  explicit operator bool() const { return doc_ != nullptr; }
  std::uint32_t id() const { return id_; }
  // The element name ("div", "path"); "#text" and "#placeholder" otherwise.
  std::string tag() const;
  bool svg() const;
  // The text of the node and everything under it.
  std::string text() const;
  std::optional<std::string> attr(std::string_view name) const;
  bool has_class(std::string_view name) const;
  nlohmann::json prop(std::string_view name) const;
  // Whether the page would report `kind` here, and prevent its default.
  bool listens(std::string_view kind) const;
  bool prevents(std::string_view kind) const;
  std::vector<Node> children() const;
  Node parent() const;

  // Events as the page reports them: `data` in the page's report form (see
  // dom::Event::from_page) or a prepared event.
  void fire(std::string kind, const nlohmann::json& data = nlohmann::json::object()) const;
  void fire(dom::Event& event) const;
  void click() const { fire("click"); }
  // The field's live value becomes `value`, then "input" is reported.
  void input(std::string value) const;
  void key_down(std::string key, std::string code, dom::Modifiers modifiers = {}) const;

  friend bool operator==(const Node& a, const Node& b) { return a.id_ == b.id_ && a.doc_ == b.doc_; }

 private:
  Document* doc_ = nullptr;
  std::uint32_t id_ = 0;
};

struct Evaluated {
  std::string script;
  render::Evaluation evaluation;
  // How many patches the page had applied when the script was handed over.
  std::size_t after_patches = 0;
};

class Document {
 public:
  explicit Document(dom::Element app);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Renders `app` in place of the top element.
  void render(dom::Element app);
  // Renders what changed (every query flushes first).
  void flush();

  Node root();
  // Elements in document order that have the class / the tag / this
  // attribute value / exactly this text (including descendants' text).
  std::vector<Node> by_class(std::string_view name);
  std::vector<Node> by_tag(std::string_view tag);
  std::vector<Node> by_attr(std::string_view name, std::string_view value);
  std::vector<Node> by_text(std::string_view text);
  // The first element with the class; fails the lookup with an empty handle.
  Node find(std::string_view class_name);
  // The markup of the whole document (text escaped), for reading failures.
  std::string html();

  // Nodes the patches created and removed since the start.
  std::size_t created() const;
  std::size_t removed() const;

  // Window services the views asked for.
  const std::string& title() const;
  int window_focus_requests() const;
  std::optional<std::uint32_t> focused() const;
  std::vector<Evaluated>& evaluated();
  // How many patches the page has applied.
  std::size_t patches() const;
  // Answers the oldest open folder-chooser request.
  bool answer_folder_chooser(std::optional<std::filesystem::path> folder);
  std::size_t open_folder_choosers() const;
  void set_rect(Node node, dom::Rect rect);
  // A request under the scheme, answered by the registered asset handler.
  std::future<asset::Response> fetch(asset::Request request);

  render::Root& renderer() { return *root_; }

  struct Page;

 private:
  friend class Node;
  std::shared_ptr<Page> page_;
  std::unique_ptr<render::Root> root_;
};

}  // namespace webui::headless
