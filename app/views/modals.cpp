/*
 * Describes each dialog by one `Dialog` row and answers both public questions from those rows.
 * `dialog_of` turns a runtime value of `Open` into its row by visiting the variant and calling the
 * `dialog` overload for its type. `open` then asks the rows' `shown` in the order of `kEvery`, and
 * `mounts` selects rows by `place`.
 */
#include "app/views/modals.hpp"

#include "app/views/app.hpp"
#include "app/views/dialogs.hpp"
#include "app/views/mcp_panel.hpp"

namespace velmorin::views::modals {

namespace {

// What each dialog is to the page: whether its cell holds a value, where it
// is placed and the component that draws it.
struct Dialog {
  // A plain function pointer, so the lambdas given for it can capture nothing and must find their
  // cell through `app`.
  bool (*shown)(const state::App& app);
  Place place;
  webui::dom::Element (*component)();
};

Dialog dialog(Paste) {
  return {[](const state::App& app) { return app.paste_prompt.get().has_value(); }, Place::Editor,
          dialogs::PasteDialog};
}
Dialog dialog(Link) {
  return {[](const state::App& app) { return app.url_prompt.get().has_value(); }, Place::Root, dialogs::UrlDialog};
}
Dialog dialog(Delete) {
  return {[](const state::App& app) { return app.delete_target.get().has_value(); }, Place::Root,
          dialogs::DeleteDialog};
}
// This cell and the picker's are flags rather than optional values, so the flag itself is the
// answer.
Dialog dialog(Assistant) {
  return {[](const state::App& app) { return app.mcp_dialog.get(); }, Place::Root, mcp_panel::McpDialog};
}
Dialog dialog(Picker) {
  return {[](const state::App& app) { return app.picking.get(); }, Place::Root, RecordingPicker};
}

Dialog dialog_of(const Open& open) {
  return std::visit(
      [](const auto& d) -> Dialog {
        // "None" has no overload of its own. Its row is never shown and has a null component,
        // which `mounts` cannot reach because `kEvery` leaves this alternative out.
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
          return {[](const state::App&) { return false; }, Place::Root, nullptr};
        } else {
          return dialog(d);
        }
      },
      open);
}

}  // namespace

Open open(const state::App& app) {
  for (const Open& d : kEvery) {
    if (dialog_of(d).shown(app)) return d;
  }
  return std::monostate{};
}

std::vector<webui::dom::Element> mounts(Place place) {
  std::vector<webui::dom::Element> out;
  for (const Open& d : kEvery) {
    const Dialog dialog = dialog_of(d);
    if (dialog.place == place) out.push_back(webui::dom::component(dialog.component));
  }
  return out;
}

}  // namespace velmorin::views::modals
