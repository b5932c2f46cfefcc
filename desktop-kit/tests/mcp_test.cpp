/*
 * Checks an MCP server that speaks JSON-RPC line by line, together with the text helpers and setup
 * data around it. Single lines go through read, which yields nothing, a finished reply, or a call
 * left for the application. Whole conversations go through serve_on over real pipes, where
 * ordering, cancelling, overlong lines and a vanished reader come into play. Expected replies are
 * compared as exact bytes, so they rely on compact writing object keys in sorted order. The last
 * tests cover the command lines and the desktop configuration file that register the server with a
 * client, using temporary folders and a changed environment.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "desktop-kit/library_mcp.hpp"
#include "desktop-kit/mcp.hpp"
#include "runtime/tests/support/shell.hpp"
#include "support/library_folder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace mcp = desktop_kit::mcp;
namespace fs = std::filesystem;
using desktop_kit::testing::read_bytes;
using desktop_kit::testing::ScopedEnv;
using desktop_kit::testing::TempDir;
using desktop_kit::testing::write_bytes;
using nlohmann::json;

// The server hands an application tool's calls to its handler, never to the
// table's.
const mcp::Tool kAppTools[] = {
    {"app_tool", "Demo.", [] { return json::object(); }, nullptr},
};

// Designated initializers have to follow the order in which the members are declared, so a
// reordering in mcp::Server breaks this function at compile time.
mcp::Server app_server(bool library) {
  return mcp::Server{
      .name = "demo",
      .version = "1.2.3",
      .instructions = "Demo tools.",
      .tools = kAppTools,
      .library = library,
  };
}

// The line the server sends for `line`, or "-" for none, or "call NAME" when
// the application's handler gets it.
std::string reply(const mcp::Server& server, std::string_view line) {
  // Exactly one alternative is held. If it is neither nothing nor a call, it has to be the reply,
  // and std::get throws, failing the test, should another alternative ever be added.
  mcp::Reading r = server.read(line);
  if (std::holds_alternative<std::monostate>(r)) return "-";
  if (auto* call = std::get_if<mcp::Call>(&r)) return "call " + call->name;
  return mcp::compact(std::get<json>(r));
}

// A missing id and a null id differ: a notification without an id gets no line at all, while
// "id":null is a request and is answered with null. An id is returned with its structure intact,
// even an array. A method that is absent or not a string is reported as an empty name, and a call
// without params still reaches the application, with an empty tool name.
TEST(McpRead, RawLinesAndTheirReplies) {
  const mcp::Server server = app_server(false);
  const struct {
    std::string_view line, reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":[1,{"b":2.5}],"method":"ping"})", R"({"id":[1,{"b":2.5}],"jsonrpc":"2.0","result":{}})"},
      {"{", R"({"error":{"code":-32700,"message":"not JSON"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1} {"id":2})", R"({"error":{"code":-32700,"message":"not JSON"},"id":null,"jsonrpc":"2.0"})"},
      {"", "-"},
      {" \t  ", "-"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "-"},
      {R"({"method":"notifications/cancelled","params":{"requestId":3}})", "-"},
      {R"([{"id":1,"method":"ping"}])", "-"},
      {R"("ping")", "-"},
      {R"({"id":4,"method":"PING"})", R"({"error":{"code":-32601,"message":"no method PING"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5})", R"({"error":{"code":-32601,"message":"no method "},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":["ping"]})", R"({"error":{"code":-32601,"message":"no method "},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"tools/call","params":{"name":"app_tool","arguments":{"x":1}}})", "call app_tool"},
      {R"({"id":9,"method":"tools/call"})", "call "},
      // Library names reach the application when the library is not offered.
      {R"({"id":10,"method":"tools/call","params":{"name":"list_media"}})", "call list_media"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(server, c.line), c.reply) << c.line;
}

// Depth is bounded while the line is read, so hostile or broken nesting ends in an ordinary error
// reply instead of exhausting the stack. The id of such a line is not recovered and the reply
// carries null.
TEST(McpRead, NestingBeyondTheLimitIsNotJson) {
  const mcp::Server server = app_server(false);
  // The brackets balance, 100000 open and 100000 closed, so the line is well formed and its depth
  // is the one ground for refusing it.
  const std::string deep = R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"method":"ping"})";
  EXPECT_EQ(reply(server, deep), R"({"error":{"code":-32700,"message":"not JSON"},"id":null,"jsonrpc":"2.0"})");
  // Brackets inside strings are text, not nesting.
  const std::string text = R"({"id":")" + std::string(1000, '[') + R"(","method":"ping"})";
  EXPECT_EQ(json::parse(reply(server, text))["id"], std::string(1000, '['));
  // An escaped quote leaves its string open, and the brackets after it text.
  const std::string escaped = R"({"id":"\")" + std::string(1000, '[') + R"(","method":"ping"})";
  // In the raw literal the id starts with a backslash and a quote, which JSON reads as one quote
  // character. A depth count that took it for the end of the string would see 1000 nested arrays.
  EXPECT_EQ(json::parse(reply(server, escaped))["id"], "\"" + std::string(1000, '['));
}

// The cases fit a plain text comparison with 2025-06-18: a version that sorts no later is echoed,
// a later one is answered with 2025-06-18. That is why "2025-06-1", which names no real day but is
// a prefix and so sorts earlier, comes back unchanged. A missing version or one that is a number
// gets 2025-06-18 as well.
TEST(McpRead, InitializeAnswersTheProtocolVersionRule) {
  const mcp::Server server = app_server(true);
  const struct {
    std::string_view params, version;
  } cases[] = {
      {"", "2025-06-18"},
      {R"(,"params":{"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"(,"params":{"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"(,"params":{"protocolVersion":"2025-06-1"})", "2025-06-1"},
      {R"(,"params":{"protocolVersion":"2025-11-25"})", "2025-06-18"},
      {R"(,"params":{"protocolVersion":"2026-01-01"})", "2025-06-18"},
      {R"(,"params":{"protocolVersion":20250618})", "2025-06-18"},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal ones in a format string, and the single pair takes the params.
    // With empty params the line becomes {"id":1,"method":"initialize"}, which is why the other
    // cases bring their own leading comma.
    const std::string line = fmt::format(R"({{"id":1,"method":"initialize"{}}})", c.params);
    const json answer = json::parse(reply(server, line));
    EXPECT_EQ(answer["result"]["protocolVersion"], c.version) << line;
  }
  const json answer = json::parse(reply(server, R"({"id":1,"method":"initialize"})"));
  EXPECT_EQ(answer["result"]["capabilities"], json({{"tools", json::object()}}));
  EXPECT_EQ(answer["result"]["serverInfo"], json({{"name", "demo"}, {"version", "1.2.3"}}));
  EXPECT_EQ(answer["result"]["instructions"], fmt::format("Demo tools. {}", mcp::kLibraryInstructions));
  // The four members are the protocol version, the capabilities, the server info and the
  // instructions. Counting them catches a member added by accident.
  EXPECT_EQ(answer["result"].size(), 4u);

  // The library's instructions are appended when the library is offered; without it the
  // application's text stands alone, with no trailing space.
  const json alone = json::parse(reply(app_server(false), R"({"id":1,"method":"initialize"})"));
  EXPECT_EQ(alone["result"]["instructions"], "Demo tools.");
}

TEST(McpRead, ToolListHasTheApplicationsToolsFirst) {
  // The request carries a cursor, yet the whole list is expected back: the tools come in one page
  // and the cursor has no effect.
  const auto names = [](const mcp::Server& server) {
    std::vector<std::string> out;
    const json list = json::parse(reply(server, R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})"));
    for (const json& t : list["result"]["tools"]) out.push_back(t["name"]);
    return out;
  };
  EXPECT_EQ(names(app_server(false)), std::vector<std::string>{"app_tool"});
  // The order is part of the expectation, so adding, renaming or moving a library tool has to be
  // matched here.
  EXPECT_EQ(names(app_server(true)),
            (std::vector<std::string>{"app_tool", "list_media", "get_media", "calendar", "plan_media", "fulfil_plan",
                                      "set_media_status", "set_media_tags", "set_media_notes", "add_media"}));
}

// One name would reach only one of its tools: the server refuses to start,
// whether the application's table repeats it or the library's has it too.
TEST(McpServe, ToolsThatShareANameDoNotStart) {
  const auto schema = [] { return json::object(); };
  // The two tools named "a" are kept apart by "b", so a check that compared just neighbouring
  // entries would miss the repeat.
  const mcp::Tool twice[] = {{"a", "", schema, nullptr}, {"b", "", schema, nullptr}, {"a", "", schema, nullptr}};
  const mcp::Tool library_name[] = {{"get_media", "", schema, nullptr}};
  EXPECT_EQ(mcp::repeated_name(twice), "a");
  EXPECT_EQ(mcp::repeated_name(library_name), std::nullopt);
  EXPECT_EQ(mcp::repeated_name(kAppTools, desktop_kit::library::mcp::catalogue()), std::nullopt);
  // The same one-entry table that is unique by itself clashes once the library's catalogue is
  // passed as the second table.
  EXPECT_EQ(mcp::repeated_name(library_name, desktop_kit::library::mcp::catalogue()), "get_media");

  // The write end is closed before serving, so the server meets the end of input at once and
  // serve_on returns if it starts at all. The lambda returns nothing because ASSERT_EQ leaves its
  // function with a plain return.
  const auto serve_empty_input = [](mcp::Server server) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    ::close(in[1]);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    server.serve_on(in[0], out, [](std::string_view, const json&) -> mcp::Outcome { return json::object(); });
    ::close(in[0]);
    ::close(out);
  };
  mcp::Server server = app_server(false);
  serve_empty_input(server);  // a server whose names are unique serves
  server.tools = twice;
  // EXPECT_DEATH runs its statement in a child process and matches the pattern against what the
  // child wrote to standard error, so the refusal to start does not end the test program.
  EXPECT_DEATH(serve_empty_input(server), "mcp: two tools are named a");
  server.tools = library_name;
  // get_media is free for the application as long as the library is off. The same table becomes a
  // conflict when the flag is switched on below.
  serve_empty_input(server);
  server.library = true;
  EXPECT_DEATH(serve_empty_input(server), "mcp: two tools are named get_media");
}

// Had the call been passed on, reply would give "call get_media". A tool that fails still produces
// a JSON-RPC result, with isError true and the reason as text, rather than a JSON-RPC error. The
// raw string needs the x delimiter because the text itself contains a parenthesis followed by a
// quote.
TEST(McpRead, LibraryToolsAreAnsweredWithoutTheHandler) {
  desktop_kit::testing::LibraryFolder library;
  const std::string line = R"({"id":3,"method":"tools/call","params":{"name":"get_media","arguments":{"id":"x"}}})";
  EXPECT_EQ(reply(app_server(true), line),
            R"x({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"no item x (list_media gives them)","type":"text"}],"isError":true}})x");
}

TEST(McpAnswer, SuccessIsCompactWithoutNullsAndFailureIsTheText) {
  const mcp::Server server = app_server(false);
  const mcp::Call call{.name = "t", .id = "q", .arguments = nullptr};
  // Null members vanish from objects at every depth, so "a" goes and {"c":null} becomes {}. A null
  // element of an array stays, since dropping it would shift the positions of those after it: the
  // array reads [null,{}].
  const json value = {{"a", nullptr}, {"b", json::array({nullptr, json{{"c", nullptr}}})}, {"z", 1}};
  EXPECT_EQ(mcp::compact(server.answer(call, value)),
            R"({"id":"q","jsonrpc":"2.0","result":{"content":[{"text":"{\"b\":[null,{}],\"z\":1}","type":"text"}],"isError":false}})");
  EXPECT_EQ(mcp::compact(server.answer(call, std::unexpected(std::string("no split 9 (\"x\")")))),
            R"x({"id":"q","jsonrpc":"2.0","result":{"content":[{"text":"no split 9 (\"x\")","type":"text"}],"isError":true}})x");
}

// Floating-point values keep a mark of their kind, so 30.0 does not turn into 30, and exponents
// have no padding, as in 1e-7. NaN and infinity have no JSON form and become null. Keys sort by
// byte, which puts "B" before "a" and the two-byte é after the ASCII letters. The byte 0x7f is
// written as it is, while 0x01 needs an escape.
TEST(McpCompact, NumbersStringsAndKeyOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    json value;
    std::string_view text;
  } cases[] = {
      {30.0, "30.0"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1.5e20, "1.5e20"},
      {-45.0f, "-45.0"},
      {126.0, "126.0"},
      {std::nan(""), "null"},
      {inf, "null"},
      {std::int64_t{-3}, "-3"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"a\"b\\c\n\r\t\b\f\x01\x7f é ü", R"("a\"b\\c\n\r\t\b\f\u0001)" "\x7f" R"( é ü")"},
      {json{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}}, R"({"B":3,"a":2,"b":1,"é":4})"},
      {json::array(), "[]"},
      {json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::compact(c.value), c.text);
  // A non-finite member disappears from a tool result altogether.
  EXPECT_EQ(mcp::pretty(json{{"gain", inf}, {"n", 1}}), R"({"n":1})");
}

// Runs the serving loop over pipes with `input`, returning what it wrote.
std::string serve(const mcp::Server& server, const std::string& input, const mcp::Handler& handler) {
  // A pipe holds a limited amount, so input and output are moved by threads of their own;
  // otherwise a long input or a long answer would block both sides. Input on which the server
  // stops early has to fit in the pipe's buffer, or the feeder would stay blocked in its write and
  // the join would not return.
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // Closing the write end is what tells the server that the input is over. The single write is
  // enough because a blocking write to a pipe goes on until every byte is taken.
  std::thread feeder([&] {
    (void)::write(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  std::string written;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
  });
  server.serve_on(in[0], out[1], handler);
  ::close(out[1]);
  // The output's write end is closed before the joins, since the reader loops until it sees the
  // end of the pipe. The input's read end stays open until the feeder is done, so its write cannot
  // raise SIGPIPE.
  feeder.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  return written;
}

// Six lines give four replies: the blank line and the notification are silent. A carriage return
// before the line feed is tolerated. A call without arguments hands the handler a null, recorded
// as "fail null", and its error becomes the text of a result marked isError.
TEST(McpServe, OneReplyPerRequestLineInOrderHandlerOutcomesIncluded) {
  std::vector<std::string> seen;
  const auto handler = [&](std::string_view name, const json& args) -> mcp::Outcome {
    seen.push_back(fmt::format("{} {}", name, mcp::compact(args)));
    if (name == "fail") return std::unexpected(std::string("it failed"));
    return json{{"ok", true}};
  };
  const std::string input =
      "{\"id\":1,\"method\":\"ping\"}\r\n"
      "\n"
      "{\"method\":\"notifications/initialized\"}\n"
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"ok\",\"arguments\":{\"x\":[1]}}}\n"
      "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"fail\"}}\n"
      "{\"id\":4,\"method\":\"ping\"}";  // the last line needs no line feed
  EXPECT_EQ(serve(app_server(false), input, handler),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"ok\\\":true}\",\"type\":\"text\"}],"
            "\"isError\":false}}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"it failed\",\"type\":\"text\"}],"
            "\"isError\":true}}\n"
            "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"ok {\"x\":[1]}", "fail null"}));
}

TEST(McpServe, StopsAtBytesThatAreNotUtf8) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The ping behind them gets no reply, so the
  // server leaves the conversation there instead of skipping the line. No call is sent, which is
  // why a null handler will do.
  const std::string input = "{\"id\":1,\"method\":\"ping\"}\n\xff\xfe\n{\"id\":2,\"method\":\"ping\"}\n";
  EXPECT_EQ(serve(app_server(false), input, nullptr), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// A tool for long work: it runs until its call is stopped, or gives up after
// a bound no passing test comes near. Its outcome says which.
mcp::Outcome until_stopped() {
  // The token belongs to the call being handled, so it is fetched inside the handler and then
  // polled.
  const runtime::cancel::Token stop = mcp::call_stop();
  // The steady clock keeps the bound right when the system time is changed. With a pause of 5 ms
  // between looks, a stop is noticed quickly without keeping a processor busy.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); !stop.stopped();) {
    if (std::chrono::steady_clock::now() > end) return json("ran to its end");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::unexpected(std::string("stopped"));
}

// The id is written as JSON, so a string id gets its quotes, but the name goes in as it stands and
// must need no escaping. The four closing braces of the format give two, one for params and one
// for the request.
std::string call_line(const json& id, std::string_view name) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}"}}}})", id.dump(), name);
}

std::string ping_line(int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id); }

// The members stand in sorted order, as the server writes them, not in the order of ping_line.
std::string ping_reply(int id) { return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{}}}})", id); }

// The input is read on while a call runs, however much waits in line, so the
// cancel behind seventy pings stops the call: it gets no answer, every ping does.
TEST(McpServe, ACancelBehindManyWaitingLinesStopsTheRunningCall) {
  std::vector<std::string> outcomes;
  // A finished call and a stopped one are both noted as text, so that a failure shows which of the
  // two happened.
  const auto handler = [&](std::string_view, const json&) -> mcp::Outcome {
    mcp::Outcome outcome = until_stopped();
    outcomes.push_back(outcome ? outcome->get<std::string>() : outcome.error());
    return outcome;
  };
  std::string input = call_line(1, "job") + "\n";
  std::string expected;
  // Seventy pings, 100 to 169, stand between the call and its cancel. A server that stopped
  // reading after fewer waiting lines would not see the cancel until the call had run its 30
  // seconds.
  for (int id = 100; id < 170; ++id) {
    input += ping_line(id) + "\n";
    expected += ping_reply(id) + "\n";
  }
  input += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n";
  // The ping after the cancel shows that stopping a call leaves the server working.
  input += ping_line(200) + "\n";
  expected += ping_reply(200) + "\n";
  EXPECT_EQ(serve(app_server(false), input, handler), expected);
  // On a busy machine the reader can come to the cancel before the call has
  // started; the call then never runs. Either way it does not run to its end.
  EXPECT_TRUE(outcomes.empty() || outcomes == std::vector<std::string>{"stopped"})
      << fmt::format("{}", fmt::join(outcomes, ", "));
}

// A client that closed its end of the output cannot read an answer: the call
// it left is stopped, although its input stays open.
TEST(McpServe, AClientThatIsGoneStopsTheRunningCall) {
  // The server writes nothing to the closed output, but a slip must fail the
  // test, not kill it.
  ::signal(SIGPIPE, SIG_IGN);
  // The read end of the output is closed before the server starts, while the write end of the
  // input stays open in the test. The end of the input therefore cannot be what stops the call.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  // The handler reports through the promise because no answer can be read from the closed output.
  // A promise takes one value, so the test must send exactly one call.
  std::promise<std::string> returned;
  const auto handler = [&](std::string_view, const json&) -> mcp::Outcome {
    mcp::Outcome outcome = until_stopped();
    returned.set_value(outcome ? outcome->get<std::string>() : outcome.error());
    return outcome;
  };
  std::thread server([&] { app_server(false).serve_on(in[0], out[1], handler); });
  const std::string line = call_line(1, "job") + "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::future<std::string> outcome = returned.get_future();
  // The wait is twice the 30 seconds after which until_stopped gives up. A call that is not
  // stopped thus arrives as "ran to its end" and fails the comparison, rather than showing up as a
  // bare timeout.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "stopped");
  ::close(in[1]);
  // The input was closed just before, so a server still waiting for a line meets its end and
  // returns; with the input open the join could hang.
  server.join();
  ::close(in[0]);
  ::close(out[1]);
}

// RequestId looks for the id in a line without needing the line to be one complete JSON document.
// An id inside params or inside a string does not count, a key spelled with an escape does, and of
// two documents on one line the first decides. An id of null is found and differs from no id. A
// broken value gives none, and neither does a 5 that ends the input, because more digits could
// follow.
TEST(McpRequestId, TheTopLevelIdWhereverItStands) {
  const struct {
    std::string_view line;
    std::optional<json> id;
  } cases[] = {
      {R"({"id":1,"method":"ping"})", 1},
      {R"({"method":"ping","params":{"id":2,"x":[{"id":3}]},"id":"last"})", "last"},
      {R"({"method":"ping","params":{"id":2}})", std::nullopt},
      {R"({"a":"\"id\":4,","b":1})", std::nullopt},
      {R"({"\u0069d":"escaped"})", "escaped"},
      {R"({"id":"a,}b\"]","x":0})", "a,}b\"]"},
      {R"({ "id" : [1,{"x":"]"}] , "b":2})", json::parse(R"([1,{"x":"]"}])")},
      {R"({"id":null})", nullptr},
      {R"({"id":1} {"id":2})", 1},
      {R"([{"id":1}])", std::nullopt},
      {R"({"id":tru})", std::nullopt},
      {R"({"method":"ping","id":5)", std::nullopt},
  };
  for (const auto& c : cases) {
    // The scanner carries its state from one feed to the next, so each line needs a fresh one.
    mcp::RequestId whole;
    whole.feed(c.line);
    EXPECT_EQ(whole.id(), c.id) << c.line;
    // The same found byte by byte, as a long line arrives in pieces.
    mcp::RequestId pieces;
    for (char ch : c.line) pieces.feed(std::string_view(&ch, 1));
    EXPECT_EQ(pieces.id(), c.id) << c.line;
  }
}

// A line beyond the limit is answered with its id wherever the line holds it
// (the official SDK writes the id last), and says why; the next line is read
// as usual.
TEST(McpServe, ALineTooLongIsAnsweredWithItsId) {
  // One byte over the limit in the text alone makes each line that holds it too long, whatever
  // surrounds it.
  const std::string big(mcp::kMaxLine + 1, 'a');
  const std::string input =
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","arguments":{"t":")" + big + R"("}},"id":5})" "\n" +
      R"({"id":"first","method":"tools/call","params":{"name":"x","arguments":{"t":")" + big + R"("}}})" "\n" +
      R"({"params":{"id":7,"t":")" + big + R"("},"id":{"n":[1,"}"]}})" "\n" + "[" + big + "]\n" + ping_line(6) + "\n";
  // The refusal is a JSON-RPC error, even where the line was a tool call, because the line as a
  // whole was not read. The array has no top-level id and is answered with null.
  const auto refused = [](std::string_view id) {
    return fmt::format(R"({{"error":{{"code":-32700,"message":"not JSON: the line is longer than 16 MiB"}},"id":{},"jsonrpc":"2.0"}})",
                       id) +
           "\n";
  };
  bool called = false;
  const auto handler = [&](std::string_view, const json&) -> mcp::Outcome {
    called = true;
    return json(nullptr);
  };
  // The reply to ping 6 shows that the rest of each long line is dropped up to its line feed and
  // not taken for new lines.
  EXPECT_EQ(serve(app_server(false), input, handler), refused("5") + refused("\"first\"") +
                                                          refused(R"({"n":[1,"}"]})") + refused("null") +
                                                          ping_reply(6) + "\n");
  EXPECT_FALSE(called);
}

// No tool, the library's or the application's, gets a text longer than the
// bound, wherever it stands in the arguments.
TEST(McpRead, TextsBeyondTheBoundAreRefusedBeforeAnyTool) {
  desktop_kit::testing::LibraryFolder library;
  const mcp::Server server = app_server(true);
  const std::string longest(mcp::kMaxText, 'x');
  // The bound is inclusive: 262144 bytes pass and 262145, which is 256 * 1024 + 1, are refused.
  // Both lines stay far below the limit for a whole line, so this check is the one that answers.
  const std::string over(mcp::kMaxText + 1, 'x');
  const auto line = [](std::string_view tool, const json& arguments) {
    return json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}.dump();
  };
  const auto refusal = [](std::string_view text) {
    return json{{"id", 1},
                {"jsonrpc", "2.0"},
                {"result", {{"content", json::array({{{"text", text}, {"type", "text"}}})}, {"isError", true}}}}
        .dump();
  };
  EXPECT_EQ(reply(server, line("app_tool", {{"tracks", json::array({{{"title", longest}}})}})), "call app_tool");
  // The message gives the path to the text, with array positions counted from zero. The first
  // track is fine, so the second one is named tracks[1].title.
  EXPECT_EQ(reply(server, line("app_tool", {{"tracks", json::array({{{"track", 1}}, {{"title", over}}})}})),
            refusal("tracks[1].title is too long: 262145 bytes, and a text is at most 256 KiB"));
  // No item is set up under the id "x" here, yet the reply speaks of the text's length.
  EXPECT_EQ(reply(server, line("set_media_notes", {{"id", "x"}, {"notes", over}})),
            refusal("notes is too long: 262145 bytes, and a text is at most 256 KiB"));
  // Arguments that are themselves one long string have no member to name, so the path is the word
  // arguments.
  EXPECT_EQ(reply(server, line("app_tool", over)),
            refusal("arguments is too long: 262145 bytes, and a text is at most 256 KiB"));
}

TEST(McpConnect, CommandLinesQuoteThePathAsOneShellWord) {
  // The space in the path forces the quotes in the shell commands. The JSON holds the program and
  // its argument as separate strings, so there the path stands without shell quoting.
  const mcp::Connect plain = mcp::Connect::at("velmorin", "/opt/Velmorin App/velmorin");
  EXPECT_EQ(plain.claude_cli, "claude mcp add velmorin --scope user -- '/opt/Velmorin App/velmorin' mcp");
  EXPECT_EQ(plain.codex_cli, "codex mcp add velmorin -- '/opt/Velmorin App/velmorin' mcp");
  EXPECT_EQ(plain.config_path, "~/.config/Claude/claude_desktop_config.json");
  EXPECT_EQ(plain.desktop_json,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"velmorin\": {\n"
            "      \"args\": [\n"
            "        \"mcp\"\n"
            "      ],\n"
            "      \"command\": \"/opt/Velmorin App/velmorin\"\n"
            "    }\n"
            "  }\n"
            "}");

  // A path that a shell would otherwise expand or break on reaches the program
  // unchanged: checked with the shell itself.
  const std::string odd = "/tmp/a \"b\" $HOME `id` \\n 'c'/velmorin";
  const mcp::Connect c = mcp::Connect::at("velmorin", odd);
  EXPECT_EQ(json::parse(c.desktop_json)["mcpServers"]["velmorin"]["command"], odd);
  TempDir dir;
  const fs::path out = dir / "args";
  // A shell function named claude takes the place of the program and prints its arguments one to a
  // line. The odd path has a backslash and an n but no real line feed, so it must come out as a
  // single line among the eight expected.
  const std::string script = fmt::format("claude() {{ printf '%s\\n' \"$@\" > {}; }}; {}", mcp::shell_quote(out.string()),
                                         c.claude_cli);
  ASSERT_TRUE(runtime::testing::succeeds(script));
  EXPECT_EQ(read_bytes(out), fmt::format("mcp\nadd\nvelmorin\n--scope\nuser\n--\n{}\nmcp\n", odd));
}

TEST(McpConnect, NewNamesTheRunningProgram) {
  const mcp::Connect c = mcp::Connect::new_("velmorin");
  // On Linux /proc/self/exe is a link to the program being run, here the test program itself.
  EXPECT_EQ(fs::path(c.command), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(json::parse(c.desktop_json)["mcpServers"]["velmorin"]["command"], c.command);
}

TEST(McpDesktopConfig, CreatedWhenMissingKeptWhenThereAndOpened) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  // A stand-in for the desktop's opener that notes what it was asked to open.
  const fs::path bin = dir / "bin";
  // The script appends, so the file ends up with one line for every time it was run.
  write_bytes(bin / "xdg-open", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> {}\n", (dir / "opened").string()));
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The folder goes in front of the existing search path, so this xdg-open is found before an
  // installed one.
  ScopedEnv path("PATH", fmt::format("{}:{}", bin.string(), std::getenv("PATH")));

  const fs::path file = dir / "config" / "Claude" / "claude_desktop_config.json";
  ASSERT_EQ(mcp::desktop_config_file(), file);
  ASSERT_TRUE(mcp::open_desktop_config());
  EXPECT_EQ(read_bytes(file), "{\n  \"mcpServers\": {}\n}\n");
  // The lines take 2, 19 and 2 bytes with their line feeds, 23 in all. The failure test below
  // relies on this size to recognise the same file.
  EXPECT_EQ(read_bytes(file).size(), 23u);

  // A configuration that already names another server has to survive byte for byte; writing the
  // empty one again would lose the user's entries.
  write_bytes(file, R"({"mcpServers":{"other":{"command":"x"}}})");
  ASSERT_TRUE(mcp::open_desktop_config());
  EXPECT_EQ(read_bytes(file), R"({"mcpServers":{"other":{"command":"x"}}})");

  // The opener may still be running when open_desktop_config returns, so its notes are polled for
  // up to 10 seconds. The comparison after the loop then reports what was found if they did not
  // arrive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read_bytes(dir / "opened") != fmt::format("{0}\n{0}\n", file.string()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_bytes(dir / "opened"), fmt::format("{0}\n{0}\n", file.string()));
}

// Two stages can fail, making the file and opening it, and they are tried in that order. Messages
// are compared by their beginning, which says what failed and for which path.
TEST(McpDesktopConfig, Failures) {
  TempDir dir;
  // "Claude" cannot be made where a file stands.
  write_bytes(dir / "config" / "Claude", "x");
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  const auto made = mcp::open_desktop_config();
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with(fmt::format("Couldn't make {}: ", (dir / "config" / "Claude").string())))
      << made.error().message();

  // With the blocking file gone the folder can be made, so the second attempt gets as far as the
  // opener.
  fs::remove(dir / "config" / "Claude");
  // The search path now names one folder that this test does not create, so no xdg-open can be
  // found, not even an installed one.
  ScopedEnv path("PATH", (dir / "empty").string());
  const auto opened = mcp::open_desktop_config();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message().starts_with(
      fmt::format("Couldn't open {}: ", (dir / "config" / "Claude" / "claude_desktop_config.json").string())))
      << opened.error().message();
  // The file is there: what is missing is the opener, and the message says so.
  EXPECT_NE(opened.error().message().find("xdg-open"), std::string::npos) << opened.error().message();
  // The file made before the opener failed stays.
  EXPECT_EQ(read_bytes(dir / "config" / "Claude" / "claude_desktop_config.json").size(), 23u);
}

}  // namespace
