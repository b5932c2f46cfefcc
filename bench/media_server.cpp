// Memory of the local media server under load: a sparse 1 GB file published,
// then 200 curl clients at once, each asking for a range of its own. Target:
// the server's resident memory stays under 50 MB. The clients are programs of
// their own, so this process's peak resident size is the server's.
// Connections beyond the server's limit are closed and retried by curl, so
// every request is answered in the end; the count of complete answers is
// printed beside the memory so that a server that drops work cannot pass.
//
//   ./dev bench media_server [--clients N] [--range-mib N]
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench.hpp"
#include "bench/status.hpp"
#include "desktop-kit/media.hpp"
#include "runtime/process.hpp"

namespace {

namespace fs = std::filesystem;

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

}  // namespace

int main(int argc, char** argv) {
  bench::print_build();
  int clients = 200;
  std::uint64_t range_mib = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--range-mib") == 0) range_mib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/media-bench-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path file = dir / "sparse.mp4";
  constexpr std::uint64_t kSize = 1'000'000'000;
  std::ofstream(file).close();
  fs::resize_file(file, kSize);

  const auto url = desktop_kit::media::publish(file);
  if (!url) {
    fmt::print(stderr, "the media server did not start\n");
    return 1;
  }
  const std::string load_before = load();
  const long before = bench::status_kb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t length = range_mib * 1024 * 1024;
  std::vector<runtime::process::Child> running;
  for (int i = 0; i < clients; ++i) {
    const std::uint64_t first = (static_cast<std::uint64_t>(i) * 4'999'999) % (kSize - length);
    auto child = runtime::process::Command("curl")
                     .args({"-sS", "-o", "/dev/null", "--retry", "50", "--retry-all-errors", "--retry-delay", "1",
                            "-w", "%{http_code} %{size_download}\n", "-r",
                            fmt::format("{}-{}", first, first + length - 1), *url})
                     .in(runtime::process::Stdio::Null)
                     .out(runtime::process::Stdio::Pipe)
                     .err(runtime::process::Stdio::Null)
                     .spawn();
    if (!child) {
      fmt::print(stderr, "curl did not start: {}\n", child.error());
      return 1;
    }
    running.push_back(std::move(*child));
  }
  int complete = 0;
  const std::string expected = fmt::format("206 {}\n", length);
  for (auto& child : running) {
    auto out = child.wait_with_output();
    if (out && out->status.success() && out->out == expected) ++complete;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = bench::status_kb("VmHWM");
  fmt::print("load before: {}\n", load_before);
  bench::Goals goals;
  fmt::print("clients {} x {} MiB ranges: {} complete in {:.1f} s{}\n", clients, range_mib, complete, seconds,
             goals.mark(complete == clients));
  fmt::print("resident memory: {:.1f} MB before the clients, peak {:.1f} MB (target < 50 MB){}\n", before / 1024.0,
             peak / 1024.0, goals.mark(peak < 50 * 1024));
  fs::remove_all(dir);
  return goals.status();
}
