#include "app/views/title_editor.hpp"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/views/editor.hpp"
#include "runtime/text.hpp"
#include "webui/render.hpp"

namespace velmorin::views::export_ {

namespace {

using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

// What the title editor keeps while it is mounted.
struct Editing {
  std::string typed;
  bool done = false;
  std::string suggestion;
};

}  // namespace

Element TitleEditor(const TitleEditorProps& props) {
  auto& app = webui::render::use_context<state::App>();
  auto& scope = webui::render::use_scope();
  auto page = webui::render::use_page();
  auto editing = webui::render::use_hook<std::shared_ptr<Editing>>(
      [&] { return std::make_shared<Editing>(Editing{props.title, false, props.suggested}); });

  const std::size_t index = props.index;
  const std::size_t rows = props.rows;
  // Saves once: the blur that follows Enter, Tab or Escape finds it done.
  auto commit = [app, editing, index](bool accept, std::optional<std::size_t> next) mutable {
    if (editing->done) return;
    editing->done = true;
    std::string text = editing->typed;
    if (accept && runtime::text::trim(text).empty()) text = editing->suggestion;
    webui::batch([&] {
      app.set_title(index, text);
      if (next) {
        app.edit_title(*next);
      } else {
        app.close_title_editor();
      }
    });
    if (!next) app.focus_root();
  };

  // The typed text lives in the field: writing it back at every keystroke
  // would undo keys typed while the render was on its way and move the caret.
  return el("input")
      .cls("title-input")
      .value(props.title)
      .attr("placeholder",
            editing->suggestion.empty() ? std::string("Title") : fmt::format("{} (Tab to accept)", editing->suggestion))
      .on("mounted", focus_field(scope, page))
      .on("input", [editing](Event& e) { editing->typed = e.value; })
      .on("click", [](Event& e) { e.stop_propagation(); })
      .on("blur", [commit](Event&) mutable { commit(false, std::nullopt); })
      .on(
          "keydown",
          [app, editing, commit, index, rows](Event& e) mutable {
            e.stop_propagation();
            if (e.key == "Enter") {
              commit(false, index + 1 < rows ? std::optional(index + 1) : std::nullopt);
            } else if (e.key == "Tab") {
              std::optional<std::size_t> next;
              if (e.modifiers.shift) {
                if (index > 0) next = index - 1;
              } else if (index + 1 < rows) {
                next = index + 1;
              }
              commit(true, next);
            } else if (e.key == "Escape") {
              if (editing->done) return;
              editing->done = true;
              app.close_title_editor();
              app.focus_root();
            }
          });
}

}  // namespace velmorin::views::export_
