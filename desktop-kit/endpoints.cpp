/*
 * Builds the kit's addresses from one site text guarded by a lock, so a change made by `set_site`
 * shows in addresses built after it.
 */
#include "desktop-kit/endpoints.hpp"

#include <mutex>

#include <fmt/format.h>

namespace desktop_kit::endpoints {

namespace {
std::mutex g_lock;
std::string g_site{kDefaultSite};  // guarded by g_lock
}  // namespace

std::string site() {
  // The copy is made under the lock, so a change cannot tear it.
  std::lock_guard lock(g_lock);
  return g_site;
}

// Drops every trailing slash: "host//" is kept as "host".
void set_site(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  std::lock_guard lock(g_lock);
  g_site = address;
}

std::string ping() { return site() + "/ping"; }

std::string app_notice(std::string_view id) { return fmt::format("{}/downloads/{}/notice.json", site(), id); }

std::string common_notice() { return site() + "/downloads/notice.json"; }

std::string update_manifest(std::string_view id) {
  return fmt::format("{}/downloads/{}/latest/latest.json", site(), id);
}

std::string apps_page(std::string_view id) { return fmt::format("{}/en/apps/{}", site(), id); }

std::string contact_page() { return site() + "/en/contact"; }

}  // namespace desktop_kit::endpoints
