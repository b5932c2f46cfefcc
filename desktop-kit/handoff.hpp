// Hand-off requests between the maker's applications: one JSON file per
// receiving application and request kind in the shared folder "handoff" of the
// maker's configuration folder. The sender writes it (a later send replaces an
// earlier one), the receiver takes it (reads and deletes it) and ignores it
// when it is older than an hour. The one kind in use is "open", whose object
// names in "open" what the receiver is to open.
//
// Threads: plain blocking file work, safe from any thread; there is no lock
// between processes, and the last of two writers wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace desktop_kit::handoff {

// How old a request may be and still be taken, in seconds.
inline constexpr std::uint64_t kMaxAge = 3600;
// The most a request file may hold: a request names a file or two. A larger
// one is unread, and left where it is, like one that cannot be opened.
inline constexpr std::uint64_t kMaxRequestBytes = 1 << 20;

// The file of request kind `what` for application `to`:
// "{config}/lunderby/handoff/{to}-{what}.json". None without a configuration
// folder, or when either name is not an application name (`launch::is_app_id`).
// Creates nothing.
std::optional<std::filesystem::path> path(std::string_view to, std::string_view what);

// Writes a request for `to` through a temporary file and a rename, so that a
// receiver never reads half of it; an object payload gets "from" and "at"
// (seconds since 1970). Gives the file's path, or the message for the user.
runtime::Result<std::filesystem::path> send(std::string_view to, std::string_view what, std::string_view from,
                                            nlohmann::json payload);

// Takes the pending request of kind `what` for this application `to`: the
// whole object when one was waiting and is fresh. A request is deleted once
// read, whether it was taken, stale or malformed.
std::optional<nlohmann::json> take(std::string_view to, std::string_view what);

// The request a hand-off file's text holds at `now` (seconds since 1970): the
// object when its "at" is fresh, by the rule of `take`.
std::optional<nlohmann::json> request_in(std::string_view text, std::uint64_t now);

}  // namespace desktop_kit::handoff
