// The maker's notices: a short message (a new release, a survey, a warning)
// that the maker puts on its web site, per application or common to all. The
// kit fetches it once per run, drops it when it is not meant for this
// application or was dismissed before, and fills in the application's name for
// the banners. A dismissal is remembered in a file that the maker's three
// applications share.
//
// Threads: `get` and `fetch` are tasks of the UI thread's runtime (their
// requests run on the blocking pool through the application's hook); the file
// functions are short blocking calls for any thread. The shared file has no
// lock between processes: each dismissal reads, adds and rewrites the list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/error.hpp"

namespace desktop_kit::notice {

struct Notice {
  std::string id;                                // what a dismissal remembers
  std::string text;                              // "{app}" stands for the display name
  std::optional<std::string> url;                // a link the banner offers
  std::optional<std::string> link_text;          // the link's label
  std::optional<std::vector<std::string>> apps;  // the identifiers it is for; none: every application

  friend bool operator==(const Notice&, const Notice&) = default;
};

// A notice document: one JSON object with "id" and "text"; unknown keys are
// skipped, anything but white space after it makes it invalid.
runtime::Result<Notice> from_text(std::string_view text);

// The notice at `url`, fetched with the purpose "notice" and a 5 s limit; none
// without a 2xx answer or when the body is no notice.
runtime::async::Task<std::optional<Notice>> get(std::string url);

// The notice to show in this run: 4 s after the call, the application's own
// notice, else the common one, passed through `for_app`. None when
// DISABLE_UPDATE_CHECK is set (to anything) or before the identity is known.
runtime::async::Task<std::optional<Notice>> fetch();

// The notice ready to show: meant for `id` (an "apps" list must name it), not
// among `dismissed`, with every "{app}" of its text replaced by `name`.
std::optional<Notice> for_app(Notice notice, std::string_view id, std::string_view name,
                              const std::vector<std::string>& dismissed);

// "dismissed-notices.json" in the maker's local data folder; none without one.
std::optional<std::filesystem::path> dismissed_path();

// The most a dismissal file may hold: thousands of ids. A larger one is unread,
// like one that is missing.
inline constexpr std::uint64_t kMaxDismissedBytes = 1 << 20;

// The dismissed ids; empty when the file is missing, larger than
// `kMaxDismissedBytes` or not an array of strings.
std::vector<std::string> dismissed_ids();
// The ids a dismissal file's text holds, by the same rule.
std::vector<std::string> ids_from_text(std::string_view text);

// Remembers `id` as dismissed (once). Failures lose the dismissal silently.
void dismiss(std::string_view id);

}  // namespace desktop_kit::notice
