#include "site.hpp"

#include <nlohmann/json.hpp>

#include "runtime/fs.hpp"
#include "test_paths.hpp"

// The kit's views' tests use this site too, from a test folder of their own.
#ifndef DESKTOP_KIT_SITE_SCRIPT
#define DESKTOP_KIT_SITE_SCRIPT VELMORIN_TEST_DIR "/support/site.py"
#endif

namespace desktop_kit::testing {

TestSite::TestSite() : own_(std::in_place), folder_(own_->path()), scheme_("http") { start({}); }

TestSite::TestSite(const std::filesystem::path& folder, const runtime::testing::Certificate& tls)
    : folder_(folder), scheme_("https") {
  start({tls.cert.string(), tls.key.string()});
}

void TestSite::start(const std::vector<std::string>& tls_args) {
  std::vector<std::string> args = {folder_.string()};
  args.insert(args.end(), tls_args.begin(), tls_args.end());
  server_.emplace(std::filesystem::path(DESKTOP_KIT_SITE_SCRIPT), args);
}

std::string TestSite::url(std::string_view path) const {
  return server_ ? server_->url(scheme_, path) : std::string();
}

void TestSite::answer(const std::string& path, int status, const std::string& body) {
  const auto file = folder_ / ".answers.json";
  nlohmann::json answers = nlohmann::json::object();
  if (auto old = runtime::fs::read_file(file)) answers = nlohmann::json::parse(*old);
  answers[path] = {status, body};
  (void)runtime::fs::write_atomic(file, answers.dump());
}

std::vector<SiteRequest> TestSite::requests() const {
  std::vector<SiteRequest> out;
  const std::string text = runtime::fs::read_file(folder_ / ".requests.log").value_or("");
  // A line without its end is one the site is still writing (a long one
  // goes out in more than one write): it counts once it is whole.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const auto line = nlohmann::json::parse(text.substr(at, end - at));
    out.push_back({line.at("target").get<std::string>(), line.at("ua").get<std::string>()});
  }
  return out;
}

}  // namespace desktop_kit::testing
