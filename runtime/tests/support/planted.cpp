/*
 * Plants a victim file, links to it and files with known text where a writer of temporaries may
 * step, and later compares them with what was planted. To find those names it takes one temporary
 * name itself and counts on from its serial. The constructor writes everything and damage() reads
 * it back.
 */
#include "runtime/tests/support/planted.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "runtime/fs.hpp"

namespace runtime::testing {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVictimText = "the user's text";
constexpr std::string_view kOwnText = "the user's own file";

// A file that cannot be opened gives an empty text, which differs from both planted texts and so
// counts as changed.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

pid_t dead_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the flushing of buffers the child copied from the test
  // program.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

Planted::Planted(const fs::path& folder, std::vector<fs::path> links, std::vector<fs::path> files)
    : victim_(folder / "victim.txt"), links_(std::move(links)), files_(std::move(files)) {
  std::ofstream(victim_, std::ios::binary) << kVictimText;
  for (const auto& link : links_) fs::create_symlink(victim_, link);
  for (const auto& file : files_) std::ofstream(file, std::ios::binary) << kOwnText;
}

Planted Planted::at_next_temps(const fs::path& folder, const fs::path& final_path, int links, int files) {
  // ".{name}.{pid}.{serial}.tmp": the serial this call took, then the next ones.
  const std::string taken = runtime::fs::unique_temp_path(final_path).filename().string();
  // For "a.bin" in process 42 the head is ".a.bin.42."; from ".a.bin.42.7.tmp" stoull then reads 7
  // and stops at the dot.
  const std::string head = fmt::format(".{}.{}.", final_path.filename().string(), ::getpid());
  const unsigned long long serial = std::stoull(taken.substr(head.size()));
  // With serial 7, two links and two files, the links get 8 and 9 and the files 10 and 11.
  const auto name = [&](int i) { return final_path.parent_path() / fmt::format("{}{}.tmp", head, serial + 1 + i); };
  std::vector<fs::path> l, f;
  for (int i = 0; i < links; ++i) l.push_back(name(i));
  for (int i = 0; i < files; ++i) f.push_back(name(links + i));
  return Planted(folder, std::move(l), std::move(f));
}

std::string Planted::damage() const {
  std::string out;
  std::error_code ec;
  // The kind is checked first because text_of follows links: a link to a file with the same text
  // would pass otherwise.
  if (!is_plain_file(victim_) || text_of(victim_) != kVictimText) {
    out += fmt::format("{} was changed\n", victim_.string());
  }
  for (const auto& link : links_) {
    if (!fs::is_symlink(fs::symlink_status(link, ec)) || fs::read_symlink(link, ec) != victim_) {
      out += fmt::format("the link {} is gone\n", link.string());
    }
  }
  for (const auto& file : files_) {
    if (!is_plain_file(file) || text_of(file) != kOwnText) out += fmt::format("{} was changed\n", file.string());
  }
  return out;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself, and with an error code a missing path gives false
  // instead of throwing.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace runtime::testing
