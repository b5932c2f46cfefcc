// Local web servers of the tests: a python script of the test's own that
// listens on 127.0.0.1 with a port the system chose and prints it first, and a
// self-signed certificate for 127.0.0.1 made by openssl, for servers that
// speak HTTPS.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"

namespace runtime::testing {

// Runs `python3 SCRIPT ARGS...` until the value goes away; the test fails
// when the script prints no port.
class PythonServer {
 public:
  PythonServer(const std::filesystem::path& script, const std::vector<std::string>& args);
  ~PythonServer();
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  int port() const { return port_; }
  // "SCHEME://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view scheme, std::string_view path) const;

 private:
  std::optional<runtime::process::Child> child_;
  int port_ = 0;
};

// A certificate and key for 127.0.0.1 in a scratch folder of their own, valid
// for two days.
struct Certificate {
  Certificate();
  ScratchDir folder;
  std::filesystem::path cert = folder / "cert.pem";
  std::filesystem::path key = folder / "key.pem";
};

}  // namespace runtime::testing
