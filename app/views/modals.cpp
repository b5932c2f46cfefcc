#include "app/views/modals.hpp"

namespace velmorin::views::modals {

Open open(const state::App& app) {
  if (app.paste_prompt.get()) return Paste{};
  if (app.url_prompt.get()) return Link{};
  if (app.delete_target.get()) return Delete{};
  if (app.mcp_dialog.get()) return Assistant{};
  if (app.picking.get()) return Picker{};
  return std::monostate{};
}

}  // namespace velmorin::views::modals
