/*
 * Asks the user's login shell for variable values by running a generated script in it.
 * `login_vars` writes one print command per name, `run` starts the shell and collects its output
 * under the time limit, and `parse_vars` picks the requested names out of the lines. A shell that
 * cannot be started, fails or runs out of time gives no text, which `login_vars` turns into an
 * empty map.
 */
#include "desktop-kit/shell.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "runtime/process.hpp"
#include "runtime/text.hpp"

namespace desktop_kit::shell {

namespace {

// Whether SHELL names an existing program is not checked here; only an unset, empty or non-UTF-8
// value selects the fallback.
std::string shell_program() {
  const char* s = std::getenv("SHELL");
  if (s != nullptr && *s != '\0' && runtime::text::is_valid_utf8(s)) return s;
  return "/bin/zsh";
}

}  // namespace

std::optional<std::string> run(const std::string& script) {
  auto child = runtime::process::Command(shell_program())
                   .args({"-lc", script})
                   .in(runtime::process::Stdio::Null)
                   .out(runtime::process::Stdio::Pipe)
                   .err(runtime::process::Stdio::Null)
                   .own_group()
                   .spawn();
  if (!child) return std::nullopt;
  auto pipe = child->take_stdout();
  // The shell is already running at this point, so it is ended and reaped before giving up.
  if (!pipe) {
    (void)child->kill_group();
    (void)child->wait();
    return std::nullopt;
  }

  // The output is read here, between the 20 ms looks at the shell, so that
  // the time limit bounds the reading too: a program left running by a
  // start-up file may hold the pipe open long after the shell ended.
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  std::string out;
  bool output_done = false;
  std::optional<runtime::process::ExitStatus> status;
  bool failed = false;
  std::array<char, 4096> buffer{};
  // Both ends are needed: the shell may exit with text still in the pipe, or close its output
  // before it exits.
  while (!(output_done && status)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    if (!output_done) {
      pollfd p{.fd = pipe->fd(), .events = POLLIN, .revents = 0};
      // `left` is above zero here. With 7 ms left the wait is 7 ms, otherwise at most 20 ms, so
      // that the exit status is looked at regularly.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 20)));
      if (ready > 0) {
        const auto got = pipe->read(buffer);
        if (!got || *got == 0) {
          output_done = true;
        } else {
          out.append(buffer.data(), *got);
        }
      } else if (ready < 0 && errno != EINTR) {
        output_done = true;
      }
    } else {
      ::usleep(20'000);
    }
    if (!status) {
      auto ended = child->try_wait();
      if (!ended) {
        failed = true;
        break;
      }
      status = *ended;
    }
  }
  if (!status || !output_done) {
    // The time limit passed: end the shell and everything it started.
    (void)child->kill_group();
    // A shell that had already ended keeps its status, so with exit code 0 the text read up to the
    // limit is still returned.
    if (!status) {
      (void)child->wait();
      return std::nullopt;
    }
  }
  if (failed || !status->success()) return std::nullopt;
  if (!runtime::text::is_valid_utf8(out)) return std::string();
  return out;
}

std::map<std::string, std::string> login_vars(const std::vector<std::string>& names) {
  std::string script;
  for (const auto& name : names) {
    if (!script.empty()) script += "; ";
    // For the name FOO this adds: printf 'FOO=%s\n' "$FOO". An unset variable prints "FOO=", which
    // `parse_vars` drops for its empty value.
    script += fmt::format("printf '{}=%s\\n' \"${}\"", name, name);
  }
  auto out = run(script);
  if (!out) return {};
  std::map<std::string, std::string> vars;
  // The last line for a name wins, so the script's own line replaces a similar one printed earlier
  // by a start-up file.
  for (auto& [name, value] : parse_vars(*out, names)) vars[name] = std::move(value);
  return vars;
}

std::vector<std::pair<std::string, std::string>> parse_vars(std::string_view output,
                                                            const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The split is at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = runtime::text::trim(line.substr(0, eq));
    const std::string_view value = runtime::text::trim(line.substr(eq + 1));
    if (value.empty() || std::ranges::find(names, name) == names.end()) continue;
    pairs.emplace_back(name, value);
  }
  return pairs;
}

}  // namespace desktop_kit::shell
