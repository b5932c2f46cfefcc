/*
 * Adds the service, the name and the version to the contact address as query parameters.
 */
#include "desktop-kit/feedback.hpp"

#include <fmt/format.h>

#include "desktop-kit/app.hpp"
#include "desktop-kit/endpoints.hpp"

namespace desktop_kit::feedback {

std::string contact_url() {
  std::string url = endpoints::contact_page() + "?service=tools";
  const app::App* identity = app::app();
  // Before `init` the link goes out without name and version.
  if (!identity) return url;
  std::string name;
  for (char c : identity->name) {
    if (c == ' ') {
      name += "%20";
    } else {
      name += c;
    }
  }
  return url + fmt::format("&app={}&v={}", name, identity->version);
}

}  // namespace desktop_kit::feedback
