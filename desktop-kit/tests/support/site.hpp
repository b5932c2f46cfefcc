// The web site of the kit's tests: site.py under runtime's python server, on
// 127.0.0.1 with a port the system chose. It serves the files of its folder,
// answers the paths a test chose with the status and body chosen, and logs
// every request it gets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tests/support/scratch.hpp"
#include "runtime/tests/support/web_server.hpp"

namespace desktop_kit::testing {

// One request the site received.
struct SiteRequest {
  std::string target;  // path and query
  std::string user_agent;
};

class TestSite {
 public:
  // Plain HTTP, serving a scratch folder of its own.
  TestSite();
  // HTTPS with `tls`, serving `folder`.
  TestSite(const std::filesystem::path& folder, const runtime::testing::Certificate& tls);
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  int port() const { return server_ ? server_->port() : 0; }
  // The site's scheme and address followed by `path`.
  std::string url(std::string_view path = "") const;
  // Answers requests for `path` (the query not counted) with `status` and
  // `body` rather than a file.
  void answer(const std::string& path, int status, const std::string& body = "");
  std::vector<SiteRequest> requests() const;

 private:
  void start(const std::vector<std::string>& tls_args);

  std::optional<runtime::testing::ScratchDir> own_;
  std::filesystem::path folder_;
  std::string scheme_;
  std::optional<runtime::testing::PythonServer> server_;
};

}  // namespace desktop_kit::testing
