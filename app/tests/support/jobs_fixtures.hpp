// Helpers of the application's tests: a scratch folder per test, shell
// commands of the test's own making (sox, ffmpeg, python3), executable scripts
// standing in for downloaded programs, video fixtures and Debian's FFmpeg as an
// installed tool, environment overrides, and local web servers on 127.0.0.1
// written in python.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "runtime/tests/support/web_server.hpp"

namespace jobs_test {

using ScratchDir = runtime::testing::ScratchDir;

// Runs `command` with /bin/sh and collects its output; no test fails here.
runtime::Result<runtime::process::Output> shell(const std::string& command);

// Runs `command` with /bin/sh; fails the test unless it exits with 0. Gives
// its standard output.
std::string run(const std::string& command);

// A path quoted for /bin/sh.
std::string sh_quote(const std::filesystem::path& path);

// Writes `body` to `path` with mode 755.
void write_script(const std::filesystem::path& path, const std::string& body);

std::string read_text(const std::filesystem::path& path);
std::string sha256_of(const std::filesystem::path& path);

// Writes a ZIP archive holding `members` (name in the archive -> file to store).
void make_zip(const std::filesystem::path& zip, const std::map<std::string, std::filesystem::path>& members);

// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Whether a process is gone (or only waits to be reaped).
bool process_gone(int pid);

using EnvScope = runtime::testing::EnvScope;

// A test-pattern video of `seconds` (160x120, 25 fps, H.264), with a 440 Hz
// tone at 48 kHz in AAC when `sound`.
void make_video(const std::filesystem::path& out, int seconds, bool sound);

// Debian's FFmpeg copied as a regular file to `folder`/ffmpeg, which the tool
// installer takes as installed. Gives its path.
std::filesystem::path place_ffmpeg(const std::filesystem::path& folder);

// The samples of an audio file as raw bytes in its own encoding, after the sox
// effects given ("trim 0s =48000s").
std::string samples_of(const std::filesystem::path& file, const std::string& effects = "");

// A python server of the tests (`script` in the app's test folder) that prints
// the port it listens on as its first line; killed at the end.
class PythonServer : public runtime::testing::PythonServer {
 public:
  PythonServer(const std::string& script, const std::vector<std::string>& args);
};

// A python HTTP server on 127.0.0.1 answering from a route table, which the
// test may change at any time (it is read again for each request).
class ToolServer {
 public:
  explicit ToolServer(const std::filesystem::path& work);
  ToolServer(const ToolServer&) = delete;
  ToolServer& operator=(const ToolServer&) = delete;

  std::string base() const;  // "http://127.0.0.1:PORT"
  // A route: see tool_server.py for the keys of `json`.
  void route(const std::string& path, const std::string& json);
  // The request paths seen so far, in order.
  std::vector<std::string> requests() const;

 private:
  // Written before the server starts, which reads them for every request.
  static std::filesystem::path prepared(const std::filesystem::path& routes, const std::filesystem::path& log);
  void write_routes() const;
  std::filesystem::path routes_, log_;
  std::map<std::string, std::string> table_;
  PythonServer server_;
};

}  // namespace jobs_test
