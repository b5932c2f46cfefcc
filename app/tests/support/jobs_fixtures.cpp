/*
 * Builds the inputs that tests run against and reads back what they left, mostly by handing quoted
 * command lines to a shell. Checksums, archives, videos and raw samples come from sha256sum,
 * python3, ffmpeg and sox, so those programs must be installed. ToolServer keeps its routes in
 * memory and passes them to its python process through a JSON file, while a log file carries the
 * request paths back. Both files are created before that process starts, and the route file is
 * replaced whole on each change.
 */
#include "jobs_fixtures.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/tests/support/shell.hpp"
#include "test_paths.hpp"

namespace jobs_test {
namespace fs = std::filesystem;

runtime::Result<runtime::process::Output> shell(const std::string& command) {
  return runtime::testing::shell(command);
}

std::string run(const std::string& command) { return runtime::testing::run(command); }

std::string sh_quote(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) {
    // Inside single quotes the shell treats only the quote itself as special, so it closes the
    // string, adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void write_script(const fs::path& path, const std::string& body) {
  {
    // The inner scope closes the stream before the mode is set and before a caller runs the file;
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << body;
  }
  ::chmod(path.c_str(), 0755);
}

std::string read_text(const fs::path& path) {
  // A file that can't be opened gives an empty string, the same as an empty file.
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string sha256_of(const fs::path& path) {
  const std::string out = run("sha256sum " + sh_quote(path));
  return out.substr(0, 64);
}

void make_zip(const fs::path& zip, const std::map<std::string, fs::path>& members) {
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
  // argv[1] is the archive, so members start at 2 and take two places each: the name at i, the
  // file at i + 1. The first line becomes z.write(sys.argv[3], sys.argv[2]), because ZipFile.write
  // takes the source file before the archive name.
  int i = 2;
  std::string args;
  for (const auto& [name, file] : members) {
    script += fmt::format("z.write(sys.argv[{}], sys.argv[{}])\n", i + 1, i);
    args += " " + sh_quote(name) + " " + sh_quote(file);
    i += 2;
  }
  script += "z.close()\n";
  const fs::path py = zip.string() + ".py";
  write_script(py, script);
  run("python3 " + sh_quote(py) + " " + sh_quote(zip) + args);
  fs::remove(py);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  // A directory iterator gives entries in no fixed order; sorting makes whole-list comparisons
  // possible.
  std::sort(out.begin(), out.end());
  return out;
}

bool process_gone(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string content;
  if (!std::getline(stat, content)) return true;
  // The program name stands in parentheses and may itself hold spaces or a ')', so the last ')'
  // marks its end. The state letter is two characters on: "7 (a b) Z 1" gives Z, a zombie waiting
  // to be reaped.
  const auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

void make_video(const fs::path& out, int seconds, bool sound) {
  std::string command = fmt::format("ffmpeg -v error -f lavfi -i testsrc=duration={}:size=160x120:rate=25", seconds);
  if (sound) command += fmt::format(" -f lavfi -i sine=frequency=440:duration={}:sample_rate=48000", seconds);
  command += " -c:v libx264 -preset ultrafast";
  if (sound) command += " -c:a aac -shortest";
  run(command + " " + sh_quote(out));
}

fs::path place_ffmpeg(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path ffmpeg = folder / "ffmpeg";
  fs::copy_file("/usr/bin/ffmpeg", ffmpeg, fs::copy_options::overwrite_existing);
  return ffmpeg;
}

std::string samples_of(const fs::path& file, const std::string& effects) {
  const fs::path raw = file.string() + ".raw";
  run(fmt::format("sox {} -t raw {} {}", sh_quote(file), sh_quote(raw), effects));
  std::string bytes = read_text(raw);
  fs::remove(raw);
  return bytes;
}

fs::path ToolServer::prepared(const fs::path& routes, const fs::path& log) {
  // An empty JSON object is a valid table without routes, and truncating the log makes requests()
  // start out empty.
  std::ofstream(routes, std::ios::trunc) << "{}";
  std::ofstream(log, std::ios::trunc).close();
  return routes;
}

PythonServer::PythonServer(const std::string& script, const std::vector<std::string>& args)
    : runtime::testing::PythonServer(fs::path(VELMORIN_TEST_DIR) / script, args) {}

// Members are initialised in the order of their declaration, so routes_ and log_ hold their paths
// before prepared() uses them, and prepared() has written both files before server_ starts its
// process.
ToolServer::ToolServer(const fs::path& work)
    : routes_(work / "routes.json"),
      log_(work / "requests.log"),
      server_("support/tool_server.py", {prepared(routes_, log_).string(), log_.string()}) {}

std::string ToolServer::base() const { return server_.url("http", ""); }

void ToolServer::route(const std::string& path, const std::string& json) {
  table_[path] = json;
  write_routes();
}

void ToolServer::write_routes() const {
  std::string text = "{";
  bool first = true;
  for (const auto& [path, json] : table_) {
    // Path and value go in unescaped: the path must need no JSON escaping and the value must be
    // JSON already.
    text += fmt::format("{}\"{}\": {}", first ? "" : ",\n", path, json);
    first = false;
  }
  text += "}";
  // The table goes to a neighbouring file which is then renamed over the old one. Rename replaces
  // in one step, so a request served meanwhile reads the old table or the new one, not half of
  // either.
  const fs::path temp = routes_.string() + ".tmp";
  {
    std::ofstream f(temp, std::ios::trunc);
    f << text;
  }
  fs::rename(temp, routes_);
}

std::vector<std::string> ToolServer::requests() const {
  std::vector<std::string> out;
  std::istringstream lines(read_text(log_));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

}  // namespace jobs_test
