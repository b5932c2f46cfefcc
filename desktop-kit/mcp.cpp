#include "desktop-kit/mcp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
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
#include "runtime/text.hpp"
#include "runtime/thread.hpp"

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

// Deeper nesting is refused before parsing, so that writing a value back (an
// echoed id) can never run out of stack.
constexpr int kMaxDepth = 128;

bool too_deep(std::string_view text) {
  int depth = 0;
  JsonStrings strings;
  for (char c : text) {
    if (strings.step(c) != JsonStrings::Byte::Outside) continue;
    if (c == '[' || c == '{') {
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

// Where the first text in `value` longer than `kMaxText` is ("tracks[2].title")
// and how long it is.
std::optional<std::pair<std::string, std::size_t>> overlong_text(const json& value, const std::string& where) {
  if (value.is_string()) {
    const std::size_t size = value.get_ref<const std::string&>().size();
    if (size > kMaxText) return std::pair{where, size};
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (auto found = overlong_text(member, where.empty() ? key : fmt::format("{}.{}", where, key))) return found;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto found = overlong_text(value[i], fmt::format("{}[{}]", where, i))) return found;
    }
  }
  return std::nullopt;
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

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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

json listed(std::span<const Tool> tools) {
  json out = json::array();
  for (const Tool& t : tools) {
    out.push_back({{"name", std::string(t.name)},
                   {"description", std::string(t.description)},
                   {"inputSchema", t.schema()}});
  }
  return out;
}

const Tool* find(std::span<const Tool> tools, std::string_view name) {
  for (const Tool& t : tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::optional<std::string_view> repeated_name(std::span<const Tool> tools, std::span<const Tool> more) {
  std::vector<std::string_view> seen;
  for (const auto table : {tools, more}) {
    for (const Tool& t : table) {
      if (std::find(seen.begin(), seen.end(), t.name) != seen.end()) return t.name;
      seen.push_back(t.name);
    }
  }
  return std::nullopt;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

std::string pretty(const json& value) { return compact(without_nulls(value)); }

bool write_to(int fd, const json& message) {
  if (fd < 0) return false;
  std::string line = compact(message);
  line.push_back('\n');
  return write_all(fd, line);
}

void write(const json& message) { (void)write_to(g_out, message); }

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
    json list = listed(tools);
    if (library) {
      for (json& tool : listed(desktop_kit::library::mcp::catalogue())) list.push_back(std::move(tool));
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
    // Whatever a tool keeps of its arguments, or repeats in its answer, stays
    // far below what a client reads as one line.
    if (auto overlong = overlong_text(call.arguments, call.arguments.is_object() ? "" : "arguments")) {
      return answer(call, std::unexpected(fmt::format("{} is too long: {} bytes, and a text is at most {} KiB",
                                                      overlong->first, overlong->second, kMaxText / 1024)));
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

// --- the id of a line too long to keep ----------------------------------------

JsonStrings::Byte JsonStrings::step(char c) {
  if (!in_) {
    in_ = c == '"';
    return in_ ? Byte::Opens : Byte::Outside;
  }
  if (escaped_) {
    escaped_ = false;
  } else if (c == '\\') {
    escaped_ = true;
  } else if (c == '"') {
    in_ = false;
    return Byte::Closes;
  }
  return Byte::Inside;
}

void RequestId::feed(std::string_view bytes) {
  for (char c : bytes) step(c);
}

void RequestId::step(char c) {
  if (done_) return;
  const bool capturing = capturing_value_;
  const JsonStrings::Byte byte = strings_.step(c);
  if (byte == JsonStrings::Byte::Inside || byte == JsonStrings::Byte::Closes) {
    if (capturing_key_ && key_.size() < kMaxKey) key_.push_back(c);
    if (byte == JsonStrings::Byte::Closes && capturing_key_) {
      capturing_key_ = false;
      phase_ = Phase::Colon;
    }
  } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
    // White space between tokens.
  } else if (depth_ == 0) {
    // Only an object has members; anything else has no id to find.
    if (c != '{') {
      done_ = true;
      return;
    }
    depth_ = 1;
    phase_ = Phase::Key;
  } else {
    switch (c) {
      case '"':  // a string opens
        if (depth_ == 1 && phase_ == Phase::Key) {
          capturing_key_ = true;
          key_ = "\"";
        }
        break;
      case '{':
      case '[':
        ++depth_;
        break;
      case ']':
      case '}':
        if (depth_ == 1) {
          end_member();
          done_ = true;  // the object is closed: what follows is no member of it
          return;
        }
        --depth_;
        break;
      case ':':
        if (depth_ == 1 && phase_ == Phase::Colon) {
          phase_ = Phase::Value;
          const auto key = json::parse(key_, nullptr, /*allow_exceptions=*/false);
          if (key.is_string() && key.get_ref<const std::string&>() == "id") {
            capturing_value_ = true;
            value_.clear();
          }
        }
        break;
      case ',':
        if (depth_ == 1) {
          end_member();
          phase_ = Phase::Key;
        }
        break;
      default:
        break;
    }
  }
  // The bytes of the id's value, without the comma or brace that ends it.
  if (capturing && capturing_value_) {
    if (value_.size() < kMaxId) {
      value_.push_back(c);
    } else {
      capturing_value_ = false;  // no id is this long: the request keeps none
    }
  }
}

void RequestId::end_member() {
  if (!capturing_value_) return;
  capturing_value_ = false;
  if (auto value = parse(value_)) id_ = std::move(*value);
}

json too_long(std::optional<json> id) {
  return error(id ? std::move(*id) : json(nullptr), -32700,
               fmt::format("not JSON: the line is longer than {} MiB", kMaxLine / (1024 * 1024)));
}

namespace {

// What the input thread hands the serving loop: a line, a line too long to
// keep (with its id when one was read), or the end of the input.
struct Input {
  enum class Kind { Line, TooLong, End };
  Kind kind = Kind::Line;
  std::string line;
  std::optional<json> id;
};

// The bytes of lines read ahead of a running call, at most; beyond them the
// input is read on when the serving loop has taken lines. Requests are small,
// so a cancel is seen behind any ordinary number of them.
constexpr std::size_t kReadAhead = 64 * 1024 * 1024;

// The call being run, and what the input thread knows, as both threads see
// them; every member guarded by `lock`.
struct Running {
  std::mutex lock;
  std::optional<json> id;       // none between calls
  runtime::cancel::Token stop;  // replaced for every call
  bool cancelled = false;       // the client cancelled it: it gets no answer
  // The client is gone: its answers can no longer be written, so every call
  // from now on is stopped.
  bool gone = false;
  int ending_signal = 0;  // the signal that asked the server to end: no call starts any more
  // The ending signal stopped work: a call that was running, or requests read
  // and not yet run. A server that was idle ends as an idle one does.
  bool interrupted = false;
  // The ids of cancels read while their request was not running: a request
  // still waiting in line is then neither run nor answered. An id leaves when
  // the serving loop reaches its cancel line, which comes after the request,
  // so there are never more than the lines read ahead.
  std::vector<json> cancelled_ahead;
  std::size_t queued = 0;  // bytes of lines sent to the serving loop and not yet taken
  bool paused = false;     // the input thread waits for the serving loop to take lines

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

// What the serving loop tells the input thread through its wake-up pipe.
constexpr char kWakeRead = 'r';  // lines were taken: read on
constexpr char kWakeQuit = 'q';  // the loop has ended: so does the thread

// Reads the input to its end on its own thread and watches the output and the
// ending signals until the serving loop has ended. A cancel of the running
// call stops it at once; so do a client that is gone and an ending signal.
// Every line goes to the serving loop in order, the end last.
class InputThread {
 public:
  InputThread(int in, int out, int signals, int wake, Running& running, runtime::channel::Sender<Input> lines)
      : in_(in), out_(out), signals_(signals), wake_(wake), running_(running), lines_(std::move(lines)) {}

  void run() {
    bool watch_out = out_ >= 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      bool paused = false;
      {
        std::lock_guard held(running_.lock);
        paused = running_.paused;
      }
      pollfd fds[4];
      nfds_t n = 0;
      const auto add = [&](int fd, short events) {
        fds[n] = pollfd{.fd = fd, .events = events, .revents = 0};
        return static_cast<int>(n++);
      };
      const int wake = add(wake_, POLLIN);
      const int signals = signals_ >= 0 ? add(signals_, POLLIN) : -1;
      // An output whose reader has gone reports POLLERR (a pipe) or POLLHUP (a
      // socket) without being asked for anything.
      const int out = watch_out ? add(out_, 0) : -1;
      const int in = open_ && !paused ? add(in_, POLLIN) : -1;
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        end_input();
        return;
      }
      if (fds[wake].revents != 0) {
        char codes[64];
        const ssize_t got = ::read(wake_, codes, sizeof codes);
        if (got > 0 && std::memchr(codes, kWakeQuit, static_cast<std::size_t>(got))) return;
      }
      if (signals >= 0 && (fds[signals].revents & POLLIN)) {
        unsigned char number = 0;
        if (::read(signals_, &number, 1) == 1) end_by_signal(number);
      }
      if (out >= 0 && (fds[out].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        client_gone(running_);
        watch_out = false;
      }
      if (in >= 0 && fds[in].revents != 0) {
        const ssize_t got = ::read(in_, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          if (got == 0) (void)finish_line();  // the last line needs no line feed
          end_input();
          continue;
        }
        split(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      }
    }
  }

  // The client's answers cannot be written any more: the running call and
  // every later one are stopped.
  static void client_gone(Running& running) {
    std::lock_guard held(running.lock);
    running.gone = true;
    running.stop.stop();
  }

 private:
  void split(std::string_view bytes) {
    while (open_ && !bytes.empty()) {
      const auto nl = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, nl);
      if (long_) {
        long_->feed(piece);
      } else if (line_.size() + piece.size() > kMaxLine) {
        // Too long to keep: only its id is looked for, as the bytes pass.
        long_.emplace();
        long_->feed(line_);
        long_->feed(piece);
        std::string().swap(line_);
      } else {
        line_.append(piece);
      }
      if (nl == std::string_view::npos) return;
      bytes.remove_prefix(nl + 1);
      if (!finish_line()) end_input();
    }
  }

  // Hands on the line read so far; false when the input cannot be read on.
  bool finish_line() {
    if (long_) {
      Input input{Input::Kind::TooLong, {}, long_->id()};
      long_.reset();
      return send(std::move(input));
    }
    if (line_.empty()) return true;
    std::string line = std::move(line_);
    line_.clear();
    if (line.back() == '\r') line.pop_back();
    // Bytes that are not UTF-8 end the input as a read error does.
    if (!runtime::text::is_valid_utf8(line)) return false;
    if (auto id = cancelled_id(line)) {
      std::lock_guard held(running_.lock);
      if (running_.id && *running_.id == *id) {
        running_.cancelled = true;
        running_.stop.stop();
      } else {
        running_.cancelled_ahead.push_back(std::move(*id));
      }
    }
    return send(Input{Input::Kind::Line, std::move(line), std::nullopt});
  }

  bool send(Input input) {
    {
      std::lock_guard held(running_.lock);
      running_.queued += input.line.size();
      if (running_.queued > kReadAhead) running_.paused = true;
    }
    return lines_.send(std::move(input));
  }

  // What was read is still run and answered, in order: the end comes last.
  void end_input() {
    if (!open_) return;
    open_ = false;
    (void)lines_.send(Input{Input::Kind::End, {}, std::nullopt});
  }

  // Asked to end: the running call stops as a cancel stops it, and no other starts.
  void end_by_signal(int number) {
    {
      std::lock_guard held(running_.lock);
      running_.ending_signal = number;
      if (running_.id) running_.interrupted = true;
      running_.stop.stop();
    }
    if (open_) {
      end_input();
    } else {
      // The loop may be waiting for the next line already read.
      (void)lines_.send(Input{Input::Kind::End, {}, std::nullopt});
    }
  }

  const int in_, out_, signals_, wake_;
  Running& running_;
  runtime::channel::Sender<Input> lines_;
  bool open_ = true;  // the input has not ended
  std::string line_;
  std::optional<RequestId> long_;  // the line being read is too long to keep
};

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

void tell(int fd, char code) {
  while (::write(fd, &code, 1) < 0 && errno == EINTR) {
  }
}

// The write end of the pipe that the ending signals' handler writes to; -1
// outside `serve`.
volatile std::sig_atomic_t g_signal_pipe = -1;

extern "C" void on_ending_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  if (g_signal_pipe >= 0) (void)!::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

}  // namespace

runtime::cancel::Token call_stop() { return t_call_stop ? *t_call_stop : runtime::cancel::Token(); }

namespace {

// Serves `in` and `out` until the input ends, or until the signal that the
// pipe `signals` reports (-1: none) asks the server to end; that signal when
// it stopped a call or left requests unrun, else 0.
int serve_with(const Server& server, int in, int out, int signals, const Handler& handler) {
  // A call could reach only one of two tools of one name: such a table is a
  // mistake of the program's own, found by its first start.
  const auto library = server.library ? desktop_kit::library::mcp::catalogue() : std::span<const Tool>{};
  if (const auto name = repeated_name(server.tools, library)) {
    std::fputs(fmt::format("mcp: two tools are named {}\n", *name).c_str(), stderr);
    std::abort();
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fputs(fmt::format("mcp: cannot read the input: {}\n", std::strerror(errno)).c_str(), stderr);
    return 0;
  }
  Running running;
  auto [tx, rx] = runtime::channel::unbounded<Input>();
  InputThread input_thread(in, out, signals, wake[0], running, std::move(tx));
  auto reader = runtime::thread::spawn("mcp-input", [&input_thread] { input_thread.run(); });
  if (!reader) {
    std::fputs(fmt::format("mcp: cannot read the input: {}\n", reader.error()).c_str(), stderr);
    ::close(wake[0]);
    ::close(wake[1]);
    return 0;
  }
  const auto send = [&](const json& message) {
    {
      std::lock_guard held(running.lock);
      if (running.gone) return;  // nobody reads it
    }
    if (!write_to(out, message)) InputThread::client_gone(running);
  };
  int ending = 0;
  while (auto input = rx.recv()) {
    {
      std::lock_guard held(running.lock);
      running.queued -= input->line.size();
      if (running.paused && running.queued <= kReadAhead) {
        running.paused = false;
        tell(wake[1], kWakeRead);
      }
      ending = running.ending_signal;
      if (ending != 0 && input->kind != Input::Kind::End) running.interrupted = true;
    }
    if (ending != 0 || input->kind == Input::Kind::End) break;
    if (input->kind == Input::Kind::TooLong) {
      send(too_long(std::move(input->id)));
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
    Reading reading = server.read(input->line);
    if (auto* message = std::get_if<json>(&reading)) {
      send(*message);
    } else if (auto* call = std::get_if<Call>(&reading)) {
      runtime::cancel::Token stop;
      {
        std::lock_guard held(running.lock);
        // Its cancel may have come in while the line was read.
        if (running.cancelled_before_start(call->id)) continue;
        running.id = call->id;
        running.stop = stop;
        running.cancelled = false;
        if (running.gone || running.ending_signal != 0) stop.stop();
      }
      t_call_stop = &stop;
      Outcome outcome = handler ? handler(call->name, call->arguments)
                                : Outcome(std::unexpected(fmt::format("no tool {}", call->name)));
      t_call_stop = nullptr;
      bool unanswered = false;
      {
        std::lock_guard held(running.lock);
        running.id.reset();
        // A call the client cancelled gets no answer: it has forgotten the id.
        // One stopped by an ending signal gets none either: the server ends.
        unanswered = running.cancelled || running.ending_signal != 0;
      }
      if (!unanswered) send(server.answer(*call, outcome));
    }
  }
  {
    std::lock_guard held(running.lock);
    // Asked to end with nothing left to do (as a client's shutdown asks once
    // it has closed the input and every answer came), the server simply ends.
    ending = running.interrupted ? running.ending_signal : 0;
  }
  tell(wake[1], kWakeQuit);
  reader->join();
  ::close(wake[0]);
  ::close(wake[1]);
  return ending;
}

}  // namespace

void Server::serve_on(int in, int out, const Handler& handler) const { (void)serve_with(*this, in, out, -1, handler); }

void Server::serve(const Handler& handler) const {
  // A reader that closes its end must not end the process: writes just fail.
  ::signal(SIGPIPE, SIG_IGN);
  g_out = claim_stdout();
  int signals[2] = {-1, -1};
  constexpr int kEnding[] = {SIGTERM, SIGINT};
  if (::pipe2(signals, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_signal_pipe = signals[1];
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    // Restarted, so that the job the signal interrupts reads and writes on
    // until it sees its stop.
    action.sa_flags = SA_RESTART;
    for (int s : kEnding) ::sigaction(s, &action, nullptr);
  }
  const int ending = serve_with(*this, STDIN_FILENO, g_out, signals[0], handler);
  for (int s : kEnding) ::signal(s, SIG_DFL);
  g_signal_pipe = -1;
  if (ending != 0) {
    // The running call has stopped and left nothing half-written: the
    // process now ends as that signal ends it, so whoever sent it sees it did.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, ending);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(ending);
  }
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
  if (!child) {
    // The system's text alone ("No such file or directory") reads as if the
    // file were missing, which is there: the opener is what is not.
    if (child.error().code() == std::errc::no_such_file_or_directory) {
      return runtime::fail(fmt::format("Couldn't open {}: xdg-open isn't installed (no program of that name found)",
                                       file->string()));
    }
    return runtime::fail(fmt::format("Couldn't open {}: couldn't start xdg-open: {}", file->string(), child.error()));
  }
  // Not waited for here, but reaped when it ends, so no zombie stays behind.
  (void)runtime::thread::spawn_detached("kit-reap", [opened = std::move(*child)]() mutable { (void)opened.wait(); });
  return {};
}

}  // namespace desktop_kit::mcp
