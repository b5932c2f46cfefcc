// How the assistant's tools fare on a recording dense with splits: a cutlist
// whose recording holds the most splits a recording may hold (kMaxSplits),
// each with its silence and its track's title, read, edited and answered
// through the protocol server as `velmorin mcp` runs it (get_recording,
// set_tracks, edit_splits confirming every split), and a cutlist of 300,000
// splits, more than any recording may hold, which is refused. Each call runs
// in a fresh process, which reports its wall and CPU time; its peak resident
// memory is the kernel's account of that process. The floor it is compared
// with, in turn with each call, is a fresh process reading the same analysis
// cache and cutlist alone. Goals: every call under 2 s and 200 MB; the refusal
// too, and it says why.
//
//   ./dev bench splits [RUNS] [FOLDER]   runs per call (default 5); fixtures
//                                        are kept in FOLDER (default: the
//                                        system's temporary folder)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/mcp.hpp"
#include "audio/scan.hpp"
#include "bench/bench.hpp"
#include "core/cutlist.hpp"
#include "runtime/fs.hpp"

namespace fs = std::filesystem;
namespace cl = velmorin_core::cutlist;
namespace edit = velmorin_core::edit;

namespace {

constexpr double kMaxSeconds = 2.0;
constexpr double kMaxMb = 200.0;
constexpr std::size_t kOverSplits = 300000;
constexpr std::uint32_t kRate = 44100;
constexpr double kRecordingSeconds = 600;

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// The recording's edit with `n` splits spread over it, each in a silence of
// its own, every third confirmed, every track titled.
cl::Cutlist dense(std::size_t n, const std::string& key) {
  cl::Cutlist c;
  edit::RecordingEdit& e = c.recordings[key];
  e.status = velmorin_core::Status::InProgress;
  e.detected = true;
  e.silences_detected = true;
  const auto total = static_cast<std::uint64_t>(kRecordingSeconds * kRate);
  const std::uint64_t step = total / (n + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    const std::uint64_t at = step * i;
    edit::Split s;
    s.at = at;
    s.state = i % 3 == 0 ? edit::SplitState::Confirmed : edit::SplitState::Suggested;
    s.silence_secs = 0.5f;
    s.track.title = fmt::format("Song number {}", i + 1);
    e.splits.push_back(std::move(s));
    e.silences.push_back({at - step / 4, at + step / 4, false});
  }
  e.head.title = "Opening";
  return c;
}

struct Measured {
  double wall_ms = 0;
  double cpu_ms = 0;
  double peak_mb = 0;
  std::string said;  // what the child reports beyond its times
};

// Runs this program again with `args` and gives what it reported, or none.
std::optional<Measured> in_fresh_process(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    std::string self = "bench_splits";
    argv.push_back(self.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the measured process failed: %s\n", report.c_str());
    return std::nullopt;
  }
  Measured m;
  m.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  char said[512] = {};
  if (std::sscanf(report.c_str(), "%lf %lf %511[^\n]", &m.wall_ms, &m.cpu_ms, said) < 2) return std::nullopt;
  m.said = said;
  return m;
}

// In the fresh process: one tool call through the protocol server, its
// answer written where nothing reads it; prints the times and the start of
// the answer's text.
int serve_one(const std::string& tool, const std::string& arguments_text, const fs::path& scratch) {
  const nlohmann::json request = {{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params", {{"name", tool}, {"arguments", nlohmann::json::parse(arguments_text)}}}};
  const fs::path in_file = scratch / fmt::format("request-{}.jsonl", ::getpid());
  const fs::path out_file = scratch / fmt::format("answer-{}.jsonl", ::getpid());
  if (!runtime::fs::write_atomic(in_file, request.dump() + "\n")) return 2;
  const int in = ::open(in_file.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) return 2;
  const double cpu0 = bench::thread_cpu_ms();
  const double wall = bench::seconds([&] { velmorin::mcp::server().serve_on(in, out, velmorin::mcp::call); });
  const double cpu = bench::thread_cpu_ms() - cpu0;
  ::close(in);
  ::close(out);
  auto answer = runtime::fs::read_file(out_file);
  fs::remove(in_file);
  fs::remove(out_file);
  if (!answer) return 2;
  const nlohmann::json reply = nlohmann::json::parse(*answer, nullptr, false);
  const nlohmann::json& result = reply["result"];
  std::string text = result["content"][0].value("text", "");
  if (text.size() > 160) text = text.substr(0, 160);
  std::printf("%.3f %.3f %s%s\n", wall * 1000, cpu, result.value("isError", true) ? "error: " : "", text.c_str());
  return 0;
}

// In the fresh process: the floor, the analysis cache and the cutlist read.
int read_alone(const fs::path& recording) {
  const double cpu0 = bench::thread_cpu_ms();
  bool read = false;
  const double wall = bench::seconds([&] {
    read = velmorin_audio::scan::load_or_scan(recording).has_value();
    (void)cl::Cutlist::load(recording.parent_path());
  });
  std::printf("%.3f %.3f read\n", wall * 1000, bench::thread_cpu_ms() - cpu0);
  return read ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--serve") return serve_one(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::string(argv[1]) == "--read") return read_alone(argv[2]);

  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "velmorin-bench-splits";
  const fs::path music = dir / "music";
  fs::create_directories(music);
  bench::keep_state_in(dir);
  const fs::path recording = music / "Ten minutes.wav";
  if (!fs::exists(recording) &&
      !sh(fmt::format("sox -R -n -r {} -c 1 -b 16 {} synth {} pinknoise gain -20", kRate, bench::quote(recording),
                      kRecordingSeconds))) {
    std::fprintf(stderr, "could not make the recording\n");
    return 2;
  }
  // The analysis is cached before anything is measured, as the assistant
  // meets a recording it has looked at before.
  if (!velmorin_audio::scan::load_or_scan(recording)) {
    std::fprintf(stderr, "could not analyse the recording\n");
    return 2;
  }
  const std::string key = recording.filename().string();
  const std::string at_bound = dense(edit::kMaxSplits, key).to_json();
  // Written as it is: no writer of the application writes such a document.
  const std::string over = dense(kOverSplits, key).to_json();
  const fs::path cutlist_file = music / cl::kFileName;

  const nlohmann::json path = {{"path", recording.string()}};
  nlohmann::json titles = path;
  titles["tracks"] = {{{"track", 2}, {"title", "Retitled"}}, {{"track", 3}, {"keep", false}}};
  nlohmann::json confirm = path;
  confirm["confirm_all"] = true;
  struct Call {
    std::string label;
    std::string tool;
    nlohmann::json arguments;
    const std::string* document;
    bool refused;
  };
  const std::vector<Call> calls = {
      {fmt::format("get_recording, {} splits", edit::kMaxSplits), "get_recording", path, &at_bound, false},
      {fmt::format("set_tracks, {} splits", edit::kMaxSplits), "set_tracks", titles, &at_bound, false},
      {fmt::format("edit_splits, {} splits", edit::kMaxSplits), "edit_splits", confirm, &at_bound, false},
      {fmt::format("get_recording, {} splits", kOverSplits), "get_recording", path, &over, true},
  };

  fmt::print("tools on a ten-minute recording dense with splits, {} runs each, fresh processes ({})\n", runs,
             bench::load());
  fmt::print("cutlists: {:.2f} MB at {} splits, {:.2f} MB at {} splits\n\n", double(at_bound.size()) / (1 << 20),
             edit::kMaxSplits, double(over.size()) / (1 << 20), kOverSplits);
  fmt::print("{:<28} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10}\n", "call", "wall ms", "cpu ms", "peak MB",
             "floor ms", "floor MB", "ratio");
  bench::Goals goals;
  for (const Call& c : calls) {
    std::vector<double> wall, cpu, peak, floor_wall, floor_peak;
    std::string said;
    for (int i = 0; i < runs; ++i) {
      // Every run starts from the same document: the edits write the file.
      if (!runtime::fs::write_atomic(cutlist_file, *c.document)) return 2;
      auto m = in_fresh_process({"--serve", c.tool, c.arguments.dump(), dir.string()});
      auto f = in_fresh_process({"--read", recording.string()});
      if (!m || !f) return 2;
      wall.push_back(m->wall_ms);
      cpu.push_back(m->cpu_ms);
      peak.push_back(m->peak_mb);
      floor_wall.push_back(f->wall_ms);
      floor_peak.push_back(f->peak_mb);
      said = m->said;
    }
    const double w = bench::median(wall), p = bench::median(peak), fw = bench::median(floor_wall);
    fmt::print("{:<28} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.2f}\n", c.label, w,
               bench::median(cpu), p, fw, bench::median(floor_peak), w / fw);
    fmt::print("  answer: {}\n", said);
    fmt::print("  goal: under {:.0f} ms{}\n", kMaxSeconds * 1000, goals.mark(w < kMaxSeconds * 1000));
    fmt::print("  goal: under {:.0f} MB{}\n", kMaxMb, goals.mark(p < kMaxMb));
    const bool answered_as_meant =
        c.refused ? said.starts_with("error: ") && said.find("may hold at most") != std::string::npos
                  : !said.starts_with("error: ");
    fmt::print("  goal: {}{}\n", c.refused ? "refused, saying why" : "answered",
               goals.mark(answered_as_meant));
  }
  return goals.status();
}
