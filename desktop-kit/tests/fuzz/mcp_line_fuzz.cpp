// Fuzz target of the assistant server's line reader and of the library tools'
// argument reading: every line an assistant sends is outside input. Any line
// is answered, ignored or handed on as a call, and whatever the server sends
// back is one line of JSON that reads again. The library tools run on a
// private library folder of this process, emptied when it grows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop-kit/mcp.hpp"

namespace mcp = desktop_kit::mcp;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// A fresh folder of this process, made the library's.
fs::path make_library() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/velmorin-fuzz-library-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  setenv("LUNDERBY_LIBRARY", pattern.c_str(), 1);
  return pattern;
}

// The private library folder, removed at exit.
const fs::path& private_library() {
  static const fs::path folder = [] {
    // Made before the exit handler is registered, so that it is destroyed after the handler ran.
    static const fs::path made = make_library();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return made;
  }();
  return folder;
}

// Keeps the folder small, so that every run reads a few items at most.
void prune(const fs::path& folder) {
  std::error_code ec;
  const auto entries = std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator());
  if (ec || entries <= 16) return;
  for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

void check_line(const json& message) {
  const std::string text = mcp::compact(message);
  if (text.find('\n') != std::string::npos) std::abort();
  json again = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (again.is_discarded()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path& folder = private_library();
  static const mcp::Server server{
      .name = "fuzz",
      .version = "0",
      .instructions = "Fuzzing.",
      .tools = {},
      .library = true,
  };
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  mcp::Reading reading = server.read(line);
  if (auto* message = std::get_if<json>(&reading)) {
    check_line(*message);
  } else if (auto* call = std::get_if<mcp::Call>(&reading)) {
    // The arguments come back inside a result, as an echoing tool would send them.
    check_line(server.answer(*call, json{{"name", call->name}, {"arguments", call->arguments}}));
    check_line(server.answer(*call, std::unexpected(call->name)));
  }
  prune(folder);
  return 0;
}
