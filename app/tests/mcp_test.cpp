// `velmorin mcp` as an assistant meets it: the program itself on pipes, and the
// protocol's official SDK client driving it.
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/mcp.hpp"
#include "core/cutlist.hpp"
#include "core/recording.hpp"
#include "desktop-kit/library.hpp"
#include "desktop-kit/mcp.hpp"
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

TEST(McpCatalogue, TenToolsInOrderWithTheirSchemas) {
  const json tools = velmorin::mcp::tools();
  std::vector<std::string> names;
  for (const json& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_EQ(t["inputSchema"].contains("required"), t["name"] != "list_recordings") << t["name"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"list_recordings", "get_recording", "detect", "edit_splits", "set_tracks",
                                             "paste_tracklist", "set_status", "export", "apply_cuts", "download"}));
  const json& edit = tools[3]["inputSchema"]["properties"];
  EXPECT_EQ(edit["snap"]["description"], "Move added and moved splits to the quietest point within 0.5 s. Default true.");
  EXPECT_EQ(edit["confirm"], json({{"type", "array"},
                                   {"items", {{"type", "integer"}, {"minimum", 0}}},
                                   {"description", "Split ids, as get_recording lists them."}}));
  EXPECT_EQ(edit["remove"], edit["confirm"]);
  EXPECT_EQ(edit["move"]["items"]["required"], json({"id", "to"}));
  EXPECT_EQ(tools[4]["inputSchema"]["properties"]["tracks"]["items"]["properties"]["track"],
            json({{"type", "integer"}, {"minimum", 1}}));
  EXPECT_EQ(tools[4]["inputSchema"]["required"], json({"path", "tracks"}));
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["path"], json({{"type", "string"}}));
  // No schema tells a default or a maximum: those are in the descriptions.
  const std::string all = desktop_kit::mcp::compact(tools);
  EXPECT_EQ(all.find("\"default\""), std::string::npos);
  EXPECT_EQ(all.find("\"maximum\""), std::string::npos);
}

TEST(McpParsers, AcceptedSpellingsAndTheirMessages) {
  namespace m = velmorin::mcp;
  namespace ex = velmorin_core::export_;
  using velmorin_core::Status;
  for (const auto& [text, want] : std::vector<std::pair<std::string, Status>>{
           {"todo", Status::Todo}, {"To Do", Status::Todo}, {" In-Progress ", Status::InProgress},
           {"in progress", Status::InProgress}, {"DONE", Status::Done}, {"flagged", Status::Flagged}}) {
    EXPECT_EQ(m::status(text), want) << text;
  }
  EXPECT_EQ(m::status("exported").error(), "status is todo, in_progress, done or flagged, not exported");
  EXPECT_EQ(m::status(" Nope ").error(), "status is todo, in_progress, done or flagged, not  Nope ");

  EXPECT_EQ(m::denoise("MEDIUM"), ex::Denoise::Medium);
  EXPECT_EQ(m::denoise("  light "), ex::Denoise::Light);
  EXPECT_EQ(m::denoise("med").error(), "no denoise med; use off, light, medium or strong");

  const struct {
    std::string_view text;
    std::optional<ex::Normalize> want;
  } normalizes[] = {
      {"off", ex::Normalize::off()},        {" OFF ", ex::Normalize::off()},
      {"Album:-14", ex::Normalize::album(-14)}, {"track:-16.0", ex::Normalize::track(-16)},
      {"album: -1.4e1", ex::Normalize::album(-14)}, {"album:-15", std::nullopt},
      {"album :-14", std::nullopt},         {"loud", std::nullopt},
      {"track:", std::nullopt},             {"track:-14x", std::nullopt},
  };
  for (const auto& c : normalizes) {
    auto got = m::normalize(c.text);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  EXPECT_EQ(m::normalize(" Album:-15 ").error(), "no normalize album:-15; use off, album:-14, album:-16, track:-14 or track:-16");

  EXPECT_EQ(m::video_quality("Small"), ex::VideoProfile{28});
  EXPECT_EQ(m::video_quality("high"), ex::VideoProfile{18});
  EXPECT_EQ(m::video_quality(" standard"), ex::VideoProfile{23});
  EXPECT_EQ(m::video_quality("tiny").error(), "video_quality is high, standard or small, not tiny");

  const struct {
    std::string_view text;
    std::optional<ex::Profile> want;
  } profiles[] = {
      {"original", ex::Profile::original()}, {"FLAC ", ex::Profile::flac()},    {"wav", ex::Profile::wav16()},
      {"wav16", ex::Profile::wav16()},       {"mp3-v0", ex::Profile::mp3_vbr(0)}, {"mp3-v00", ex::Profile::mp3_vbr(0)},
      {"MP3-V4", ex::Profile::mp3_vbr(4)},   {"mp3-320", ex::Profile::mp3_cbr(320)}, {"mp3-+128", ex::Profile::mp3_cbr(128)},
      {"mp3-v1", std::nullopt},              {"mp3-64", std::nullopt},            {"mp3-v256", std::nullopt},
      {"mp3-99999", std::nullopt},           {"mp3-++128", std::nullopt},         {"mp3- 128", std::nullopt},
  };
  for (const auto& c : profiles) {
    auto got = m::profile(c.text);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  EXPECT_EQ(m::profile("MP3-V1").error(),
            "no profile mp3-v1; use original, flac, wav16, mp3-v0, mp3-v2, mp3-v4, mp3-320, mp3-256, mp3-192 or mp3-128");

  EXPECT_EQ(m::text(json{{"path", "   "}}, "path").error(), "path is required");
  EXPECT_EQ(m::text(json{{"path", 3}}, "path").error(), "path is required");
  EXPECT_EQ(m::text(json{{"path", " /a b.wav "}}, "path"), "/a b.wav");
}

// A recording made by sox: `seconds` of a tone at 44.1 kHz, stereo.
fs::path tone(const fs::path& path, double seconds) {
  fs::create_directories(path.parent_path());
  jobs_test::run(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth {} sine 440", jobs_test::sh_quote(path), seconds));
  return path;
}

TEST(McpRec, ThePathIsCheckedInOrder) {
  Home home;
  const fs::path song = tone(home.dir / "music" / "Song.WAV", 1);
  jobs_test::run(fmt::format("touch {}", jobs_test::sh_quote(home.dir / "music" / "notes.txt")));
  const auto failure = [](const json& args) {
    auto rec = velmorin::mcp::Rec::from(args);
    return rec ? std::string("(ok)") : rec.error();
  };
  const std::string music = (home.dir / "music").string();
  EXPECT_EQ(failure(json::object()), "path is required");
  EXPECT_EQ(failure({{"path", "  "}}), "path is required");
  EXPECT_EQ(failure({{"path", "music/Song.WAV"}}), "path must be absolute");
  EXPECT_EQ(failure({{"path", music + "/gone.wav"}}), music + "/gone.wav is not a file");
  EXPECT_EQ(failure({{"path", music}}), music + " is not a file");
  EXPECT_EQ(failure({{"path", music + "/notes.txt"}}),
            music + "/notes.txt is not a recording Velmorin opens (MP3, WAV, MP4, M4V, MOV)");

  auto rec = velmorin::mcp::Rec::from({{"path", " " + song.string() + "\n"}});
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->path, song);
  EXPECT_EQ(rec->folder, home.dir / "music");
  EXPECT_EQ(rec->key, "Song.WAV");
}

TEST(McpViews, RecordingViewOfAnEditWithTitlesSilencesAndALeftOutTrack) {
  Home home;
  const fs::path song = tone(home.dir / "music" / "Set.wav", 10);
  namespace edit = velmorin_core::edit;
  velmorin_core::cutlist::Cutlist cutlist;
  edit::RecordingEdit e;
  e.status = velmorin_core::Status::InProgress;
  e.head.title = "  Intro ";
  e.splits.push_back({3 * 44100, edit::SplitState::Confirmed, 1.26f, {}});
  e.splits.push_back({6 * 44100, edit::SplitState::Suggested, std::nullopt, {"", true}});
  e.silences.push_back({5 * 44100 + 22050, 6 * 44100, false});
  e.detected = e.silences_detected = true;
  cutlist.recordings["Set.wav"] = e;
  cutlist.export_.profile = velmorin_core::export_::Profile::mp3_cbr(320);
  cutlist.export_.normalize = velmorin_core::export_::Normalize::album(-14);
  cutlist.export_.denoise = velmorin_core::export_::Denoise::Light;
  ASSERT_TRUE(cutlist.save(song.parent_path()));

  auto rec = velmorin::mcp::Rec::from({{"path", song.string()}});
  ASSERT_TRUE(rec);
  auto view = rec->describe();
  ASSERT_TRUE(view) << view.error();
  const json want = {
      {"codec", "PCM 16-bit"},
      {"detection", {{"min_silence_secs", 1.5}, {"min_track_secs", 30.0}, {"threshold_db", -45.0}}},
      {"export",
       {{"format", "MP3 CBR 320 kbps"},
        {"loudness", "Whole recording to -14 LUFS"},
        {"naming", "{nn} - {title}"},
        {"noise", "Reduce noise \u00b7 light"}}},
      {"kind", "audio"},
      {"length", 10.0},
      {"path", song.string()},
      {"splits",
       {{{"at", 3.0}, {"id", 0}, {"silence_secs", static_cast<double>(1.3f)}, {"state", "confirmed"}, {"time", "00:03.000"}},
        {{"at", 6.0}, {"id", 1}, {"state", "suggested"}, {"time", "00:06.000"}}}},
      {"splits_confirmed", 1},
      {"splits_suggested", 1},
      {"status", "in_progress"},
      {"time", "00:10.000"},
      {"tracks",
       {{{"end", 3.0}, {"exported", true}, {"length", 3.0}, {"name", "Intro"}, {"start", 0.0},
         {"time", "00:00.000 \u2013 00:03.000"}, {"track", 1}},
        {{"end", 6.0}, {"exported", true}, {"length", 2.5}, {"name", "Track 2"}, {"silence_cut_secs", 0.5},
         {"start", 3.0}, {"time", "00:03.000 \u2013 00:06.000"}, {"track", 2}},
        {{"end", 10.0}, {"exported", false}, {"left_out", true}, {"length", 4.0}, {"start", 6.0},
         {"time", "00:06.000 \u2013 00:10.000"}, {"track", 3}}}},
      {"tracks_exported", 2},
  };
  EXPECT_EQ(*view, want) << view->dump(1);
  // Seconds go out with a fraction, as the assistant reads them.
  EXPECT_NE(desktop_kit::mcp::pretty(*view).find("\"length\":10.0,"), std::string::npos);
}

TEST(McpViews, ARecordingNotInTheCutlistIsShownWithTheDefaultEditAndNothingWritten) {
  Home home;
  const fs::path song = tone(home.dir / "music" / "New.wav", 2);
  auto view = velmorin::mcp::Rec::from({{"path", song.string()}})->describe();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["splits"], json::array());
  EXPECT_EQ((*view)["status"], "todo");
  EXPECT_EQ((*view)["tracks"].size(), 1u);
  EXPECT_EQ((*view)["tracks"][0]["name"], "Track 1");
  EXPECT_EQ((*view)["tracks"][0]["end"], 2.0);
  EXPECT_EQ((*view)["detection"]["threshold_db"], -45.0);
  EXPECT_FALSE(fs::exists(home.dir / "music" / "velmorin.cutlist.json"));
}

TEST(McpViews, CutlistAndAnalysisFailuresAreMessages) {
  Home home;
  const fs::path song = tone(home.dir / "music" / "A.wav", 1);
  jobs_test::run(fmt::format("printf '{{' > {}", jobs_test::sh_quote(home.dir / "music" / "velmorin.cutlist.json")));
  auto rec = velmorin::mcp::Rec::from({{"path", song.string()}});
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->describe().error().starts_with(
      fmt::format("could not read the cutlist in {}: ", (home.dir / "music").string())))
      << rec->describe().error();

  const fs::path broken = home.dir / "other" / "Broken.mp3";
  fs::create_directories(broken.parent_path());
  jobs_test::run(fmt::format("head -c 5000 /dev/urandom > {}", jobs_test::sh_quote(broken)));
  auto bad = velmorin::mcp::Rec::from({{"path", broken.string()}});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->describe().error().starts_with(fmt::format("could not read {}: ", broken.string())))
      << bad->describe().error();
}

TEST(McpViews, FolderViewListsRecordingsAsTheirEditsStand) {
  Home home;
  const fs::path music = home.dir / "music";
  tone(music / "b.wav", 1);
  tone(music / "A.mp3", 1);
  for (const char* name : {"c.MOV", "._d.wav", "notes.txt"}) {
    jobs_test::run(fmt::format("touch {}", jobs_test::sh_quote(music / name)));
  }
  velmorin_core::cutlist::Cutlist cutlist;
  velmorin_core::edit::RecordingEdit e;
  e.detected = true;
  e.status = velmorin_core::Status::Done;
  e.splits = {{100, velmorin_core::edit::SplitState::Confirmed, std::nullopt, {}},
              {200, velmorin_core::edit::SplitState::Suggested, std::nullopt, {}}};
  cutlist.recordings["b.wav"] = e;
  cutlist.export_.video.crf = 23;

  std::vector<velmorin_core::Recording> recordings;
  const auto listed = velmorin_core::list_recordings(music);
  ASSERT_TRUE(listed);
  for (const fs::path& p : *listed) recordings.push_back({p});
  const json view = velmorin::mcp::list(music, recordings, cutlist);
  EXPECT_EQ(view["folder"], music.string());
  EXPECT_EQ(view["export"]["audio"]["format"], "Original (lossless copy)");
  EXPECT_EQ(view["export"]["video"]["format"], "MP4 \u00b7 standard");
  EXPECT_EQ(view["recordings"],
            json({{{"kind", "audio"}, {"name", "A.mp3"}, {"opened", false}, {"path", (music / "A.mp3").string()},
                   {"splits_confirmed", 0}, {"splits_suggested", 0}, {"status", "todo"}},
                  {{"kind", "audio"}, {"name", "b.wav"}, {"opened", true}, {"path", (music / "b.wav").string()},
                   {"splits_confirmed", 1}, {"splits_suggested", 1}, {"status", "done"}},
                  {{"kind", "video"}, {"name", "c.MOV"}, {"opened", false}, {"path", (music / "c.MOV").string()},
                   {"splits_confirmed", 0}, {"splits_suggested", 0}, {"status", "todo"}}}));
}

}  // namespace
