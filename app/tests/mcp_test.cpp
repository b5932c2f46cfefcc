// `velmorin mcp` as an assistant meets it: the program itself on pipes, and the
// protocol's official SDK client driving it.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/download.hpp"
#include "app/mcp.hpp"
#include "app/prefs.hpp"
#include "app/tools.hpp"
#include "core/cutlist.hpp"
#include "core/recording.hpp"
#include "desktop-kit/library.hpp"
#include "desktop-kit/mcp.hpp"
#include "runtime/fs.hpp"
#include "runtime/process.hpp"
#include "runtime/writer.hpp"
#include "support/editor_fixtures.hpp"
#include "support/jobs_fixtures.hpp"
#include "test_paths.hpp"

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
  EXPECT_EQ(json::parse(lines[3])["result"]["serverInfo"], json({{"name", "velmorin"}, {"version", VELMORIN_VERSION}}));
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

  EXPECT_EQ(report["server"], json({{"name", "velmorin"}, {"version", VELMORIN_VERSION}}));
  EXPECT_TRUE(report["instructions"].get<std::string>().starts_with("Velmorin splits long recordings"));
  std::vector<std::string> names;
  for (const json& t : report["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_recordings", "get_recording", "detect", "edit_splits",
                                             "set_tracks", "paste_tracklist", "set_status", "export", "apply_cuts",
                                             "download", "list_media", "get_media", "calendar", "plan_media",
                                             "fulfil_plan", "set_media_status", "set_media_tags", "set_media_notes",
                                             "add_media"}));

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
  EXPECT_EQ(tools[7]["inputSchema"]["properties"]["profile"],
            json({{"type", "string"},
                  {"description", "original (a copy, no re-encoding), flac, wav16, mp3-v0, mp3-v2, mp3-v4, mp3-320, "
                                  "mp3-256, mp3-192 or mp3-128."}}));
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
      {"album:+-14", std::nullopt},         {"track:-+16", std::nullopt},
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
  // Every profile the export bar offers is named, and by its name.
  for (const auto& offered : ex::kOfferedProfiles) EXPECT_EQ(m::profile(offered.name), offered.profile) << offered.name;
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


// --- the recording tools ------------------------------------------------------

// Three tones with a 3 s gap of silence after the first two, at 44.1 kHz: of
// 40 s each, 126 s with the gaps' middles at 41.5 s and 84.5 s.
fs::path gapped(const fs::path& path, int tone_secs = 40) {
  fs::create_directories(path.parent_path());
  const fs::path tone40 = path.parent_path() / ".tone.wav", gap = path.parent_path() / ".gap.wav";
  // Repeatable (-R): sox dithers the tone to 16 bits with a random seed, and the
  // snap checks below look for the quietest moment of what should be a steady level.
  jobs_test::run(fmt::format("sox -R -n -r 44100 -c 2 -b 16 {} synth {} sine 440", jobs_test::sh_quote(tone40), tone_secs));
  jobs_test::run(fmt::format("sox -R -n -r 44100 -c 2 -b 16 {} trim 0 3", jobs_test::sh_quote(gap)));
  jobs_test::run(fmt::format("sox -R {0} {1} {0} {1} {0} {2}", jobs_test::sh_quote(tone40), jobs_test::sh_quote(gap),
                             jobs_test::sh_quote(path)));
  fs::remove(tone40);
  fs::remove(gap);
  return path;
}

json ok(const desktop_kit::mcp::Outcome& outcome) {
  EXPECT_TRUE(outcome) << outcome.error();
  return outcome ? *outcome : json();
}

std::string failure(const desktop_kit::mcp::Outcome& outcome) {
  EXPECT_FALSE(outcome) << outcome->dump();
  return outcome ? std::string("(ok)") : outcome.error();
}

// The cutlist file's bytes and modification time, to tell whether a call wrote it.
struct FileState {
  std::string bytes;
  fs::file_time_type mtime;
  friend bool operator==(const FileState&, const FileState&) = default;
};
std::optional<FileState> file_state(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  return FileState{jobs_test::read_text(file), fs::last_write_time(file)};
}

velmorin_core::cutlist::Cutlist stored(const fs::path& folder) {
  auto loaded = velmorin_core::cutlist::Cutlist::load(folder);
  EXPECT_TRUE(loaded);
  return loaded ? *loaded : velmorin_core::cutlist::Cutlist{};
}

using velmorin::mcp::call;

// Seconds a suggested split may lie from the middle of its gap: detection
// reads the level in windows of a tenth of a second.
constexpr double kSuggestedSplitToleranceSecs = 0.1;
// Seconds an added split may move when snapped inside a steady level.
constexpr double kSnappedSplitToleranceSecs = 0.5;

TEST(McpTools, GetRecordingPreparesARecordingOnceAndThenWritesNothing) {
  Home home;
  const fs::path music = home.dir / "music";
  const fs::path set = gapped(music / "Set.wav");
  const json path = {{"path", set.string()}};

  json listed = ok(call("list_recordings", {{"folder", " " + music.string() + " "}}));
  ASSERT_EQ(listed["recordings"].size(), 1u);
  EXPECT_EQ(listed["recordings"][0]["opened"], false);
  EXPECT_EQ(listed["recordings"][0]["splits_suggested"], 0);
  EXPECT_FALSE(fs::exists(music / "velmorin.cutlist.json"));

  const json view = ok(call("get_recording", path));
  EXPECT_EQ(desktop_kit::mcp::pretty(view).find("\"length\":126.0,") != std::string::npos, true);
  EXPECT_EQ(view["time"], "02:06.000");
  ASSERT_EQ(view["splits"].size(), 2u) << view.dump(1);
  const double middles[] = {41.5, 84.5};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(view["splits"][i]["state"], "suggested");
    EXPECT_NEAR(view["splits"][i]["at"].get<double>(), middles[i], kSuggestedSplitToleranceSecs);
  }
  EXPECT_EQ(view["tracks"].size(), 3u);
  EXPECT_EQ(view["status"], "todo");
  const auto written = file_state(music / "velmorin.cutlist.json");
  ASSERT_TRUE(written);
  EXPECT_TRUE(stored(music).recordings.at("Set.wav").silences_detected);

  EXPECT_EQ(ok(call("get_recording", path)), view);
  EXPECT_EQ(file_state(music / "velmorin.cutlist.json"), written);
  listed = ok(call("list_recordings", {{"folder", music.string()}}));
  EXPECT_EQ(listed["recordings"][0]["opened"], true);
  EXPECT_EQ(listed["recordings"][0]["splits_suggested"], 2);

  EXPECT_EQ(failure(call("list_recordings", {{"folder", "music"}})), "folder must be absolute");
  EXPECT_EQ(failure(call("list_recordings", json::object())), "no folder is open in the Velmorin window: pass folder");
  EXPECT_EQ(failure(call("Detect", path)), "no tool Detect");
  EXPECT_EQ(failure(call("", path)), "no tool ");
}

TEST(McpTools, EditSplitsRefusesABadArgumentWithoutWritingAByte) {
  Home home;
  const fs::path music = home.dir / "music";
  const fs::path set = gapped(music / "Set.wav");
  const std::string p = set.string();
  const fs::path file = music / "velmorin.cutlist.json";

  // Not even the first detection of a recording never opened is kept.
  EXPECT_EQ(failure(call("edit_splits", {{"path", p}, {"confirm", {5}}})), "no split 5: it has 2 (0 to 1)");
  EXPECT_FALSE(fs::exists(file));

  ok(call("get_recording", {{"path", p}}));
  const auto before = file_state(file);
  const struct {
    json arguments;
    std::string message;
  } refused[] = {
      {{{"confirm", {0, 5}}}, "no split 5: it has 2 (0 to 1)"},
      {{{"confirm", {1.0}}}, "confirm holds split ids, which are numbers"},
      {{{"remove", {-1}}}, "remove holds split ids, which are numbers"},
      {{{"remove", {"0"}}}, "remove holds split ids, which are numbers"},
      {{{"move", {{{"to", 3}}}}}, "each move needs an id"},
      {{{"move", {{{"id", 2}, {"to", 3}}}}}, "no split 2"},
      {{{"move", {{{"id", 0}, {"to", "3"}}}}}, "each move needs to, in seconds"},
      {{{"move", {{{"id", 0}, {"to", 50}}, {{"id", 1}, {"to", 0}}}}}, "0 s is not inside the recording (0 to 02:06.000)"},
      {{{"add", {60, "61"}}}, "add holds seconds, which are numbers"},
      {{{"add", {126}}}, "126 s is not inside the recording (0 to 02:06.000)"},
      {{{"add", {-1.5}}}, "-1.5 s is not inside the recording (0 to 02:06.000)"},
      {{{"confirm_all", true}, {"remove", {0}}, {"add", {3.0, 200.25}}},
       "200.25 s is not inside the recording (0 to 02:06.000)"},
  };
  for (const auto& c : refused) {
    json arguments = c.arguments;
    arguments["path"] = p;
    EXPECT_EQ(failure(call("edit_splits", arguments)), c.message) << c.arguments.dump();
    EXPECT_EQ(file_state(file), before) << c.arguments.dump();
  }

  // Exactly on the frame without snapping; the suggestion stays one.
  json view = ok(call("edit_splits", {{"path", p}, {"add", {60, 60.0}}, {"snap", false}}));
  auto edit = stored(music).recordings.at("Set.wav");
  ASSERT_EQ(edit.splits.size(), 3u);
  EXPECT_EQ(edit.splits[1].at, 60u * 44100u);
  EXPECT_EQ(edit.splits[1].state, velmorin_core::edit::SplitState::Confirmed);
  EXPECT_EQ(edit.splits[0].state, velmorin_core::edit::SplitState::Suggested);
  EXPECT_EQ(edit.status, velmorin_core::Status::InProgress);
  EXPECT_EQ(view["splits"][1], json({{"at", 60.0}, {"id", 1}, {"state", "confirmed"}, {"time", "01:00.000"}}));

  // Ids name the splits before the call: a moved split that is also removed
  // stays, and the removal of [0, 2] takes the first and the last.
  const std::uint64_t last = edit.splits[2].at;
  view = ok(call("edit_splits", {{"path", p}, {"move", {{{"id", 1}, {"to", 62.5}}}}, {"remove", {0, 1}}, {"snap", false}}));
  edit = stored(music).recordings.at("Set.wav");
  ASSERT_EQ(edit.splits.size(), 2u);
  EXPECT_EQ(edit.splits[0].at, 62u * 44100u + 22050u);
  EXPECT_EQ(edit.splits[1].at, last);
  view = ok(call("edit_splits", {{"path", p}, {"remove", {1}}}));
  EXPECT_EQ(view["splits"].size(), 1u);

  // confirm_all wins over a confirm that is no list of ids; snapping moves an
  // addition in the tone's steady level nowhere quieter, in a gap to its middle.
  view = ok(call("edit_splits", {{"path", p}, {"confirm_all", true}, {"confirm", "all"}, {"add", {84.0}}}));
  EXPECT_EQ(view["splits_suggested"], 0);
  ASSERT_EQ(view["splits"].size(), 2u);
  EXPECT_NEAR(view["splits"][1]["at"].get<double>(), 84.0, kSnappedSplitToleranceSecs);
  EXPECT_GT(view["splits"][1]["at"].get<double>(), 83.5);

  // Nothing new on an in-progress recording: nothing written.
  const auto settled = file_state(file);
  ok(call("edit_splits", {{"path", p}}));
  EXPECT_EQ(file_state(file), settled);
}

TEST(McpTools, TracksTitlesStatusAndDetectionSettings) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string p = gapped(music / "Set.wav").string();
  const fs::path file = music / "velmorin.cutlist.json";
  const std::string id = "velmorin:" + p;

  // set_status and detect do not mirror the folder into the library.
  EXPECT_EQ(ok(call("set_status", {{"path", p}, {"status", " In Progress"}})),
            json({{"path", p}, {"status", "in_progress"}}));
  const auto once = file_state(file);
  ok(call("set_status", {{"path", p}, {"status", "in-progress"}}));
  EXPECT_EQ(file_state(file), once);
  EXPECT_EQ(failure(call("set_status", {{"path", p}, {"status", "exported"}})),
            "status is todo, in_progress, done or flagged, not exported");
  EXPECT_EQ(failure(call("set_status", {{"path", p}})), "status is required");
  json view = ok(call("detect", {{"path", p}, {"threshold_db", -5}, {"min_silence_secs", 0}, {"min_track_secs", "5"}}));
  EXPECT_EQ(view["detection"], json({{"min_silence_secs", static_cast<double>(0.1f)}, {"min_track_secs", 30.0},
                                     {"threshold_db", -10.0}}));
  EXPECT_EQ(view["status"], "in_progress");
  EXPECT_FALSE(lib::get(id));
  view = ok(call("detect", {{"path", p}, {"threshold_db", -45}, {"min_silence_secs", 1.5}}));
  ASSERT_EQ(view["splits"].size(), 2u);

  const auto settled = file_state(file);
  EXPECT_EQ(failure(call("set_tracks", {{"path", p}})), "tracks is required");
  EXPECT_EQ(failure(call("set_tracks", {{"path", p}, {"tracks", {{{"track", 0}}}}})), "no track 0: it has 3");
  EXPECT_EQ(failure(call("set_tracks", {{"path", p}, {"tracks", {{{"track", 1}, {"title", "A"}}, {{"track", 99}}}}})),
            "no track 99: it has 3");
  EXPECT_EQ(failure(call("set_tracks", {{"path", p}, {"tracks", {{{"title", "A"}}}}})), "each track needs its number");
  EXPECT_EQ(failure(call("set_tracks", {{"path", p}, {"tracks", {{{"track", 1.0}}}}})), "each track needs its number");
  EXPECT_EQ(file_state(file), settled);

  view = ok(call("set_tracks", {{"path", p},
                                {"tracks", {{{"track", 1}, {"title", " Intro "}}, {{"track", 2}, {"keep", false}},
                                            {{"track", 3}, {"title", "Finale"}}, {{"track", 3}, {"title", "   "}}}}}));
  EXPECT_EQ(view["tracks"][0]["name"], "Intro");
  EXPECT_EQ(view["tracks"][1]["left_out"], true);
  EXPECT_FALSE(view["tracks"][1].contains("name"));
  EXPECT_EQ(view["tracks"][2]["name"], "Track 2");
  EXPECT_EQ(view["tracks_exported"], 2);
  auto item = lib::get(id);
  ASSERT_TRUE(item) << "set_tracks mirrors the folder";
  EXPECT_EQ(item->status, lib::Status::Polishing);

  EXPECT_EQ(failure(call("paste_tracklist", {{"path", p}, {"text", "1.\n - \n(4:32)"}})), "the tracklist has no titles in it");
  view = ok(call("paste_tracklist", {{"path", p}, {"text", "1. Opening (4:32)\n2. Closing\n3. Encore\n"}}));
  EXPECT_EQ(view["titles_set"], 2);
  EXPECT_EQ(view["titles_in_tracklist"], 3);
  EXPECT_EQ(view["tracks"][0]["name"], "Opening");
  EXPECT_EQ(view["tracks"][2]["name"], "Closing");
}

// Every answer about a recording repeats its titles: one far longer than a
// title can be is refused, by set_tracks and in a pasted tracklist alike,
// before anything is written. Characters are counted, not bytes.
TEST(McpTools, TitlesLongerThanATitleCanBeAreRefusedWithoutWritingAByte) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string p = gapped(music / "Set.wav").string();
  const fs::path file = music / "velmorin.cutlist.json";
  ok(call("get_recording", {{"path", p}}));
  const auto before = file_state(file);
  std::string longest;
  for (std::size_t i = 0; i < velmorin::mcp::kMaxTitle; ++i) longest += "\u00e9";
  const std::string over = longest + "x";
  EXPECT_EQ(failure(call("set_tracks", {{"path", p}, {"tracks", {{{"track", 1}, {"title", "A"}},
                                                                 {{"track", 2}, {"title", over}}}}})),
            "the title of track 2 is 1001 characters long; a title is at most 1000");
  EXPECT_EQ(failure(call("paste_tracklist", {{"path", p}, {"text", "1. Intro\n2. " + over + " (4:32)\n"}})),
            "title 2 of the tracklist is 1001 characters long; a title is at most 1000");
  EXPECT_EQ(file_state(file), before);
  const json view = ok(call("set_tracks", {{"path", p}, {"tracks", {{{"track", 2}, {"title", " " + longest + " "}}}}}));
  EXPECT_EQ(view["tracks"][1]["name"], longest);
}

// The samples of an audio file as sox counts them.
std::uint64_t samples_in(const fs::path& file) {
  return std::stoull(jobs_test::run(fmt::format("soxi -s {}", jobs_test::sh_quote(file))));
}

TEST(McpTools, ExportAndCleanedCopiesThroughTheTools) {
  Home home;
  const fs::path music = home.dir / "music";
  // 36 s of MP3 by lame, split in both gaps once tracks may be as short as 5 s.
  const fs::path set = music / "Set.mp3";
  fs::create_directories(music);
  jobs_test::run(fmt::format("lame --quiet -b 192 {} {}", jobs_test::sh_quote(gapped(home.dir / "Set.wav", 10)),
                             jobs_test::sh_quote(set)));
  const std::string p = set.string();
  const json path = {{"path", p}};
  ASSERT_EQ(ok(call("detect", {{"path", p}, {"min_track_secs", 5}}))["splits"].size(), 2u);

  EXPECT_EQ(failure(call("export", {{"path", p}, {"profile", "mp3-v1"}})),
            "no profile mp3-v1; use original, flac, wav16, mp3-v0, mp3-v2, mp3-v4, mp3-320, mp3-256, mp3-192 or "
            "mp3-128");
  EXPECT_EQ(failure(call("export", {{"path", p}, {"normalize", "loud"}})),
            "no normalize loud; use off, album:-14, album:-16, track:-14 or track:-16");
  EXPECT_FALSE(fs::exists(music / "Set"));

  json summary = ok(call("export", {{"path", p}, {"profile", "mp3-320"}, {"normalize", 3}}));
  EXPECT_EQ(summary["format"], "MP3 CBR 320 kbps");
  EXPECT_EQ(summary["loudness"], "Loudness unchanged");
  EXPECT_EQ(summary["noise"], "Noise unchanged");
  EXPECT_EQ(summary["folder"], (music / "Set").string());
  ASSERT_EQ(summary["files"].size(), 3u);
  for (const json& f : summary["files"]) {
    const json probe = json::parse(jobs_test::run(fmt::format(
        "ffprobe -v error -print_format json -show_streams {}", jobs_test::sh_quote(f.get<std::string>()))));
    EXPECT_EQ(probe["streams"][0]["codec_name"], "mp3") << f;
    EXPECT_EQ(probe["streams"][0]["bit_rate"], "320000") << f;
  }
  auto document = stored(music);
  EXPECT_EQ(document.export_.profile, velmorin_core::export_::Profile::original());
  EXPECT_EQ(document.recordings.at("Set.mp3").status, velmorin_core::Status::Exported);
  auto item = lib::get("velmorin:" + p);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->status, lib::Status::Ready);
  EXPECT_EQ(item->files.size(), 4u);

  summary = ok(call("export", {{"path", p}, {"profile", "FLAC "}}));
  EXPECT_EQ(summary["format"], "FLAC (lossless)");
  for (const json& f : summary["files"]) {
    EXPECT_TRUE(f.get<std::string>().ends_with(".flac"));
    jobs_test::run(fmt::format("flac -t -s {}", jobs_test::sh_quote(f.get<std::string>())));
  }

  // Nothing is cut while every silence is kept and no track left out.
  auto edit = document.recordings.at("Set.mp3");
  for (auto& s : edit.silences) s.keep = true;
  document.recordings["Set.mp3"] = edit;
  ASSERT_TRUE(document.save(music));
  EXPECT_EQ(failure(call("apply_cuts", path)),
            "nothing is cut in this recording yet: no silence at the tracks' edges and no track left out");
  for (auto& s : edit.silences) s.keep = false;
  edit.splits[0].track.title = "Second";
  document.recordings["Set.mp3"] = edit;
  ASSERT_TRUE(document.save(music));

  const std::uint64_t total = velmorin_audio::scan::load_or_scan(set)->info.frames;
  const auto [ranges, copy_edit] = edit.cleaned(total);
  std::uint64_t kept = 0;
  for (const auto& [from, to] : ranges) kept += to - from;
  ASSERT_LT(kept, total);
  json first = ok(call("apply_cuts", path));
  json second = ok(call("apply_cuts", path));
  EXPECT_EQ(first, json({{"note", "The copy keeps the tracks and their titles; get_recording shows it."},
                         {"path", (music / "Set (cleaned).wav").string()}}));
  EXPECT_EQ(second["path"], (music / "Set (cleaned 2).wav").string());
  for (const char* name : {"Set (cleaned).wav", "Set (cleaned 2).wav"}) {
    EXPECT_EQ(samples_in(music / name), kept) << name;
    EXPECT_EQ(stored(music).recordings.at(name), copy_edit) << name;
  }
  const json copy = ok(call("get_recording", {{"path", (music / "Set (cleaned).wav").string()}}));
  EXPECT_EQ(copy["splits_confirmed"], 2);
  EXPECT_EQ(copy["tracks"][1]["name"], "Second");
  EXPECT_EQ(stored(music).recordings.at("Set.mp3"), edit);  // the source's edit as it was

  // Every track left out: nothing to export, nothing to keep.
  ok(call("set_tracks", {{"path", p}, {"tracks", {{{"track", 1}, {"keep", false}}, {{"track", 2}, {"keep", false}},
                                                  {{"track", 3}, {"keep", false}}}}}));
  EXPECT_EQ(failure(call("export", path)), "every track is left out");
  EXPECT_EQ(failure(call("apply_cuts", path)), "every track is left out: there is nothing to keep");
}

// A recording holds at most kMaxSplits splits: an addition beyond them is
// refused with nothing written, one at a split already there still answers,
// and a cutlist holding more is refused with the reason.
TEST(McpTools, TheToolsKeepARecordingWithinTheMostSplitsItMayHold) {
  using velmorin_core::edit::kMaxSplits;
  Home home;
  const fs::path music = home.dir / "music";
  const fs::path set = gapped(music / "Set.wav");
  const std::string p = set.string();
  ok(call("get_recording", {{"path", p}}));
  auto document = stored(music);
  auto& edit = document.recordings.at("Set.wav");
  edit.splits.clear();
  for (std::uint64_t i = 1; i < kMaxSplits; ++i) {
    edit.splits.push_back({i * 500, velmorin_core::edit::SplitState::Confirmed, std::nullopt, {}});
  }
  ASSERT_TRUE(document.save(music));
  const double rate = 44100;

  EXPECT_EQ(ok(call("edit_splits", {{"path", p}, {"add", {1.0}}, {"snap", false}}))["splits"].size(), kMaxSplits);
  const auto full = file_state(music / "velmorin.cutlist.json");
  EXPECT_EQ(failure(call("edit_splits", {{"path", p}, {"add", {2.0}}, {"snap", false}})),
            fmt::format("a recording holds at most {} splits", kMaxSplits));
  EXPECT_EQ(file_state(music / "velmorin.cutlist.json"), full);
  const json confirmed = ok(call("edit_splits", {{"path", p}, {"add", {1000 / rate}}, {"snap", false}}));
  EXPECT_EQ(confirmed["splits"].size(), kMaxSplits);
  EXPECT_EQ(confirmed["tracks"].size(), kMaxSplits + 1);

  edit = stored(music).recordings.at("Set.wav");
  edit.splits.push_back({3 * 44100 + 1, velmorin_core::edit::SplitState::Suggested, std::nullopt, {}});
  document.recordings["Set.wav"] = edit;
  ASSERT_TRUE(runtime::fs::write_atomic(music / "velmorin.cutlist.json", document.to_json()));
  const std::string refused = failure(call("get_recording", {{"path", p}}));
  EXPECT_TRUE(refused.starts_with(fmt::format(
      "could not read the cutlist in {}: a recording may hold at most {} splits, and this one holds more at line ",
      music.string(), kMaxSplits)))
      << refused;
}

// A recording whose name without its extension is 240 bytes long: its export
// cuts the folder's names to fit, and so does its cleaned copy, whose name
// with " (cleaned).wav" and ".part" added would be too long for a file name.
TEST(McpTools, TheCleanedCopyOfARecordingWithALongNameHasAShortenedName) {
  Home home;
  const fs::path music = home.dir / "music";
  std::string stem;
  for (int i = 0; i < 120; ++i) stem += "\xc3\xa9";  // "é", two bytes
  const fs::path set = gapped(music / (stem + ".wav"), 10);
  ASSERT_EQ(set.stem().native().size(), 240u);
  const std::string p = set.string();
  ASSERT_EQ(ok(call("detect", {{"path", p}, {"min_track_secs", 5}}))["splits"].size(), 2u);
  ok(call("set_tracks", {{"path", p}, {"tracks", {{{"track", 2}, {"keep", false}}}}}));

  const json copy = ok(call("apply_cuts", {{"path", p}}));
  const fs::path written = copy["path"].get<std::string>();
  EXPECT_EQ(written.parent_path(), music);
  std::string shortened;
  for (int i = 0; i < 100; ++i) shortened += "\xc3\xa9";  // what fits in 200 bytes
  EXPECT_EQ(written.filename(), shortened + " (cleaned).wav");
  EXPECT_GT(samples_in(written), 0u);
  EXPECT_LT(samples_in(written), samples_in(set));
  EXPECT_TRUE(stored(music).recordings.contains(written.filename().string()));
  EXPECT_EQ(ok(call("apply_cuts", {{"path", p}}))["path"], (music / (shortened + " (cleaned 2).wav")).string());
}

TEST(McpTools, DownloadChecksItsLinkFirst) {
  Home home;
  for (const char* link : {"ftp://example.org/a.mp3", "HTTPS://example.org/a", "example.org"}) {
    EXPECT_EQ(failure(call("download", {{"url", link}})), "url should start with https://") << link;
  }
  EXPECT_EQ(failure(call("download", {{"url", "  "}})), "url is required");
}

// A job that fails says why: an FFmpeg in the tools folder that may not be
// run, and tool servers that cannot be reached.
TEST(McpTools, AFailedJobSaysWhy) {
  Home home;
  const fs::path music = home.dir / "music";
  fs::create_directories(music);
  const fs::path clip = music / "Clip.mov";
  jobs_test::make_video(clip, 4, true);
  const fs::path ffmpeg = jobs_test::place_ffmpeg(velmorin::tools::dir());
  fs::permissions(ffmpeg, fs::perms::owner_read | fs::perms::owner_write);
  const json path = {{"path", clip.string()}};
  ok(call("get_recording", path));
  const std::uint64_t frames = velmorin_audio::scan::load_or_scan(clip)->info.frames;
  velmorin_core::edit::Split cut;
  cut.at = frames / 2;
  cut.track.drop = true;  // the second half goes
  auto document = stored(music);
  document.recordings.at("Clip.mov").splits = {cut};
  ASSERT_TRUE(document.save(music));

  const std::string cannot_start = "Could not start ffmpeg: Permission denied (os error 13)";
  EXPECT_EQ(failure(call("apply_cuts", path)), cannot_start);
  EXPECT_EQ(failure(call("export", path)), cannot_start);
  EXPECT_FALSE(fs::exists(music / "Clip (cleaned).mp4"));

  // Nothing listens on port 1.
  velmorin::tools::Settings unreachable;
  unreachable.yt_dlp_releases = "http://127.0.0.1:1/yt-dlp";
  velmorin::tools::set_settings(unreachable);
  const std::string downloaded = failure(call("download", {{"url", "https://example.org/a"}}));
  velmorin::tools::set_settings({});
  const std::string what = "Could not download http://127.0.0.1:1/yt-dlp/SHA2-256SUMS: ";
  EXPECT_TRUE(downloaded.starts_with(what)) << downloaded;
  EXPECT_GT(downloaded.size(), what.size()) << downloaded;
}

// Each file the program keeps, replaced by a sparse file far larger than
// memory whose first bytes are what it held: an analysis cache is made again,
// a preference counts as not set.
TEST(McpTools, KeptFilesFarLargerThanTheirKindAreRefusedNotAllocated) {
  Home home;
  const fs::path music = home.dir / "music";
  const fs::path song = music / "A.wav";
  fs::create_directories(music);
  jobs_test::run(fmt::format("sox -n -r 8000 -c 1 -b 16 {} synth 2 sine 440", jobs_test::sh_quote(song)));
  const json path = {{"path", song.string()}};
  const json view = ok(call("get_recording", path));
  const fs::path cache = *velmorin_audio::scan::cache_file(song, "idx");
  const auto cache_size = fs::file_size(cache);
  velmorin::state::prefs::remember_folder(music);
  velmorin::state::prefs::remember_sidebar_width(300);
  runtime::writer::documents().wait();
  ASSERT_EQ(velmorin::state::prefs::last_folder(), music);
  ASSERT_EQ(velmorin::state::prefs::sidebar_width(), 300);

  struct Case {
    fs::path file;
    std::function<void()> check;
  } cases[] = {
      {cache,
       [&] {
         EXPECT_EQ(ok(call("get_recording", path)), view);
         EXPECT_EQ(fs::file_size(cache), cache_size);
       }},
      {*velmorin::state::prefs::file(),
       [&] {
         EXPECT_EQ(failure(call("list_recordings", json::object())),
                   "no folder is open in the Velmorin window: pass folder");
       }},
      {*velmorin::state::prefs::width_file(),
       [&] { EXPECT_EQ(velmorin::state::prefs::sidebar_width(), std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    jobs_test::run("truncate -s 300G " + jobs_test::sh_quote(c.file));
    c.check();
  }
}

// The recording tools as the official SDK client calls them, on recordings
// made by sox and lame.
TEST(McpProgram, OfficialSdkClientCallsTheRecordingTools) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string set = gapped(music / "Set.wav").string();
  const fs::path mp3 = music / "Talk.mp3";
  jobs_test::run(fmt::format("sox -n -r 44100 -c 2 -b 16 {}/talk.wav synth 8 sine 330", jobs_test::sh_quote(music)));
  jobs_test::run(fmt::format("lame --quiet -b 128 {}/talk.wav {}", jobs_test::sh_quote(music), jobs_test::sh_quote(mp3)));
  fs::remove(music / "talk.wav");

  const json plan = json::array({
      {{"name", "list_recordings"}, {"arguments", {{"folder", music.string()}}}},
      {{"name", "get_recording"}, {"arguments", {{"path", set}}}},
      {{"name", "edit_splits"}, {"arguments", {{"path", set}, {"confirm", {9}}}}},
      {{"name", "edit_splits"}, {"arguments", {{"path", set}, {"add", {60}}, {"snap", false}, {"confirm_all", true}}}},
      {{"name", "set_tracks"}, {"arguments", {{"path", set}, {"tracks", {{{"track", 1}, {"title", "Intro"}}}}}}},
      {{"name", "paste_tracklist"}, {"arguments", {{"path", set}, {"text", "1. Intro\n2. Middle\n3. Late\n4. End"}}}},
      {{"name", "set_status"}, {"arguments", {{"path", mp3.string()}, {"status", "flagged"}}}},
      {{"name", "detect"}, {"arguments", {{"path", mp3.string()}, {"threshold_db", -20}}}},
      {{"name", "export"}, {"arguments", {{"path", mp3.string()}, {"profile", "mp3-320"}}}},
      {{"name", "apply_cuts"}, {"arguments", {{"path", set}}}},
      {{"name", "download"}, {"arguments", {{"url", "ftp://example.org/x"}}}},
      {{"name", "get_media"}, {"arguments", {{"id", "velmorin:" + set}}}},
      {{"name", "get_media"}, {"arguments", {{"id", "velmorin:" + mp3.string()}}}},
  });
  const json report = sdk_session(plan);
  ASSERT_FALSE(report.is_null());
  const json& r = report["results"];
  ASSERT_EQ(r.size(), plan.size());
  const auto value = [&](size_t i) {
    EXPECT_FALSE(r[i]["isError"].get<bool>()) << i << ": " << r[i]["text"];
    return json::parse(r[i]["text"].get<std::string>());
  };
  EXPECT_EQ(value(0)["recordings"].size(), 2u);
  EXPECT_EQ(value(1)["length"], 126.0);
  EXPECT_EQ(value(1)["splits"].size(), 2u);
  EXPECT_TRUE(r[2]["isError"].get<bool>());
  EXPECT_EQ(r[2]["text"], "no split 9: it has 2 (0 to 1)");
  EXPECT_EQ(value(3)["splits_confirmed"], 3);
  EXPECT_EQ(value(3)["splits"][1]["at"], 60.0);
  EXPECT_EQ(value(4)["tracks"][0]["name"], "Intro");
  EXPECT_EQ(value(5)["titles_set"], 4);
  EXPECT_EQ(value(6), json({{"path", mp3.string()}, {"status", "flagged"}}));
  EXPECT_EQ(value(7)["codec"], "MP3");
  EXPECT_EQ(value(7)["detection"]["threshold_db"], -20.0);
  EXPECT_EQ(value(8)["files"], json({(music / "Talk" / "01 - Track 1.mp3").string()}));
  EXPECT_EQ(value(8)["format"], "MP3 CBR 320 kbps");
  EXPECT_EQ(value(9)["path"], (music / "Set (cleaned).wav").string());
  EXPECT_TRUE(r[10]["isError"].get<bool>());
  EXPECT_EQ(r[10]["text"], "url should start with https://");
  EXPECT_EQ(value(11)["status"], "polishing");
  EXPECT_EQ(value(12)["status"], "ready");
  EXPECT_EQ(report["exit"], json({{"code", 0}, {"signal", nullptr}}));
}

// Entries of a folder that are no finished file: a temporary file of a writer.
std::vector<std::string> unfinished(const json& names) {
  std::vector<std::string> out;
  for (const json& n : names) {
    const std::string name = n.get<std::string>();
    // The cutlist writers' lock is the one hidden file meant to stay.
    if (name == velmorin_core::cutlist::kLockFileName) continue;
    if (name.ends_with(".part") || name.ends_with(".tmp") || name.starts_with(".")) out.push_back(name);
  }
  return out;
}

// A job the assistant cancels, or that SIGTERM ends (the last step of the
// protocol's shutdown, after the client closed the input and waited), stops
// soon and leaves no half-written file, and the next call works. The export of
// a 7.6-minute recording made by sox is stopped while its loudness is measured,
// while its first track is written, and by SIGTERM; a short export between
// them runs to its end. Whether the work stopped is read from the folder: a
// job that ran on would leave finished tracks.
TEST(McpProgram, CancelledOrTerminatedJobsStopWithoutHalfWrittenFiles) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string set = gapped(music / "Long.wav", 150).string();
  const std::string talk = gapped(music / "Talk.wav", 4).string();
  const fs::path tracks = music / "Long";
  const json export_long = {{"path", set}, {"profile", "mp3-320"}};
  const auto stop = [&](const char* how, std::optional<std::string> contains, int after_ms) {
    json s = {{"how", how}, {"folder", tracks.string()}, {"after_ms", after_ms}};
    if (contains) s["contains"] = *contains;
    return json{{"name", "export"}, {"arguments", export_long}, {"stop", s}};
  };
  const json plan = json::array({
      {{"name", "get_recording"}, {"arguments", {{"path", set}}}},
      stop("cancel", std::nullopt, 300),  // the loudness pass comes first
      stop("cancel", ".part", 200),
      {{"name", "export"}, {"arguments", {{"path", talk}, {"profile", "flac"}}}},
      stop("term", ".part", 200),
  });
  const json report = sdk_session(plan);
  ASSERT_FALSE(report.is_null());
  const json& r = report["results"];
  ASSERT_EQ(r.size(), plan.size()) << report.dump();
  EXPECT_FALSE(r[0]["isError"].get<bool>()) << r[0];
  EXPECT_EQ(json::parse(r[0]["text"].get<std::string>())["tracks"].size(), 3u);
  for (std::size_t i : {1u, 2u, 4u}) {
    EXPECT_TRUE(r[i]["seen"].get<bool>()) << i << ": " << r[i];
    EXPECT_EQ(r[i]["left"], json::array()) << i << ": " << r[i];
  }
  // A cancelled call gets no answer: the SDK gave up on it by itself.
  for (std::size_t i : {1u, 2u}) EXPECT_EQ(r[i]["call"]["answered"], false) << r[i];
  EXPECT_FALSE(r[3]["isError"].get<bool>()) << r[3];
  const json files = json::parse(r[3]["text"].get<std::string>())["files"];
  ASSERT_FALSE(files.empty());
  for (const json& f : files) jobs_test::run(fmt::format("flac -t -s {}", jobs_test::sh_quote(f.get<std::string>())));
  // It ends as SIGTERM ends a program, once the export has cleaned up.
  EXPECT_EQ(r[4]["exit"], json({{"code", nullptr}, {"signal", "SIGTERM"}}));
  EXPECT_TRUE(unfinished(json(jobs_test::names_in(music))).empty()) << json(jobs_test::names_in(music));
  EXPECT_NE(stored(music).recordings.at("Long.wav").status, velmorin_core::Status::Exported);

  std::int64_t longest = 0;
  for (std::size_t i : {0u, 3u}) longest = std::max(longest, r[i]["ms"].get<std::int64_t>());
  std::printf("longest finished call %lld ms; stopped calls ended %lld, %lld and %lld ms after their stop\n",
              static_cast<long long>(longest), static_cast<long long>(r[1]["stop_ms"].get<std::int64_t>()),
              static_cast<long long>(r[2]["stop_ms"].get<std::int64_t>()),
              static_cast<long long>(r[4]["stop_ms"].get<std::int64_t>()));
}

// A cancel for a call that waits behind a running one: the waiting call never
// runs and gets no answer, while the running one and a later request are
// answered. The second export would have written its tracks by the time the
// ping is answered, since calls run one at a time in order.
TEST(McpProgram, ACancelledCallStillWaitingInLineNeitherRunsNorIsAnswered) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string first = gapped(music / "Long.wav").string();
  const std::string second = gapped(music / "Talk.wav", 4).string();
  const auto call_line = [](int id, const std::string& path) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", "export"}, {"arguments", {{"path", path}, {"profile", "flac"}}}}}}
               .dump();
  };
  const std::string input =
      call_line(1, first) + "\n" + call_line(2, second) + "\n" +
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"not needed"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
      "\n";

  Command command(VELMORIN_PROGRAM);
  command.arg("mcp").in(Stdio::Pipe).out(Stdio::Pipe).err(Stdio::Null);
  auto child = command.spawn();
  ASSERT_TRUE(child) << (child ? "" : child.error().full());
  auto in = child->take_stdin();
  ASSERT_TRUE(in->write_all(input));
  // The input stays open until the ping is answered: its end would stop the
  // running call and tell nothing about the waiting one.
  runtime::process::LineReader out(std::move(*child->take_stdout()), 1 << 20);
  std::vector<json> answers;
  for (;;) {
    auto line = out.next();
    ASSERT_TRUE(line && *line) << "the server ended before answering the ping";
    answers.push_back(json::parse(**line));
    if (answers.back()["id"] == 3) break;
  }
  in->close();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();

  ASSERT_EQ(answers.size(), 2u) << json(answers).dump();
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[0]["result"]["isError"], false) << answers[0];
  EXPECT_EQ(answers[1], json::parse(R"({"id":3,"jsonrpc":"2.0","result":{}})"));
  EXPECT_FALSE(jobs_test::names_in(music / "Long").empty());
  EXPECT_FALSE(fs::exists(music / "Talk")) << json(jobs_test::names_in(music / "Talk"));
  EXPECT_TRUE(unfinished(json(jobs_test::names_in(music))).empty()) << json(jobs_test::names_in(music));
}

// The protocol's shutdown ends with SIGTERM, also to a server that has done
// all it was asked (its end after the closed input can lag on a busy machine):
// a server with nothing to stop then ends as it does at the end of its input.
TEST(McpProgram, SigtermToAnIdleServerEndsItWithStatusZero) {
  Home home;
  Command command(VELMORIN_PROGRAM);
  command.arg("mcp").in(Stdio::Pipe).out(Stdio::Pipe).err(Stdio::Null);
  auto child = command.spawn();
  ASSERT_TRUE(child) << (child ? "" : child.error().full());
  auto in = child->take_stdin();
  ASSERT_TRUE(in->write_all(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
                            "\n"));
  runtime::process::LineReader out(std::move(*child->take_stdout()), 1 << 20);
  auto line = out.next();
  ASSERT_TRUE(line && *line) << "the server ended before answering the ping";
  EXPECT_EQ(json::parse(**line), json::parse(R"({"id":7,"jsonrpc":"2.0","result":{}})"));
  ASSERT_EQ(::kill(child->id(), SIGTERM), 0);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
}

// One request line of a tool call.
std::string tool_line(int id, std::string_view name, const json& arguments) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", arguments}}}}
             .dump();
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"batch","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The names in a folder; none while it does not exist.
std::vector<std::string> names_if_any(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec) ? jobs_test::names_in(folder) : std::vector<std::string>{};
}

// Whether the folder's cutlist marks the recording exported.
bool marked_exported(const fs::path& folder, const std::string& name) {
  const auto recordings = stored(folder).recordings;
  const auto found = recordings.find(name);
  return found != recordings.end() && found->second.status == velmorin_core::Status::Exported;
}

// Polls `done` until it holds or the bound passes; whether it held.
template <class F>
bool wait_for(F done, std::chrono::seconds bound = std::chrono::seconds(300)) {
  for (const auto end = std::chrono::steady_clock::now() + bound; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Requests written to the server in one go, through a pipe or from a file, as
// a batch script does: the input ends long before the work, and still every
// request read is run to its end and answered in order before the server
// returns. The recording is analysed for the first time here, too.
TEST(McpProgram, RequestsPipedOrRedirectedFromAFileRunToTheirEnd) {
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "from a file" : "through a pipe");
    Home home;
    const fs::path music = home.dir / "music";
    const std::string set = gapped(music / "Set.wav").string();
    const std::string input = kInitialize + "\n" + kInitialized + "\n" +
                              tool_line(2, "get_recording", {{"path", set}}) + "\n" +
                              tool_line(3, "export", {{"path", set}, {"profile", "flac"}}) + "\n";
    std::string out;
    if (from_file) {
      const fs::path requests = home.dir / "requests.jsonl";
      std::ofstream(requests) << input;
      Command sh("/bin/sh");
      sh.args({"-c", "exec \"$0\" mcp < \"$1\"", VELMORIN_PROGRAM, requests.string()})
          .in(Stdio::Null)
          .out(Stdio::Pipe)
          .err(Stdio::Pipe);
      auto ran = sh.output();
      ASSERT_TRUE(ran) << ran.error().full();
      EXPECT_TRUE(ran->status.success()) << ran->status.text() << "\n" << ran->err;
      out = ran->out;
    } else {
      out = run_server(input);
    }
    std::vector<json> answers;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      answers.push_back(json::parse(out.substr(at, nl - at)));
    }
    ASSERT_EQ(answers.size(), 3u) << out;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[i]["id"], i + 1);
    for (int i : {1, 2}) EXPECT_EQ(answers[i]["result"]["isError"], false) << answers[i];
    const json summary = json::parse(answers[2]["result"]["content"][0]["text"].get<std::string>());
    ASSERT_EQ(summary["files"].size(), 3u) << summary;
    for (const json& f : summary["files"]) {
      jobs_test::run(fmt::format("flac -t -s {}", jobs_test::sh_quote(f.get<std::string>())));
    }
    EXPECT_EQ(stored(music).recordings.at("Set.wav").status, velmorin_core::Status::Exported);
  }
}

// The official client closes the server's input and then waits for it: a call
// still running then is run to its end and answered.
TEST(McpProgram, OfficialSdkClientThatClosesTheInputGetsTheAnswer) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string talk = gapped(music / "Talk.wav", 4).string();
  const json plan = json::array({
      {{"name", "export"},
       {"arguments", {{"path", talk}, {"profile", "flac"}}},
       {"stop", {{"how", "close"}, {"folder", music.string()}}}},
  });
  const json report = sdk_session(plan);
  ASSERT_FALSE(report.is_null());
  const json& r = report["results"];
  ASSERT_EQ(r.size(), 1u) << report.dump();
  EXPECT_EQ(r[0]["call"]["answered"], true) << r[0];
  EXPECT_EQ(r[0]["call"]["isError"], false) << r[0];
  EXPECT_EQ(r[0]["exit"], json({{"code", 0}, {"signal", nullptr}}));
  const json files = json::parse(r[0]["call"]["text"].get<std::string>())["files"];
  ASSERT_FALSE(files.empty()) << r[0];
  for (const json& f : files) jobs_test::run(fmt::format("flac -t -s {}", jobs_test::sh_quote(f.get<std::string>())));
}

// The cancel for a running export comes after seventy pings: it is read while
// the export runs, which stops and is not answered; the pings are.
TEST(McpProgram, ACancelBehindSeventyPingsStopsTheRunningExport) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string set = gapped(music / "Long.wav", 150).string();
  std::string input = tool_line(1, "export", {{"path", set}, {"profile", "flac"}}) + "\n";
  for (int id = 100; id < 170; ++id) input += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id) + "\n";
  input += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"not needed"}})"
           "\n"
           R"({"jsonrpc":"2.0","id":200,"method":"ping"})"
           "\n";
  Command command(VELMORIN_PROGRAM);
  command.arg("mcp").in(Stdio::Pipe).out(Stdio::Pipe).err(Stdio::Null);
  auto child = command.spawn();
  ASSERT_TRUE(child) << (child ? "" : child.error().full());
  auto in = child->take_stdin();
  ASSERT_TRUE(in->write_all(input));
  // The input stays open: only the cancel may stop the export.
  runtime::process::LineReader out(std::move(*child->take_stdout()), 1 << 20);
  std::vector<json> answers;
  for (;;) {
    auto line = out.next();
    ASSERT_TRUE(line && *line) << "the server ended before answering the last ping";
    answers.push_back(json::parse(**line));
    if (answers.back()["id"] == 200) break;
  }
  in->close();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
  ASSERT_EQ(answers.size(), 71u) << json(answers).dump();
  for (const json& a : answers) EXPECT_TRUE(a.contains("result") && a["result"] == json::object()) << a;
  EXPECT_EQ(names_if_any(music / "Long"), std::vector<std::string>{});
  EXPECT_TRUE(unfinished(json(jobs_test::names_in(music))).empty()) << json(jobs_test::names_in(music));
  EXPECT_FALSE(marked_exported(music, "Long.wav"));
}

// A client that is gone cannot take the answer: once it has closed its end of
// the server's output, the running export stops and leaves nothing unfinished,
// although the input stays open.
TEST(McpProgram, AClientThatIsGoneStopsTheRunningExport) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string set = gapped(music / "Long.wav", 150).string();
  const fs::path tracks = music / "Long";
  Command command(VELMORIN_PROGRAM);
  command.arg("mcp").in(Stdio::Pipe).out(Stdio::Pipe).err(Stdio::Null);
  auto child = command.spawn();
  ASSERT_TRUE(child) << (child ? "" : child.error().full());
  auto in = child->take_stdin();
  ASSERT_TRUE(in->write_all(tool_line(1, "export", {{"path", set}, {"profile", "flac"}}) + "\n"));
  const auto writing = [&] { return !unfinished(json(names_if_any(tracks))).empty(); };
  ASSERT_TRUE(wait_for(writing)) << "the export never began writing";
  child->take_stdout()->close();
  // Stopped, or (had it run on) finished: either way nothing is being written any more.
  ASSERT_TRUE(wait_for([&] { return !writing(); }));
  EXPECT_EQ(names_if_any(tracks), std::vector<std::string>{});
  in->close();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
  EXPECT_FALSE(marked_exported(music, "Long.wav"));
}

// What the client cannot read would end its session: a title far beyond what
// a title can be is refused, so later answers stay small; and a request line
// too long to read is answered with its id at once, so the client does not
// wait for its own time limit.
TEST(McpProgram, OfficialSdkClientGetsAnAnswerForWhatIsTooLong) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string talk = gapped(music / "Talk.wav", 4).string();
  const std::string huge_title(10 * 1024 * 1024, 't');
  const json plan = json::array({
      {{"name", "get_recording"}, {"arguments", {{"path", talk}}}},
      {{"name", "set_tracks"},
       {"arguments", {{"path", talk}, {"tracks", json::array({{{"track", 1}, {"title", huge_title}}})}}},
       {"timeout_ms", 120000}},
      {{"name", "get_recording"}, {"arguments", {{"path", talk}}}, {"timeout_ms", 120000}},
      {{"name", "paste_tracklist"},
       {"arguments", {{"path", talk}, {"text", std::string(desktop_kit::mcp::kMaxLine + 1, 'x')}}},
       {"timeout_ms", 120000}},
  });
  const json report = sdk_session(plan);
  ASSERT_FALSE(report.is_null());
  const json& r = report["results"];
  ASSERT_EQ(r.size(), plan.size()) << report.dump().substr(0, 4000);
  EXPECT_EQ(r[0]["isError"], false) << r[0];
  EXPECT_EQ(r[1]["isError"], true) << r[1];
  EXPECT_EQ(r[1]["text"], "tracks[0].title is too long: 10485760 bytes, and a text is at most 256 KiB");
  EXPECT_EQ(r[2]["isError"], false) << r[2].dump().substr(0, 4000);
  EXPECT_EQ(r[2]["text"], r[0]["text"]);
  EXPECT_EQ(r[3]["code"], -32700) << r[3];
  EXPECT_NE(r[3]["error"].get<std::string>().find("not JSON: the line is longer than 16 MiB"), std::string::npos)
      << r[3];
  // The client closes the input and waits: the server reads the rest of the
  // long line, passes over it and ends.
  EXPECT_EQ(report["exit"], json({{"code", 0}, {"signal", nullptr}}));
}

// A first analysis the assistant cancels stops there and caches nothing: the
// ping after the cancel is answered only once the call has ended, so a pass
// that ran on would have written its cache by then. The next call analyses the
// recording whole. Half an hour of sound, so the cancel lands mid-pass.
TEST(McpProgram, ACancelledFirstAnalysisStopsAndCachesNothing) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string set = gapped(music / "Long.wav", 600).string();
  const fs::path cache = home.dir / "cache" / "velmorin";
  const json get = {{"name", "get_recording"}, {"arguments", {{"path", set}}}};
  json cancelled = get;
  cancelled["stop"] = {{"how", "cancel"}, {"folder", cache.string()}, {"after_ms", 200}};
  const json report = sdk_session(json::array({cancelled, get}));
  ASSERT_FALSE(report.is_null());
  const json& r = report["results"];
  ASSERT_EQ(r.size(), 2u) << report.dump();
  EXPECT_EQ(r[0]["call"]["answered"], false) << r[0];
  EXPECT_EQ(r[0]["left"], json::array()) << r[0];
  EXPECT_FALSE(r[1]["isError"].get<bool>()) << r[1];
  EXPECT_EQ(json::parse(r[1]["text"].get<std::string>())["tracks"].size(), 3u);
  const auto cached = jobs_test::names_in(cache);
  EXPECT_EQ(std::count_if(cached.begin(), cached.end(), [](const std::string& n) { return n.ends_with(".idx"); }), 1)
      << json(cached);
  std::printf("the cancelled analysis ended %lld ms after its stop; the whole one took %lld ms\n",
              static_cast<long long>(r[0]["stop_ms"].get<std::int64_t>()),
              static_cast<long long>(r[1]["ms"].get<std::int64_t>()));
}

// A download the assistant cancels ends yt-dlp's whole process group and
// leaves none of its unfinished files. yt-dlp is a script here that starts a
// part file and then waits on a child of its own.
TEST(McpProgram, ACancelledDownloadEndsYtDlpAndRemovesItsPartFile) {
  Home home;
  const fs::path tools = velmorin::tools::dir();
  fs::create_directories(tools);
  const fs::path pid = home.dir / "sleep.pid";
  jobs_test::write_script(
      tools / "yt-dlp",
      fmt::format("#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -P ] && dir=\"$2\"; shift; done\n"
                  "mkdir -p \"$dir\"\necho partial > \"$dir/Song [abc].m4a.part\"\n"
                  "sleep 60 &\necho $! > {}\nwait\n",
                  jobs_test::sh_quote(pid)));
  jobs_test::write_script(tools / "deno", "#!/bin/sh\n");
  jobs_test::write_script(tools / "ffmpeg", "#!/bin/sh\n");
  std::ofstream(tools / "yt-dlp.checked").close();
  const fs::path downloads = velmorin::download::downloads_dir();
  fs::create_directories(downloads);
  std::ofstream(downloads / "Earlier [x].m4a.part") << "the user's own";

  const json plan = json::array({
      {{"name", "download"},
       {"arguments", {{"url", "https://example.com/watch?v=abc"}}},
       {"stop", {{"how", "cancel"}, {"folder", downloads.string()}, {"contains", "Song"}, {"after_ms", 100}}}},
      {{"name", "list_recordings"}, {"arguments", {{"folder", downloads.string()}}}},
  });
  const json report = sdk_session(plan);
  ASSERT_FALSE(report.is_null());
  const json& r = report["results"];
  ASSERT_EQ(r.size(), 2u) << report.dump();
  EXPECT_TRUE(r[0]["seen"].get<bool>()) << r[0];
  EXPECT_EQ(r[0]["left"], json::array({"Earlier [x].m4a.part"})) << r[0];
  EXPECT_FALSE(r[1]["isError"].get<bool>()) << r[1];
  int sleeper = 0;
  std::istringstream(jobs_test::read_text(pid)) >> sleeper;
  ASSERT_GT(sleeper, 0);
  for (int i = 0; i < 500 && !jobs_test::process_gone(sleeper); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(jobs_test::process_gone(sleeper)) << "yt-dlp's child still runs";
}

// The window keeps its editor state in memory and saves it; the server reads
// and writes the file on every call. Taking turns on one cutlist, neither
// loses the other's change: the window merges what the server saved into its
// write, and reloads the file when it has nothing of its own to save.
TEST(McpTools, AWindowAndTheServerTakingTurnsOnOneCutlistLoseNothing) {
  Home home;
  editor_test::Editor window;
  const fs::path music = home.dir / "music";
  const std::string set = gapped(music / "Set.wav").string();
  const std::string other = tone(music / "Other.wav", 2).string();
  window.app->open(music);  // "Other.wav", the first, is selected
  for (int round = 0; round < 50; ++round) {
    if (round % 2 == 0) {
      ok(call("set_tracks", {{"path", set}, {"tracks", {{{"track", 2}, {"title", fmt::format("server {}", round)}}}}}));
    } else {
      ok(call("set_status", {{"path", other}, {"status", round % 4 == 1 ? "done" : "flagged"}}));
      window.advance(std::chrono::milliseconds(1100));
      window.app->tick();
      window.app->wait_for_saves();
    }
    window.app->set_title(0, fmt::format("window {}", round));
    window.app->wait_for_saves();
    const auto disk = stored(music);
    const int server_round = round - round % 2;
    ASSERT_EQ(disk.recordings.at("Set.wav").splits.size(), 2u);
    EXPECT_EQ(disk.recordings.at("Set.wav").splits[0].track.title, fmt::format("server {}", server_round)) << round;
    EXPECT_EQ(disk.recordings.at("Other.wav").head.title, fmt::format("window {}", round)) << round;
    if (round > 0) {
      const int status_round = round % 2 == 1 ? round : round - 1;
      EXPECT_EQ(disk.recordings.at("Other.wav").status,
                status_round % 4 == 1 ? velmorin_core::Status::Done : velmorin_core::Status::Flagged)
          << round;
    }
    EXPECT_EQ(window.app->cutlist.peek(), disk) << round;
  }
}


// A `velmorin mcp` program of its own, spoken to one line at a time.
class ServerProgram {
 public:
  ServerProgram() {
    Command command(VELMORIN_PROGRAM);
    command.arg("mcp").in(Stdio::Pipe).out(Stdio::Pipe).err(Stdio::Inherit);
    auto spawned = command.spawn();
    if (!spawned) {
      ADD_FAILURE() << spawned.error().full();
      return;
    }
    child_.emplace(std::move(*spawned));
    in_ = child_->take_stdin();
    out_.emplace(std::move(*child_->take_stdout()));
  }
  ~ServerProgram() {
    if (!child_) return;
    end_input();
    auto status = child_->wait();
    EXPECT_TRUE(status && status->success());
  }
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;

  // The client ends its input: what it asked for is still answered.
  void end_input() {
    if (child_) in_->close();
  }

  // The client gives up on the request `id`.
  void cancel(int id) {
    const json note = {{"jsonrpc", "2.0"},
                       {"method", "notifications/cancelled"},
                       {"params", {{"requestId", id}, {"reason", "not needed"}}}};
    ASSERT_TRUE(child_ && in_->write_all(note.dump() + "\n"));
  }

  void send(int id, const std::string& tool, const json& arguments) {
    const json request = {{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", arguments}}}};
    ASSERT_TRUE(child_ && in_->write_all(request.dump() + "\n"));
  }
  // The tool's answer to the request `id`: its text, or the error's text
  // after "failed: ".
  std::string answer(int id) {
    if (!child_) return "failed: no server";
    auto line = out_->next();
    if (!line || !*line) return "failed: the server ended";
    const json reply = json::parse(**line, nullptr, false);
    if (reply.value("id", -1) != id) return "failed: a reply to another request: " + **line;
    const json& result = reply["result"];
    const std::string text = result["content"][0].value("text", "");
    return result.value("isError", true) ? "failed: " + text : text;
  }

 private:
  std::optional<runtime::process::Child> child_;
  std::optional<runtime::process::Pipe> in_;
  std::optional<runtime::process::LineReader> out_;
};

// Two assistant servers and the window edit one folder at the same moments,
// each a recording of its own, the window's write coming before, between or
// after the servers': every edit answered as done is in the file.
TEST(McpProgram, TwoServersAndTheWindowEditingOneFolderAtOnceLoseNoEdit) {
  Home home;
  editor_test::Editor window;
  const fs::path music = home.dir / "music";
  tone(music / "A window.wav", 1);  // the first: the window selects it
  const std::string first = tone(music / "B first.wav", 1).string();
  const std::string second = tone(music / "C second.wav", 1).string();
  window.app->open(music);
  ServerProgram one, two;
  // Each server analyses its recording before the rounds.
  one.send(1, "get_recording", {{"path", first}});
  two.send(1, "get_recording", {{"path", second}});
  ASSERT_FALSE(one.answer(1).starts_with("failed"));
  ASSERT_FALSE(two.answer(1).starts_with("failed"));

  using velmorin_core::Status;
  const std::pair<const char*, Status> statuses[] = {
      {"todo", Status::Todo}, {"in_progress", Status::InProgress}, {"done", Status::Done}, {"flagged", Status::Flagged}};
  constexpr int kRounds = 500;
  int lost_one = 0, lost_two = 0, lost_window = 0;
  std::vector<int> rounds_lost;
  for (int round = 0; round < kRounds; ++round) {
    // Every round changes each recording: a lost edit leaves the round before's.
    const auto& [status_one, value_one] = statuses[(round + 1) % 4];
    const auto& [status_two, value_two] = statuses[(round + 3) % 4];
    one.send(round + 2, "set_status", {{"path", first}, {"status", status_one}});
    two.send(round + 2, "set_status", {{"path", second}, {"status", status_two}});
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 8));
    const std::string title = fmt::format("window {}", round);
    window.app->set_title(0, title);
    window.app->wait_for_saves();
    ASSERT_EQ(window.app->banner.peek(), std::nullopt) << round;
    ASSERT_FALSE(one.answer(round + 2).starts_with("failed")) << round;
    ASSERT_FALSE(two.answer(round + 2).starts_with("failed")) << round;

    const auto disk = stored(music);
    const bool one_kept = disk.recordings.at("B first.wav").status == value_one;
    const bool two_kept = disk.recordings.at("C second.wav").status == value_two;
    const bool window_kept = disk.recordings.at("A window.wav").head.title == title;
    lost_one += !one_kept;
    lost_two += !two_kept;
    lost_window += !window_kept;
    if ((!one_kept || !two_kept || !window_kept) && rounds_lost.size() < 10) rounds_lost.push_back(round);
    // Now and then the window takes in the file as its reload does.
    if (round % 50 == 49) {
      window.advance(std::chrono::milliseconds(1100));
      window.app->tick();
      window.app->wait_for_saves();
      EXPECT_EQ(window.app->cutlist.peek(), stored(music)) << round;
    }
  }
  EXPECT_EQ(lost_one + lost_two + lost_window, 0)
      << "edits lost in " << kRounds << " rounds: first server " << lost_one << ", second server " << lost_two
      << ", window " << lost_window << "; first rounds: " << ::testing::PrintToString(rounds_lost);
}


// Two assistant servers give the same recording a title each, of different
// tracks, at the same moment: both titles answered as set are in the file.
TEST(McpProgram, TwoServersTitlingTracksOfOneRecordingAtOnceKeepBothTitles) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string set = gapped(music / "Set.wav").string();
  ServerProgram one, two;
  one.send(1, "get_recording", {{"path", set}});
  ASSERT_FALSE(one.answer(1).starts_with("failed"));
  ASSERT_EQ(stored(music).recordings.at("Set.wav").splits.size(), 2u);

  constexpr int kRounds = 200;
  int lost_one = 0, lost_two = 0;
  std::vector<int> rounds_lost;
  for (int round = 0; round < kRounds; ++round) {
    const std::string title_one = fmt::format("one {}", round), title_two = fmt::format("two {}", round);
    one.send(round + 2, "set_tracks", {{"path", set}, {"tracks", {{{"track", 2}, {"title", title_one}}}}});
    two.send(round + 2, "set_tracks", {{"path", set}, {"tracks", {{{"track", 3}, {"title", title_two}}}}});
    const std::string answer_one = one.answer(round + 2), answer_two = two.answer(round + 2);
    ASSERT_FALSE(answer_one.starts_with("failed")) << round << ": " << answer_one;
    ASSERT_FALSE(answer_two.starts_with("failed")) << round << ": " << answer_two;
    EXPECT_EQ(json::parse(answer_one)["tracks"][1]["name"], title_one) << round;
    EXPECT_EQ(json::parse(answer_two)["tracks"][2]["name"], title_two) << round;

    const auto edit = stored(music).recordings.at("Set.wav");
    ASSERT_EQ(edit.splits.size(), 2u) << round;
    const bool kept_one = edit.splits[0].track.title == title_one;
    const bool kept_two = edit.splits[1].track.title == title_two;
    lost_one += !kept_one;
    lost_two += !kept_two;
    if ((!kept_one || !kept_two) && rounds_lost.size() < 10) rounds_lost.push_back(round);
  }
  EXPECT_EQ(lost_one + lost_two, 0) << "titles lost in " << kRounds << " rounds: first server " << lost_one
                                    << ", second server " << lost_two
                                    << "; first rounds: " << ::testing::PrintToString(rounds_lost);
}

// flock(1) holding the folder's cutlist lock, as another writer stuck in its
// write would, until it is let go.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& folder) {
    Command holder("flock");
    holder.args({(folder / velmorin_core::cutlist::kLockFileName).string(), "-c", "echo held; read line || true"})
        .in(Stdio::Pipe)
        .out(Stdio::Pipe)
        .err(Stdio::Inherit);
    auto spawned = holder.spawn();
    if (!spawned) {
      ADD_FAILURE() << spawned.error().full();
      return;
    }
    child_.emplace(std::move(*spawned));
    in_ = child_->take_stdin();
    runtime::process::LineReader out(std::move(*child_->take_stdout()));
    auto line = out.next();
    EXPECT_TRUE(line && *line && **line == "held");
  }
  ~LockHolder() { let_go(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  void let_go() {
    if (!child_) return;
    in_->close();
    auto status = child_->wait();
    EXPECT_TRUE(status && status->success());
    child_.reset();
  }

 private:
  std::optional<runtime::process::Child> child_;
  std::optional<runtime::process::Pipe> in_;
};

// Waits until `done` holds, looking again every few milliseconds.
template <class F>
bool eventually(F&& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Longer than any writer waits for the lock before it gives up.
constexpr auto kPastTheLockWait = std::chrono::seconds(6);

// Another writer keeps the cutlist's lock while an export and a cleaned copy
// are written, and past the few seconds a writer waits for it: once it lets
// go, the export is recorded and the copy is in the cutlist, and both calls
// answer what they did.
TEST(McpTools, JobsDoneWhileAnotherWriterKeepsTheCutlistAreRecordedOnceItLetsGo) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string set = gapped(music / "Set.wav").string();
  ASSERT_EQ(ok(call("get_recording", {{"path", set}}))["tracks"].size(), 3u);
  const auto prepared = file_state(music / "velmorin.cutlist.json");

  LockHolder holder(music);
  std::optional<desktop_kit::mcp::Outcome> exported, cleaned;
  std::thread exporting([&] { exported.emplace(velmorin::mcp::run("export", {{"path", set}})); });
  std::thread cleaning([&] { cleaned.emplace(velmorin::mcp::run("apply_cuts", {{"path", set}})); });
  const fs::path copy = music / "Set (cleaned).wav";
  EXPECT_TRUE(eventually([&] {
    if (!fs::exists(music / "Set")) return false;
    const auto names = jobs_test::names_in(music / "Set");
    return fs::exists(copy) && names.size() == 3 && unfinished(json(names)).empty();
  }));
  // Both jobs are done, their outcomes not yet written: the file is as it was.
  std::this_thread::sleep_for(kPastTheLockWait);
  EXPECT_EQ(file_state(music / "velmorin.cutlist.json"), prepared);
  holder.let_go();
  exporting.join();
  cleaning.join();

  ASSERT_TRUE(exported && cleaned);
  EXPECT_EQ(ok(*exported)["files"].size(), 3u);
  EXPECT_EQ(ok(*cleaned)["path"], copy.string());
  const auto document = stored(music);
  EXPECT_EQ(document.recordings.at("Set.wav").status, velmorin_core::Status::Exported);
  ASSERT_TRUE(document.recordings.contains("Set (cleaned).wav"));
  EXPECT_EQ(document.recordings.at("Set (cleaned).wav").splits.size(), 2u);
}

// A finished export waits for the lock to record itself; a cancel ends the
// wait, leaves the tracks written and the status unrecorded.
TEST(McpProgram, AnExportWaitingToRecordItselfEndsAtACancel) {
  Home home;
  const fs::path music = home.dir / "music";
  const std::string set = gapped(music / "Set.wav").string();
  ServerProgram server;
  server.send(1, "get_recording", {{"path", set}});
  ASSERT_FALSE(server.answer(1).starts_with("failed"));

  LockHolder holder(music);
  server.send(2, "export", {{"path", set}});
  EXPECT_TRUE(eventually([&] {
    if (!fs::exists(music / "Set")) return false;
    const auto names = jobs_test::names_in(music / "Set");
    return names.size() == 3 && unfinished(json(names)).empty();
  }));
  // The call waits for the lock, without a deadline, to record the export;
  // the client's cancel stops it (a cancelled call gets no answer) and the
  // server takes the next request.
  server.cancel(2);
  server.send(3, "get_recording", {{"path", set}});
  EXPECT_FALSE(server.answer(3).starts_with("failed"));
  holder.let_go();
  EXPECT_NE(stored(music).recordings.at("Set.wav").status, velmorin_core::Status::Exported);
}

}  // namespace
