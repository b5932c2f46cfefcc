/*
 * Reads and writes whole test files in binary mode, so bytes pass unchanged; writing replaces old
 * content, and a file that cannot be opened reads as empty.
 */
#include "temp_dir.hpp"

#include <fstream>
#include <sstream>

namespace desktop_kit::testing {

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace desktop_kit::testing
