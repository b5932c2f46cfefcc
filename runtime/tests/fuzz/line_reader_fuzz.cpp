// Fuzz target of the line reader that every tool's output goes through: the
// first two bytes pick the line cap and the read buffer (small ones, so that
// lines straddle reads and cross the cap), the rest is what a program printed.
// The lines read must be the ones a plain split at line feeds gives: each cut to
// the cap and flagged when it was, a final carriage return dropped from a line
// that was not cut, and a last line without a line feed kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/process.hpp"
#include "runtime/tests/fuzz/input_file.hpp"

namespace {

struct Expected {
  std::string text;
  bool cut = false;
};

std::vector<Expected> split(std::string_view bytes, std::size_t cap) {
  std::vector<Expected> out;
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    Expected e{std::string(line.substr(0, cap)), line.size() > cap};
    if (!e.cut && !e.text.empty() && e.text.back() == '\r') e.text.pop_back();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cap = data[0] % 64;
  const std::size_t buffer = data[1] % 32;  // 0 stands for the smallest, 1
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  static fuzz::InputFile input;
  input.set(data + 2, size - 2);
  if (::lseek(input.fd(), 0, SEEK_SET) != 0) std::abort();

  runtime::process::LineReader reader(input.fd(), cap, buffer);
  std::vector<Expected> got;
  for (;;) {
    auto next = reader.next();
    if (!next) std::abort();  // a memory file never fails to read
    if (!*next) break;
    got.push_back({std::move(**next), reader.last_was_cut()});
  }
  const auto want = split(bytes, cap);
  if (got.size() != want.size()) std::abort();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].text != want[i].text || got[i].cut != want[i].cut) std::abort();
  }
  return 0;
}
