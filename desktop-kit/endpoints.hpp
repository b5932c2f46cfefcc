// The maker's web site: the one outside host the kit talks to, and the paths of
// what it serves there (usage statistics, notices, update manifests) and of the
// pages the kit links to. The site's address is a setting; every address the
// kit builds on the site comes from here.
//
// Threads: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace desktop_kit::endpoints {

// The address the site is reached at unless set otherwise.
inline constexpr std::string_view kDefaultSite = "https://lunderby.com";

// The site's address, scheme and host without a trailing "/".
std::string site();
// Changes the site's address for the rest of the process (a trailing "/" is dropped).
void set_site(std::string_view address);

// "/ping": where usage-statistics batches go.
std::string ping();
// "/downloads/{id}/notice.json": the application's own notice.
std::string app_notice(std::string_view id);
// "/downloads/notice.json": the notice common to every application.
std::string common_notice();
// "/downloads/{id}/latest/latest.json": the application's update manifest.
std::string update_manifest(std::string_view id);
// "/en/apps/{id}": the application's page (opened or named, never requested).
std::string apps_page(std::string_view id);
// "/en/contact": the contact page, before its query.
std::string contact_page();

}  // namespace desktop_kit::endpoints
