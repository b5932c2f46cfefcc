// `velmorin mcp` as an assistant meets it: the program itself on pipes, and the
// protocol's official SDK client driving it.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop-kit/library.hpp"
#include "runtime/process.hpp"
#include "support/jobs_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = desktop_kit::library;
using jobs_test::EnvScope;
using jobs_test::ScratchDir;
using nlohmann::json;
using runtime::process::Command;
using runtime::process::Stdio;

// Every folder the server could touch points into the scratch folder.
struct Home {
  ScratchDir dir;
  EnvScope home{"HOME", (dir / "home").string()};
  EnvScope config{"XDG_CONFIG_HOME", (dir / "config").string()};
  EnvScope cache{"XDG_CACHE_HOME", (dir / "cache").string()};
  EnvScope data{"XDG_DATA_HOME", (dir / "data").string()};
  EnvScope library{"LUNDERBY_LIBRARY", (dir / "library").string()};
};

// Runs `velmorin mcp` with `input` on its standard input; its standard output.
std::string run_server(const std::string& input, const std::vector<std::string>& extra = {}) {
  Command command(VELMORIN_PROGRAM);
  command.arg("mcp").args(extra).in(Stdio::Pipe).out(Stdio::Pipe).err(Stdio::Pipe);
  auto child = command.spawn();
  EXPECT_TRUE(child) << (child ? "" : child.error().full());
  if (!child) return {};
  auto in = child->take_stdin();
  EXPECT_TRUE(in->write_all(input));
  in->close();
  auto out = child->wait_with_output();
  EXPECT_TRUE(out);
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << out->status.text() << "\n" << out->err;
  return out->out;
}

TEST(McpProgram, RawLinesGetExactlyTheirReplies) {
  Home home;
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n"
      "{\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "[{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}]\n"
      "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"resources/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}\n";
  const std::string out = run_server(input, {"ignored", "--also"});
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(lines[1], R"({"error":{"code":-32700,"message":"not JSON"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(lines[2], R"({"error":{"code":-32601,"message":"no method resources/list"},"id":8,"jsonrpc":"2.0"})");
  EXPECT_EQ(json::parse(lines[3])["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(json::parse(lines[3])["result"]["serverInfo"], json({{"name", "velmorin"}, {"version", "0.1.67"}}));
  EXPECT_EQ(json::parse(lines[4])["result"]["protocolVersion"], "2024-11-05");
  EXPECT_TRUE(out.ends_with("\n"));
}

TEST(McpProgram, AReaderThatClosedStandardOutputStillGetsExitStatusZero) {
  Home home;
  Command command(VELMORIN_PROGRAM);
  command.arg("mcp").in(Stdio::Pipe).out(Stdio::Pipe).err(Stdio::Null);
  auto child = command.spawn();
  ASSERT_TRUE(child) << (child ? "" : child.error().full());
  child->take_stdout()->close();
  auto in = child->take_stdin();
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(in->write_all(fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"ping\"}}\n", id)));
  }
  in->close();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
}

std::string source_dir() { return VELMORIN_TEST_DIR "/mcp_sdk"; }

// The SDK client's report of a session with the plan's calls.
json sdk_session(const json& plan) {
  if (!fs::exists(source_dir() + "/node_modules/@modelcontextprotocol/sdk")) {
    ADD_FAILURE() << "the SDK is not installed: run npm ci in " << source_dir() << " (./dev test does)";
    return nullptr;
  }
  Command node("node");
  node.args({source_dir() + "/client.mjs", VELMORIN_PROGRAM}).in(Stdio::Pipe).out(Stdio::Pipe).err(Stdio::Pipe);
  auto child = node.spawn();
  EXPECT_TRUE(child) << (child ? "" : child.error().full());
  if (!child) return nullptr;
  auto in = child->take_stdin();
  EXPECT_TRUE(in->write_all(plan.dump()));
  in->close();
  auto out = child->wait_with_output();
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : "");
  if (!out || !out->status.success()) return nullptr;
  return json::parse(out->out);
}

TEST(McpProgram, OfficialSdkClientListsAndCallsEveryLibraryTool) {
  Home home;
  const fs::path song = home.dir / "music" / "Set One.wav";
  fs::create_directories(song.parent_path());
  jobs_test::run(fmt::format("sox -n -r 44100 -c 2 {} synth 1 sine 440", jobs_test::sh_quote(song)));
  lib::Item idea;
  idea.id = "plan:1-set-one";
  idea.app = "library";
  idea.kind = lib::Kind::Audio;
  idea.title = "Set one";
  idea.status = lib::Status::Planned;
  idea.date = lib::today();
  idea.notes = "Opening set";
  idea.tags = {"live"};
  ASSERT_TRUE(lib::write(home.dir / "library", idea));
  const std::string song_id = "library:" + song.string();

  const json plan = json::array({
      {{"name", "add_media"}, {"arguments", {{"paths", {song.string()}}}}},
      {{"name", "list_media"}, {"arguments", {{"kind", "audio"}, {"query", "set"}}}},
      {{"name", "calendar"}, {"arguments", json::object()}},
      {{"name", "fulfil_plan"}, {"arguments", {{"plan", idea.id}, {"id", song_id}}}},
      {{"name", "set_media_status"}, {"arguments", {{"id", song_id}, {"status", "posted"}}}},
      {{"name", "set_media_tags"}, {"arguments", {{"id", song_id}, {"tags", {"live", "2026"}}}}},
      {{"name", "set_media_notes"}, {"arguments", {{"id", song_id}, {"notes", "Mastered"}}}},
      {{"name", "get_media"}, {"arguments", {{"id", song_id}}}},
      {{"name", "plan_media"}, {"arguments", {{"title", "Next set"}, {"date", "2026-11-04T09:00"}, {"kind", "Audio"}}}},
      {{"name", "get_media"}, {"arguments", {{"id", "nope"}}}},
      {{"name", "no_such_tool"}, {"arguments", json::object()}},
  });
  const json report = sdk_session(plan);
  ASSERT_FALSE(report.is_null());

  EXPECT_EQ(report["server"], json({{"name", "velmorin"}, {"version", "0.1.67"}}));
  EXPECT_TRUE(report["instructions"].get<std::string>().starts_with("Velmorin splits long recordings"));
  std::vector<std::string> names;
  for (const json& t : report["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_media", "get_media", "calendar", "plan_media", "fulfil_plan",
                                             "set_media_status", "set_media_tags", "set_media_notes", "add_media"}));

  const json& r = report["results"];
  ASSERT_EQ(r.size(), plan.size());
  for (size_t i = 0; i + 2 < r.size(); ++i) EXPECT_FALSE(r[i]["isError"].get<bool>()) << i << ": " << r[i]["text"];
  const auto value = [&](size_t i) { return json::parse(r[i]["text"].get<std::string>()); };
  EXPECT_EQ(value(0)["added"][0]["id"], song_id);
  EXPECT_EQ(value(0)["added"][0]["files"], json::array({{{"path", song.string()}, {"role", "audio"}}}));
  EXPECT_EQ(value(1)["total"], 2);  // the recording and the idea planned for it
  EXPECT_EQ(value(2)["days"][0]["day"], lib::today());
  EXPECT_EQ(value(3)["has_notes"], true);
  EXPECT_EQ(value(4)["status"], "posted");
  EXPECT_EQ(value(4)["set_by_hand"], true);
  EXPECT_EQ(value(5)["tags"], json({"live", "2026"}));
  EXPECT_EQ(value(6)["notes"], "Mastered");
  EXPECT_EQ(value(7)["notes"], "Mastered");
  EXPECT_FALSE(value(7).contains("missing"));
  EXPECT_EQ(value(8)["kind"], "audio");
  EXPECT_EQ(value(8)["date"], "2026-11-04T09:00");
  EXPECT_TRUE(r[9]["isError"].get<bool>());
  EXPECT_EQ(r[9]["text"], "no item nope (list_media gives them)");
  EXPECT_TRUE(r[10]["isError"].get<bool>());
  EXPECT_EQ(r[10]["text"], "no tool no_such_tool");
  EXPECT_FALSE(lib::get(idea.id));  // fulfilled, so gone from the calendar

  EXPECT_EQ(report["exit"], json({{"code", 0}, {"signal", nullptr}}));
}

}  // namespace
