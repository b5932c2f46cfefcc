/*
 * Renders the window that shows how to connect Claude and Codex to the running application.
 * ConnectWindow derives the snippets from the application's id through mcp::Connect and lays them
 * out as numbered steps inside the shared modal frame. Each Snippet keeps its own copy state: a
 * click spawns a task that runs a page script, waits for its answer and writes the state, which
 * redraws the button. Opening the config file works the same way, with its error text held in a
 * signal of the window.
 */
#include "desktop-kit/ui/connect.hpp"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop-kit/app.hpp"
#include "desktop-kit/mcp.hpp"
#include "desktop-kit/ui/escape.hpp"
#include "desktop-kit/ui/modal.hpp"
#include "runtime/async.hpp"
#include "webui/render.hpp"

namespace desktop_kit::ui::connect {

namespace {

using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

// Where the assistant's browser version lives, for the closing sentence.
constexpr std::string_view kBrowserAssistant = "https://claude.ai";

// What the copy's page script reported.
enum class Copy { NotYet, Done, Failed };

// Waits for the one boolean the script sends. A channel that closes without a message, or a reply
// of another type, counts as a failed copy, so success is shown only on a clear true. The
// arguments are taken by value because the task runs on after the click handler has returned.
runtime::async::Task<void> copy(std::shared_ptr<webui::render::Page> page, std::string script,
                                webui::Signal<Copy> state) {
  auto run = page->evaluate(std::move(script));
  auto reply = co_await run.recv();
  const bool done = reply && reply->is_boolean() && reply->get<bool>();
  state.set(done ? Copy::Done : Copy::Failed);
}

// The config file is made when it is missing and handed to the desktop's
// opener: both wait for the disk, on the blocking pool.
runtime::async::Task<void> open_config(webui::Signal<std::optional<std::string>> open_error) {
  auto opening = runtime::async::spawn_blocking([] { return mcp::open_desktop_config(); });
  auto opened = co_await std::move(opening);
  // Success writes nullopt, which removes the message of an earlier failed attempt.
  open_error.set(opened ? std::nullopt : std::optional<std::string>(opened.error().message()));
}

Element step(const char* number, std::string title, std::vector<Element> body) {
  auto out = el("div").cls("kit-connect-step");
  out.child(el("h3").add(el("span").cls("kit-connect-num").text(number), webui::dom::text(std::move(title))));
  for (auto& e : body) out.child(std::move(e));
  return out;
}

Element hint(std::string text) { return el("p").cls("kit-dlg-hint").text(std::move(text)); }

Element snippet(std::string text) { return webui::dom::component(Snippet, SnippetProps{std::move(text)}); }

}  // namespace

// Both branches of the script send an answer, which the waiting task needs to finish. The fallback
// puts the text in a temporary textarea, since execCommand copies the current selection, and then
// removes it. The `replace` handler turns invalid UTF-8 into replacement characters, where the
// default one would throw.
std::string copy_script(std::string_view text) {
  // The text goes in as a JSON string literal, so quotes and backslashes in
  // a path reach the clipboard as they are and never end the script's string.
  return "{const t=" + nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ";const fallback=()=>{const a=document.createElement('textarea');a.value=t;document.body.appendChild(a);"
         "a.select();let ok=false;try{ok=document.execCommand('copy');}catch(e){}a.remove();return ok;};"
         "if(navigator.clipboard){try{await navigator.clipboard.writeText(t);send(true);}catch(e){send(fallback());}}"
         "else{send(fallback());}}";
}

Element Snippet(const SnippetProps& props) {
  using namespace webui::render;
  auto page = use_page();
  auto& scope = use_scope();
  auto state = use_signal<Copy>([] { return Copy::NotYet; });
  // Reading the signal here ties the render to it, so the label changes when the copy task writes
  // its result. Nothing sets it back to NotYet: "Copied ✓" stays until a later copy fails.
  const Copy shown = state.get();
  auto box = el("div").cls("kit-connect-snippet");
  box.add(el("pre").text(props.text),
          el("button")
              .cls("kit-connect-copy")
              .on("click",
                  [page, &scope, state, script = copy_script(props.text)](Event&) {
                    scope.spawn(copy(page, script, state));
                  })
              .text(shown == Copy::Done ? "Copied ✓" : "Copy"));
  // "Copied ✓" only ever follows a copy the page confirmed.
  if (shown == Copy::Failed) box.child(hint("Couldn't copy this: select the text and copy it with Ctrl+C."));
  return box;
}

Element ConnectWindow(const ConnectWindowProps& props) {
  using namespace webui::render;
  // Escape reaches `on_close` through this page-wide listener; the frame below is given an empty
  // `close_keys`.
  escape::use_escape(props.on_close);
  auto hooks = modal::use_modal();
  auto& scope = use_scope();
  auto open_error = use_signal<std::optional<std::string>>([] { return std::optional<std::string>(); });

  // When there is no application identity, id and name are empty: the window still renders, but
  // its sentences lack the name and the snippets are built from an empty id.
  const app::App* identity = app::app();
  const std::string id = identity ? identity->id : std::string();
  const std::string name = identity ? identity->name : std::string();
  const mcp::Connect connect = mcp::Connect::new_(id);
  auto on_close = props.on_close;

  auto body = el("div").cls("kit-dlg-body");
  body.child(el("p").text(props.pitch));
  if (props.children) body.child(*props.children);

  std::vector<Element> first{
      el("p").cls("kit-dlg-hint").add(
          webui::dom::text(fmt::format("Open Claude’s config file, paste this in and save, then quit Claude completely "
                                       "and open it again. {} then shows under Connectors. If the file already has an ",
                                       name)),
          el("code").text("mcpServers"), webui::dom::text(" section, add just the "), el("code").text(id),
          webui::dom::text(" entry to it.")),
      snippet(connect.desktop_json),
      el("p").cls("kit-dlg-hint").add(
          webui::dom::text(fmt::format("The file: {} ", connect.config_path)),
          el("button")
              .cls("kit-connect-copy")
              .on("click",
                  [open_error, &scope](Event&) { scope.spawn(open_config(open_error)); })
              .text("Open config file")),
  };
  // Appended after the list is built, so the message stands right under the button that failed,
  // still inside step 1.
  if (auto error = open_error.get()) first.push_back(hint(*error));
  body.child(step("1", "Claude Desktop – Chat", std::move(first)));
  body.child(step("2", "Claude Code – terminal and the desktop app’s Code tab",
                  {hint("Run this once in a terminal. It connects the claude command and the Code tab, not the Chat "
                        "side above. If it says the server already exists, it is already connected there."),
                   snippet(connect.claude_cli)}));
  body.child(step("3", "Codex", {hint("Run this once in a terminal:"), snippet(connect.codex_cli)}));
  body.child(step("4", "Try it", {hint(fmt::format("Ask: {}", props.try_it))}));
  // A note goes in front with one space after it; without one the paragraph starts directly at
  // "Claude in the browser".
  body.child(el("p").cls("kit-dlg-hint kit-connect-note").add(
      webui::dom::text(fmt::format(
          "{}Claude in the browser ({}) can’t use this: it only connects to servers on the internet, and {} runs on "
          "your computer. Any other app that speaks MCP can, with the same command: ",
          props.note ? *props.note + " " : std::string(), kBrowserAssistant, name)),
      el("code").text(fmt::format("{} mcp", connect.command))));

  // The frame's stylesheet comes first so that, at equal specificity, the connect window's own
  // rules win.
  return webui::dom::fragment({
      el("style").text(std::string(window_stylesheet())),
      el("style").text(std::string(stylesheet())),
      modal::frame(hooks, {
                              .classes = {"kit-dlg-backdrop", "kit-dlg-window kit-connect-window", "kit-dlg-head",
                                          "kit-dlg-close"},
                              .title = fmt::format("Use {} from Claude or Codex", name),
                              .close_title = "Close",
                              .content = {body},
                              .on_close = on_close,
                              .close_keys = {},
                          }),
  });
}

}  // namespace desktop_kit::ui::connect
