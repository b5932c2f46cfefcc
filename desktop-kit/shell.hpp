// Variables from the user's login shell. An application started from the
// desktop's launcher does not see what the user exports in the start-up files
// of their shell, so the kit asks that shell: it runs a short script in it and
// keeps the values of the variables it asked for. The usage-statistics start
// reads its opt-out variables this way.
//
// Threads: `run` and `login_vars` block the calling thread for up to about 3 s
// and belong on a blocking pool, never on the UI thread. Nothing is shared
// between calls.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop_kit::shell {

// How long the login shell may take, start-up files included.
inline constexpr std::chrono::milliseconds kTimeLimit{3000};

// Runs `script` as "$SHELL -lc script" ("/bin/zsh" without a usable SHELL) in
// a process group of its own: its standard output when it exited with 0 within
// the time limit (empty when not UTF-8), none otherwise. At the limit the whole
// group is killed, so a program that a start-up file left running cannot keep
// the output open.
std::optional<std::string> run(const std::string& script);

// The non-empty values of the named variables in the login shell, by name; empty
// when the shell could not run, failed or took too long. The names go into the
// script unquoted: callers pass only shell variable names.
std::map<std::string, std::string> login_vars(const std::vector<std::string>& names);

// The (name, value) pairs of `output` that `login_vars` keeps, in line order:
// "name=value" lines of a requested name with a value, both trimmed.
std::vector<std::pair<std::string, std::string>> parse_vars(std::string_view output,
                                                            const std::vector<std::string>& names);

}  // namespace desktop_kit::shell
