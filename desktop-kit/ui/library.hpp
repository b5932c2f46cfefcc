// The library view: the page that shows the media library shared with the
// sister applications, narrowed by kind, status and words, with files dropped
// on it added and ideas planned from it; each shown item is a row of
// `library_row`. Also the one watcher that keeps the shared item list fresh
// for the view and the calendar.
//
// Threads: UI thread only. What the handlers write runs on the process's
// document writer (`change`); the watcher looks at the folder there too, and
// at the listed items' files on the blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop-kit/library.hpp"
#include "desktop-kit/ui/library_row.hpp"
#include "runtime/async.hpp"
#include "webui/dom.hpp"

namespace desktop_kit::ui::library {

// How often the watcher looks at the library folder's change stamp.
inline constexpr std::chrono::milliseconds kWatchEvery{800};

// The kind filter: one kind, the media (with every planned idea), or all.
struct Shown {
  struct Media {
    friend bool operator==(Media, Media) = default;
  };
  struct All {
    friend bool operator==(All, All) = default;
  };
  std::variant<Media, All, desktop_kit::library::Kind> value;

  static Shown media() { return {Media{}}; }
  static Shown all() { return {All{}}; }
  static Shown kind(desktop_kit::library::Kind kind) { return {kind}; }

  // "media", "all", or the kind's name ("Video", "Blog", ...).
  std::string key() const;
  // The value whose key is exactly `key`; `media()` for any other text.
  static Shown from_key(std::string_view key);
  bool passes(const desktop_kit::library::Item& item) const;

  friend bool operator==(const Shown&, const Shown&) = default;
};

struct LibraryViewProps {
  // The hosting application, compared with an item's `app`.
  std::string_view app;
  Items items;
  // Takes the `open` text of an item of this application.
  webui::dom::Callback<std::string> on_open;

  friend bool operator==(const LibraryViewProps&, const LibraryViewProps&) = default;
};

// For the root component, once: the library's items, loaded now and replaced
// whenever the library folder's stamp changes (looked at every 0.8 s by a task
// the calling component owns).
Items use_library();

webui::dom::Element LibraryView(const LibraryViewProps& props);

namespace detail {
// The watcher with its loader given: the stamp is read before the first load,
// so that a write landing during that load is seen at the next look.
Items watch_library(runtime::async::Scope& scope, std::function<std::vector<desktop_kit::library::Item>()> load);
}  // namespace detail

}  // namespace desktop_kit::ui::library
