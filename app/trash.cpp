/*
 * Passes the path to GIO's blocking trash call without a cancellable and, on failure, copies the
 * GError's text into the returned error before freeing it.
 */
#include "app/trash.hpp"

#include <gio/gio.h>

namespace velmorin::trash {

runtime::Result<void> move_to_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const bool moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return {};
  runtime::Error out(error && error->message ? error->message : "the file could not be moved");
  if (error) g_error_free(error);
  return std::unexpected(std::move(out));
}

}  // namespace velmorin::trash
