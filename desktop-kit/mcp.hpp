// The assistant server: JSON-RPC 2.0 over standard input and output, one message
// per line, answering the protocol's own methods, offering the shared library's
// tools beside the application's and handing every other tool call to the
// application. And what the connect window shows so that a desktop assistant
// starts the server.
//
// Threads: `Server::serve` runs on the process's main thread and handles one
// line at a time; the handler runs on that thread too. The input is read ahead
// on a thread "mcp-input", which also watches the output and the signals that
// end the server, so that while a tool runs, the client's cancel notification
// for it, a client that is gone, or SIGTERM reaches it through `call_stop`.
// The other functions are pure, or touch only the files and programs they
// name, and may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/cancel.hpp"
#include "runtime/text.hpp"

namespace desktop_kit::mcp {

// The newest protocol version the server speaks.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// What the kit tells the assistant about the library's tools, after the
// application's own instructions.
extern const std::string_view kLibraryInstructions;

// The longest request line read whole. A longer one is answered as not JSON,
// with its id when one is found in it.
inline constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
// The longest text a tool call's arguments may hold anywhere: a longer one is
// refused before any tool sees it, so that nothing a tool stores or repeats
// can make an answer longer than a client reads as one line.
inline constexpr std::size_t kMaxText = 256 * 1024;

// A tool's outcome: the value of a success, or the text of a failure.
using Outcome = std::expected<nlohmann::json, std::string>;

// One tool: its name and what the assistant is told of it, its input schema,
// what runs it, and, for an application's tool over its own files, whether
// its success mirrors them into the shared library (which the application's
// handler does). The application's tools and the library's are each one
// table of these; a server whose tools share a name does not start.
struct Tool {
  std::string_view name;
  std::string_view description;
  nlohmann::json (*schema)();
  Outcome (*handler)(const nlohmann::json& arguments);
  bool mirrors = false;
};

// The tools/list entries of `tools`, in order.
nlohmann::json listed(std::span<const Tool> tools);
// The tool of that name; null when there is none.
const Tool* find(std::span<const Tool> tools, std::string_view name);
// The first name of `tools` or `more` that a tool after it has too; none when
// every name is given once.
std::optional<std::string_view> repeated_name(std::span<const Tool> tools, std::span<const Tool> more = {});

// One value an enum argument takes, by the name the assistant gives. A table
// of these is the argument's one description: its schema lists the names as
// its "enum", its parser reads them back, its message lists them.
template <class T>
struct Choice {
  std::string_view name;
  T value;
};

// The names "a, b, c or d", as a message lists a few.
std::string one_of(std::span<const std::string_view> names);

// The schema of an argument that is one of `choices`: a string whose "enum"
// lists their names in order, with the description when one is given.
template <class Choices>
nlohmann::json enum_schema(const Choices& choices, std::string_view description = {});
// The value named `word`, ASCII letter case ignored; none for any other word.
template <class Choices>
auto choice_of(const Choices& choices, std::string_view word) -> std::optional<decltype(std::begin(choices)->value)>;
// The names of `choices` as `one_of` lists them.
template <class Choices>
std::string choice_names(const Choices& choices);

// Runs one application tool: the tool name and its arguments (null when the
// request had none). Must never write to standard output. A long tool asks
// `call_stop()` between its steps and ends soon after it is stopped, leaving
// nothing half-written.
using Handler = std::function<Outcome(std::string_view name, const nlohmann::json& arguments)>;

// One tool call the application answers.
struct Call {
  std::string name;           // empty when the request named none
  nlohmann::json id;          // echoed in the reply
  nlohmann::json arguments;   // null when missing
};

// What one line asks for: nothing to send, a finished message, or a call for
// the application's handler.
using Reading = std::variant<std::monostate, nlohmann::json, Call>;

struct Server {
  std::string name;
  std::string version;
  std::string instructions;
  // The application's tools, listed before the library's; their calls go to
  // the handler.
  std::span<const Tool> tools;
  // Whether the library's tools are offered too and its instructions appended.
  bool library = false;

  // Serves standard input and output until the input ends or cannot be read,
  // and every request read before has been run and answered. Both serving
  // loops first check that no two tools offered share a name, and end the
  // process with that name on standard error when two do.
  // From here on nothing but protocol messages reaches standard output: the
  // descriptor the messages go to is taken aside, and descriptor 1 points at
  // standard error for everything else (libraries' logging, child programs).
  // SIGTERM or SIGINT stops the running call as a cancel does, runs nothing
  // more, and then ends the process by that signal.
  void serve(const Handler& handler) const;
  // The serving loop over given descriptors, messages written to `out`.
  void serve_on(int in, int out, const Handler& handler) const;

  Reading read(std::string_view line) const;
  nlohmann::json answer(const Call& call, const Outcome& outcome) const;
};

// The stop of the tool call the handler is running on this thread: stopped
// once the client cancels the call ("notifications/cancelled" with its id),
// once the client is gone (the output reports its reader closed, or an answer
// could not be written), or once SIGTERM or SIGINT asks the server to end. A
// cancelled or ended call's answer is not sent. The end of the input stops
// nothing: what was read is run and answered. Outside a call, a token nobody
// stops.
runtime::cancel::Token call_stop();

nlohmann::json result(nlohmann::json id, nlohmann::json value);
nlohmann::json error(nlohmann::json id, std::int64_t code, std::string_view message);

// Writes one message and a line feed to the protocol's output; a reader that
// went away is no failure.
void write(const nlohmann::json& message);
// The same to `fd`; false when the message could not be written whole.
bool write_to(int fd, const nlohmann::json& message);

// Where the strings of JSON text lie, read a byte at a time: a quote opens or
// closes one unless a backslash inside it escapes it. The nesting bound of a
// line and the search for a long line's id read brackets only outside them.
class JsonStrings {
 public:
  enum class Byte { Outside, Opens, Inside, Closes };
  Byte step(char c);

 private:
  bool in_ = false, escaped_ = false;
};

// The id of a request line too long to keep, found as its bytes pass: the
// "id" member of the object the line holds, wherever it stands in it (the
// official SDK writes it last). Nothing of the line is kept but the id.
class RequestId {
 public:
  void feed(std::string_view bytes);
  // The id once its member has been read whole; none for a line that is no
  // object or has no id member.
  const std::optional<nlohmann::json>& id() const { return id_; }

 private:
  enum class Phase { Key, Colon, Value };
  static constexpr std::size_t kMaxKey = 16;
  static constexpr std::size_t kMaxId = 64 * 1024;

  void step(char c);
  void end_member();

  int depth_ = 0;
  bool done_ = false;  // the object has ended, or the line is no object
  JsonStrings strings_;
  Phase phase_ = Phase::Key;
  bool capturing_key_ = false, capturing_value_ = false;
  std::string key_;    // the current member's name as written, quotes included
  std::string value_;  // the id member's value as written
  std::optional<nlohmann::json> id_;
};

// The answer to a line longer than `kMaxLine`: not JSON, with the line's id
// when one was found.
nlohmann::json too_long(std::optional<nlohmann::json> id);

// The text of a successful tool result: `without_nulls`, compact.
std::string pretty(const nlohmann::json& value);
// The value without null object members, at every depth; nulls in arrays stay.
nlohmann::json without_nulls(const nlohmann::json& value);
// Compact JSON: members in byte order, strings escaped only where JSON must,
// floats always with a fraction or an exponent, non-finite numbers as null.
std::string compact(const nlohmann::json& value);

// Argument rules of every tool: a text argument is a member that is a JSON
// string, trimmed of white space, and not empty; otherwise it is not given.
std::optional<std::string> text(const nlohmann::json& arguments, std::string_view name);
// A text argument that must be given, else "{name} is required".
std::expected<std::string, std::string> required(const nlohmann::json& arguments, std::string_view name);
// The strings of an array argument, unchanged and in order; empty for anything else.
std::vector<std::string> texts(const nlohmann::json& arguments, std::string_view name);

// What a desktop assistant needs to start this program as its server.
struct Connect {
  std::string command;       // the program's full path, or the application name
  std::string desktop_json;  // the entry for the desktop assistant's configuration
  std::string claude_cli;    // command lines that register it, pasteable into a shell
  std::string codex_cli;
  std::string config_path;   // where the configuration file is, as shown to the user

  // For the running program.
  static Connect new_(std::string_view name);
  static Connect at(std::string_view name, std::string_view command);
};

// The word as one POSIX shell word: in single quotes, each ' as '\''.
std::string shell_quote(std::string_view word);

// "claude_desktop_config.json" in "Claude" of the user's configuration folder;
// none without one.
std::optional<std::filesystem::path> desktop_config_file();
// Creates the configuration file when it is missing and opens it with the
// desktop's default application; what failed otherwise.
runtime::Result<void> open_desktop_config();

template <class Choices>
nlohmann::json enum_schema(const Choices& choices, std::string_view description) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& c : choices) names.push_back(std::string(c.name));
  nlohmann::json out = {{"type", "string"}, {"enum", std::move(names)}};
  if (!description.empty()) out["description"] = std::string(description);
  return out;
}

template <class Choices>
auto choice_of(const Choices& choices, std::string_view word) -> std::optional<decltype(std::begin(choices)->value)> {
  for (const auto& c : choices) {
    if (runtime::text::equal_ascii_case(c.name, word)) return c.value;
  }
  return std::nullopt;
}

template <class Choices>
std::string choice_names(const Choices& choices) {
  std::vector<std::string_view> names;
  for (const auto& c : choices) names.push_back(c.name);
  return one_of(names);
}

}  // namespace desktop_kit::mcp
