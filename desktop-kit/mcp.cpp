#include "desktop-kit/mcp.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop-kit/folders.hpp"
#include "desktop-kit/library.hpp"
#include "desktop-kit/library_mcp.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/fs.hpp"
#include "runtime/json.hpp"
#include "runtime/number.hpp"
#include "runtime/process.hpp"
#include "runtime/thread.hpp"
#include "runtime/text.hpp"

namespace desktop_kit::mcp {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string_view kLibraryInstructions =
    "The media library is shared by Fernwicket, Velmorin and Mirrowgate: every take, recording and post, with its "
    "status (planned, recording, polishing, ready, queued, posted, published), files, tags and the drafts it went "
    "into. list_media searches it, get_media reads one item, calendar gives what is planned, scheduled or done day by "
    "day. plan_media puts an idea on the calendar before anything is made, with its outline or script as notes; "
    "fulfil_plan hands it to the take, recording or post made for it. set_media_status, set_media_tags and "
    "set_media_notes change an item; a post's status is Mirrowgate's own. add_media adds video, audio or picture "
    "files where they are.";

namespace {

// Where `write` sends messages: standard output until `serve` takes it aside.
int g_out = STDOUT_FILENO;

// A request line longer than this is not read whole and answered as not JSON.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
// Deeper nesting is refused before parsing, so that writing a value back (an
// echoed id) can never run out of stack.
constexpr int kMaxDepth = 128;

bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<json> parse(std::string_view line) {
  if (too_deep(line)) return std::nullopt;
  json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void put(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += fmt::format("{}", v.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += fmt::format("{}", v.get<std::uint64_t>());
      break;
    case json::value_t::number_float:
      out += runtime::json_float(v.get<double>());
      break;
    case json::value_t::string:
      out += runtime::json::quote(v.get_ref<const std::string&>());
      break;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& e : v) {
        if (!first) out.push_back(',');
        first = false;
        put(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::value_t::object: {
      // nlohmann's objects are ordered maps of std::string, whose comparison is
      // byte order: the members come out sorted as the protocol's texts need.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        out += runtime::json::quote(key);
        out.push_back(':');
        put(out, member);
      }
      out.push_back('}');
      break;
    }
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded:
      out += "null";
      break;
  }
}

std::string protocol_version(const json& params) {
  if (params.is_object()) {
    auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string()) {
      const auto& text = asked->get_ref<const std::string&>();
      if (text <= kProtocolVersion) return text;
    }
  }
  return std::string(kProtocolVersion);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone; the input decides when to stop
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Takes the protocol's output aside and points descriptor 1 at standard error,
// so that whatever else writes to standard output (a library's logging, a
// child program inheriting it) can never break a message. The returned
// descriptor is closed on exec: no child sees it.
int claim_stdout() {
  std::fflush(stdout);
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  return out;
}

}  // namespace

json result(json id, json value) {
  json message = json::object();
  message["id"] = std::move(id);
  message["jsonrpc"] = "2.0";
  message["result"] = std::move(value);
  return message;
}

json error(json id, std::int64_t code, std::string_view message_text) {
  json message = json::object();
  message["error"] = {{"code", code}, {"message", std::string(message_text)}};
  message["id"] = std::move(id);
  message["jsonrpc"] = "2.0";
  return message;
}

std::string compact(const json& value) {
  std::string out;
  put(out, value);
  return out;
}

namespace {
// A JSON value cannot hold a number that is not finite: it counts as null.
bool is_null(const json& v) { return v.is_null() || (v.is_number_float() && !std::isfinite(v.get<double>())); }
}  // namespace

json without_nulls(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, member] : value.items()) {
      if (!is_null(member)) out[key] = without_nulls(member);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const json& e : value) out.push_back(is_null(e) ? json(nullptr) : without_nulls(e));
    return out;
  }
  return value;
}

std::string pretty(const json& value) { return compact(without_nulls(value)); }

void write_to(int fd, const json& message) {
  if (fd < 0) return;
  std::string line = compact(message);
  line.push_back('\n');
  write_all(fd, line);
}

void write(const json& message) { write_to(g_out, message); }

Reading Server::read(std::string_view line) const {
  if (runtime::text::trim(line).empty()) return std::monostate{};
  std::optional<json> request = parse(line);
  if (!request) return error(nullptr, -32700, "not JSON");
  if (!request->is_object() || !request->contains("id")) return std::monostate{};

  json id = (*request)["id"];
  std::string method;
  if (auto m = request->find("method"); m != request->end() && m->is_string()) method = m->get<std::string>();
  json params = nullptr;
  if (auto p = request->find("params"); p != request->end()) params = *p;

  if (method == "ping") return result(std::move(id), json::object());
  if (method == "initialize") {
    json init = json::object();
    init["capabilities"] = {{"tools", json::object()}};
    init["instructions"] = library ? fmt::format("{} {}", instructions, kLibraryInstructions) : instructions;
    init["protocolVersion"] = protocol_version(params);
    init["serverInfo"] = {{"name", name}, {"version", version}};
    return result(std::move(id), std::move(init));
  }
  if (method == "tools/list") {
    json list = tools ? tools() : json::array();
    if (library && list.is_array()) {
      for (json& tool : desktop_kit::library::mcp::tools()) list.push_back(std::move(tool));
    }
    return result(std::move(id), json{{"tools", std::move(list)}});
  }
  if (method == "tools/call") {
    Call call;
    call.id = std::move(id);
    if (params.is_object()) {
      if (auto n = params.find("name"); n != params.end() && n->is_string()) call.name = n->get<std::string>();
      if (auto a = params.find("arguments"); a != params.end()) call.arguments = *a;
    }
    if (library) {
      if (auto outcome = desktop_kit::library::mcp::call(call.name, call.arguments)) return answer(call, *outcome);
    }
    return call;
  }
  return error(std::move(id), -32601, fmt::format("no method {}", method));
}

json Server::answer(const Call& call, const Outcome& outcome) const {
  json content = json::object();
  content["text"] = outcome ? pretty(*outcome) : outcome.error();
  content["type"] = "text";
  json body = json::object();
  body["content"] = json::array({std::move(content)});
  body["isError"] = !outcome.has_value();
  return result(call.id, std::move(body));
}

namespace {

// What the input thread hands the serving loop: a line as read (`cut` when it
// was longer than the cap), or the end of the input.
struct Input {
  std::string line;
  bool cut = false;
  bool end = false;
};

// Lines read ahead of a running call, at most; the reader then waits, and so
// does a client that sends more.
constexpr std::size_t kReadAhead = 64;

// The call being run, as the input thread sees it; every member guarded by `lock`.
struct Running {
  std::mutex lock;
  std::optional<json> id;       // none between calls
  runtime::cancel::Token stop;  // replaced for every call
  bool cancelled = false;       // the client cancelled it: it gets no answer
  bool ended = false;           // the input has ended: every call from now on is stopped
  // The ids of cancels read while their request was not running: a request
  // still waiting in line is then neither run nor answered. An id leaves when
  // the serving loop reaches its cancel line, which comes after the request,
  // so there are never more than the lines read ahead.
  std::vector<json> cancelled_ahead;

  bool cancelled_before_start(const json& call) const {
    return std::find(cancelled_ahead.begin(), cancelled_ahead.end(), call) != cancelled_ahead.end();
  }
};

// The stop of the call that the handler runs on this thread.
thread_local const runtime::cancel::Token* t_call_stop = nullptr;

// The id that a "notifications/cancelled" line names; none for any other line.
std::optional<json> cancelled_id(std::string_view line) {
  // Most lines are not a cancel: they are not parsed twice.
  if (line.find("notifications/cancelled") == std::string_view::npos) return std::nullopt;
  std::optional<json> message = parse(line);
  if (!message || !message->is_object() || message->contains("id")) return std::nullopt;
  const auto method = message->find("method");
  if (method == message->end() || *method != "notifications/cancelled") return std::nullopt;
  const auto params = message->find("params");
  if (params == message->end() || !params->is_object()) return std::nullopt;
  const auto id = params->find("requestId");
  if (id == params->end()) return std::nullopt;
  return *id;
}

// Reads the input to its end on its own thread. A cancel of the running call,
// and the end of the input while one runs, stop that call at once; every line
// still goes to the serving loop in order, the end last.
void read_input(int in, Running& running, runtime::channel::Sender<Input> lines) {
  runtime::process::LineReader reader(in, kMaxLine);
  for (;;) {
    auto line = reader.next();
    if (!line || !*line || !runtime::text::is_valid_utf8(**line)) break;
    if (auto id = cancelled_id(**line)) {
      std::lock_guard held(running.lock);
      if (running.id && *running.id == *id) {
        running.cancelled = true;
        running.stop.stop();
      } else {
        running.cancelled_ahead.push_back(std::move(*id));
      }
    }
    if (!lines.send(Input{std::move(**line), reader.last_was_cut(), false})) return;
  }
  {
    // The client went away or shuts the server down: what it still asked for
    // is answered, but no job runs on for it.
    std::lock_guard held(running.lock);
    running.ended = true;
    running.stop.stop();
  }
  (void)lines.send(Input{{}, false, true});
}

// Whether `line` is a request whose cancel came while it waited in line. The
// line is only parsed for this while some cancel is pending.
bool waiting_request_cancelled(std::string_view line, Running& running) {
  {
    std::lock_guard held(running.lock);
    if (running.cancelled_ahead.empty()) return false;
  }
  const std::optional<json> request = parse(line);
  if (!request || !request->is_object() || !request->contains("method")) return false;
  const auto id = request->find("id");
  if (id == request->end()) return false;
  std::lock_guard held(running.lock);
  return running.cancelled_before_start(*id);
}

}  // namespace

runtime::cancel::Token call_stop() { return t_call_stop ? *t_call_stop : runtime::cancel::Token(); }

void Server::serve_on(int in, int out, const Handler& handler) const {
  Running running;
  auto [tx, rx] = runtime::channel::bounded<Input>(kReadAhead);
  auto reader = runtime::thread::spawn("mcp-input", [in, &running, tx = std::move(tx)]() mutable {
    read_input(in, running, std::move(tx));
  });
  if (!reader) {
    std::fputs(fmt::format("mcp: cannot read the input: {}\n", reader.error()).c_str(), stderr);
    return;
  }
  while (auto input = rx.recv()) {
    if (input->end) break;
    if (input->cut) {
      write_to(out, error(nullptr, -32700, "not JSON"));
      continue;
    }
    if (auto id = cancelled_id(input->line)) {
      // Every request before this line has been reached: the id is done with.
      std::lock_guard held(running.lock);
      auto& ahead = running.cancelled_ahead;
      if (auto at = std::find(ahead.begin(), ahead.end(), *id); at != ahead.end()) ahead.erase(at);
      continue;
    }
    if (waiting_request_cancelled(input->line, running)) continue;
    Reading reading = read(input->line);
    if (auto* message = std::get_if<json>(&reading)) {
      write_to(out, *message);
    } else if (auto* call = std::get_if<Call>(&reading)) {
      runtime::cancel::Token stop;
      {
        std::lock_guard held(running.lock);
        // Its cancel may have come in while the line was read.
        if (running.cancelled_before_start(call->id)) continue;
        running.id = call->id;
        running.stop = stop;
        running.cancelled = false;
        if (running.ended) stop.stop();
      }
      t_call_stop = &stop;
      Outcome outcome = handler ? handler(call->name, call->arguments)
                                : Outcome(std::unexpected(fmt::format("no tool {}", call->name)));
      t_call_stop = nullptr;
      bool cancelled = false;
      {
        std::lock_guard held(running.lock);
        running.id.reset();
        cancelled = running.cancelled;
      }
      // A call the client cancelled gets no answer: it has forgotten the id.
      if (!cancelled) write_to(out, answer(*call, outcome));
    }
  }
  // The reader has sent its last line and ends by itself.
  reader->join();
}

void Server::serve(const Handler& handler) const {
  // A reader that closes its end must not end the process: writes just fail.
  ::signal(SIGPIPE, SIG_IGN);
  g_out = claim_stdout();
  serve_on(STDIN_FILENO, g_out, handler);
}

std::optional<std::string> text(const json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = runtime::text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::string, std::string> required(const json& arguments, std::string_view name) {
  if (auto given = text(arguments, name)) return std::move(*given);
  return std::unexpected(fmt::format("{} is required", name));
}

std::vector<std::string> texts(const json& arguments, std::string_view name) {
  std::vector<std::string> out;
  if (!arguments.is_object()) return out;
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_array()) return out;
  for (const json& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// --- connection instructions ---------------------------------------------

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Connect Connect::at(std::string_view name, std::string_view command) {
  Connect c;
  c.command = std::string(command);
  json entry = json::object();
  entry["mcpServers"][std::string(name)] = {{"args", json::array({"mcp"})}, {"command", c.command}};
  try {
    c.desktop_json = entry.dump(2);
  } catch (const json::exception&) {
    c.desktop_json.clear();
  }
  // The command lines are pasted into a shell: the path goes in as one word
  // whatever it holds (quotes, "$", backquotes, backslashes).
  const std::string quoted = shell_quote(c.command);
  c.claude_cli = fmt::format("claude mcp add {} --scope user -- {} mcp", name, quoted);
  c.codex_cli = fmt::format("codex mcp add {} -- {} mcp", name, quoted);
  c.config_path = "~/.config/Claude/claude_desktop_config.json";
  return c;
}

Connect Connect::new_(std::string_view name) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return at(name, name);
  return at(name, runtime::text::lossy_utf8(exe));
}

std::optional<fs::path> desktop_config_file() {
  auto config = desktop_kit::folders::config_home();
  if (!config) return std::nullopt;
  return *config / "Claude" / "claude_desktop_config.json";
}

runtime::Result<void> open_desktop_config() {
  auto file = desktop_config_file();
  if (!file) return runtime::fail("Couldn't find your home folder.");
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) {
    const fs::path folder = file->parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return runtime::fail(fmt::format("Couldn't make {}: {}", folder.string(), runtime::Error::from_code(ec)));
    if (auto written = runtime::fs::write_file(*file, "{\n  \"mcpServers\": {}\n}\n"); !written) {
      return runtime::fail(fmt::format("Couldn't make {}: {}", file->string(), written.error()));
    }
  }
  runtime::process::Command open("xdg-open");
  open.arg(file->string())
      .in(runtime::process::Stdio::Null)
      .out(runtime::process::Stdio::Null)
      .err(runtime::process::Stdio::Null);
  auto child = open.spawn();
  if (!child) return runtime::fail(fmt::format("Couldn't open {}: {}", file->string(), child.error()));
  // Not waited for here, but reaped when it ends, so no zombie stays behind.
  (void)runtime::thread::spawn_detached("kit-reap", [opened = std::move(*child)]() mutable { (void)opened.wait(); });
  return {};
}

}  // namespace desktop_kit::mcp
