// Fuzz target of the whole-file reader under its bound, as every reader of a
// file the program keeps calls it: the input's first eight bytes give the
// file's length (a short file, or a hole of up to a terabyte after its bytes)
// and the bound (at most 1 MiB), its first byte also what lies under the name
// (a file, a folder, a FIFO, a device, nothing); the rest is the file's
// content. A file within the bound is read exactly, anything else is an error,
// and nothing larger than the bound is ever allocated: a hole of a terabyte
// must cost no more than the bound to refuse.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/fs.hpp"
#include "runtime/tests/fuzz/input_file.hpp"

namespace {

// A folder of this process holding a folder and a FIFO.
const std::filesystem::path& places() {
  static const std::filesystem::path folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/velmorin-read-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    const std::filesystem::path made = pattern;
    std::filesystem::create_directory(made / "folder");
    if (mkfifo((made / "fifo").c_str(), 0600) != 0) std::abort();
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile file;
  if (size < 8) return 0;
  std::uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head |= std::uint64_t{data[i]} << (8 * i);
  const std::string_view content(reinterpret_cast<const char*>(data + 8), size - 8);
  const unsigned kind = head & 7;
  const std::uint64_t max_bytes = (head >> 3) & ((1u << 20) - 1);
  // Past the content: nothing, or a hole of up to 2^40 bytes.
  const std::uint64_t hole = (head >> 23) & 1 ? (head >> 24) & ((std::uint64_t{1} << 40) - 1) : 0;

  std::filesystem::path path;
  switch (kind) {
    case 1: path = places() / "folder"; break;
    case 2: path = places() / "fifo"; break;
    case 3: path = "/dev/zero"; break;
    case 4: path = places() / "missing"; break;
    default:
      file.set(data + 8, content.size());
      if (hole && ftruncate(file.fd(), static_cast<off_t>(content.size() + hole)) != 0) std::abort();
      path = file.path();
  }
  const auto read = runtime::fs::read_file(path, max_bytes);
  if (kind >= 1 && kind <= 4) {
    if (read) std::abort();
    if (kind == 4 && !read.error().is_not_found()) std::abort();
    return 0;
  }
  const std::uint64_t length = content.size() + hole;
  if (length > max_bytes) {
    if (read) std::abort();
    return 0;
  }
  if (!read || read->size() != length || std::string_view(*read).substr(0, content.size()) != content) std::abort();
  if (read->find_first_not_of('\0', content.size()) != std::string::npos) std::abort();
  return 0;
}
