/*
 * Starts a python script as a local server and learns its port from the first line it prints, and
 * has openssl make a certificate for servers that need one. The constructor waits for that line,
 * so url() has its port once the object is built.
 */
#include "runtime/tests/support/web_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace runtime::testing {

PythonServer::PythonServer(const std::filesystem::path& script, const std::vector<std::string>& args) {
  auto child = runtime::process::Command("python3")
                   .arg(script.string())
                   .args(args)
                   .in(runtime::process::Stdio::Null)
                   .out(runtime::process::Stdio::Pipe)
                   .err(runtime::process::Stdio::Null)
                   .spawn();
  if (!child) {
    ADD_FAILURE() << "could not start " << script << ": " << child.error().full();
    return;
  }
  // Stored before the port is read, so the destructor also stops a script that printed none.
  child_ = std::move(*child);
  runtime::process::LineReader reader(std::move(*child_->take_stdout()));
  auto line = reader.next();
  if (!line || !*line) {
    ADD_FAILURE() << script << " printed no port";
    return;
  }
  port_ = std::stoi(**line);
}

// The wait after the kill reaps the child, so no zombie stays behind.
PythonServer::~PythonServer() {
  if (child_) {
    (void)child_->kill();
    (void)child_->wait();
  }
}

std::string PythonServer::url(std::string_view scheme, std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
}

// The members are set up before this body runs, so the folder and both paths are ready for
// openssl.
Certificate::Certificate() {
  auto made = runtime::process::Command("openssl")
                  .args({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                         key.string(), "-out", cert.string()})
                  .output();
  EXPECT_TRUE(made && made->status.success()) << (made ? made->err : fmt::format("{}", made.error()));
}

}  // namespace runtime::testing
