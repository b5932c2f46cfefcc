/*
 * Sets a test site and compares the complete addresses the builders return for it. The site is
 * state shared by the process, so `SiteScope` comes first in the test and its destructor restores
 * the default when the test ends.
 */
#include <string>

#include <gtest/gtest.h>

#include "desktop-kit/endpoints.hpp"

namespace {

namespace endpoints = desktop_kit::endpoints;

// Puts the default site back, so tests in this process that build addresses see it.
struct SiteScope {
  ~SiteScope() { endpoints::set_site(endpoints::kDefaultSite); }
};

TEST(KitEndpoints, EveryPathHangsOffTheSite) {
  SiteScope restore;
  // Given with a trailing slash, which `site()` drops, so the addresses below have a single "/"
  // after the host.
  endpoints::set_site("https://example.test/");
  EXPECT_EQ(endpoints::site(), "https://example.test");
  EXPECT_EQ(endpoints::ping(), "https://example.test/ping");
  EXPECT_EQ(endpoints::app_notice("velmorin"), "https://example.test/downloads/velmorin/notice.json");
  EXPECT_EQ(endpoints::common_notice(), "https://example.test/downloads/notice.json");
  EXPECT_EQ(endpoints::update_manifest("velmorin"), "https://example.test/downloads/velmorin/latest/latest.json");
  EXPECT_EQ(endpoints::apps_page("mirrowgate"), "https://example.test/en/apps/mirrowgate");
  EXPECT_EQ(endpoints::contact_page(), "https://example.test/en/contact");
}

}  // namespace
