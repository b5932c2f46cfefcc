/*
 * Turns a published manifest into at most one offered update. The text is read by JSON records
 * that nest from the whole manifest down to a single download, its version is compared with the
 * running one, and a download is picked by key, with the application's page as the fallback.
 * Failures along the way end as an empty optional, so a caller of the check can't tell a broken
 * manifest from an up-to-date program. The only step that waits is the fetch in `check`, which
 * also marks the offer by the address it asked.
 */
#include "desktop-kit/update_check.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop-kit/app.hpp"
#include "desktop-kit/endpoints.hpp"
#include "desktop-kit/http.hpp"
#include "runtime/json.hpp"
#include "runtime/number.hpp"
#include "runtime/text.hpp"

namespace desktop_kit::update_check {

namespace json = runtime::json;

namespace {

// A download without "url" fails the whole manifest, since the error travels up through the codec
// below. An empty "url" does pass, and `newer_than` then keeps the page.
const json::Record<Artifact>& kArtifact = json::lasting(json::Record<Artifact>{"struct Artifact",
                                       {
                                           json::field("url", &Artifact::url).required(),
                                           json::field("sha256", &Artifact::sha256),
                                       }});

// A later download under the same key replaces the earlier one.
struct DownloadsCodec {
  json::Expected<Downloads> read(json::Reader& r) const {
    Downloads downloads;
    auto read = r.read_object("a map", [&](std::string_view key, json::Reader& in) -> json::Expected<void> {
      auto artifact = kArtifact.read(in);
      if (!artifact) return std::unexpected(std::move(artifact.error()));
      downloads.insert_or_assign(std::string(key), std::move(*artifact));
      return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return downloads;
  }
};

// Must stay above `kLatest`, which takes this record while it is being initialised: objects at
// namespace scope are initialised from top to bottom.
const json::Record<Platforms>& kPlatforms = json::lasting(json::Record<Platforms>{"struct Platforms",
                                         {
                                             json::field("linux", &Platforms::linux, DownloadsCodec{}),
                                             json::field("windows", &Platforms::windows, DownloadsCodec{}),
                                             json::field("macos", &Platforms::macos, DownloadsCodec{}),
                                         }});

const json::Record<LatestJson>& kLatest = json::lasting(json::Record<LatestJson>{"struct LatestJson",
                                       {
                                           json::field("version", &LatestJson::version).required(),
                                           json::field("tag", &LatestJson::tag),
                                           json::field("platforms", &LatestJson::platforms, kPlatforms),
                                       }});

std::optional<std::uint32_t> version_part(std::string_view part) {
  return runtime::parse_number<std::uint32_t>(part, runtime::Sign::Plus);
}

// The result points into `platforms` and lives no longer than it. Null, for a system not listed,
// leads to an offer of the page.
const Downloads* downloads_of(const Platforms& platforms, std::string_view system) {
  if (system == "linux") return &platforms.linux;
  if (system == "windows") return &platforms.windows;
  if (system == "macos") return &platforms.macos;
  return nullptr;
}

// The package kinds of a system, in the order they are preferred.
std::span<const std::string_view> kinds_of(std::string_view system) {
  static constexpr std::string_view linux_kinds[] = {"appimage", "deb", "tarball"};
  static constexpr std::string_view windows_kinds[] = {"msi", "exe", "exe_or_msi"};
  static constexpr std::string_view macos_kinds[] = {"dmg"};
  if (system == "linux") return linux_kinds;
  if (system == "windows") return windows_kinds;
  // `choose` is only reached with a system that `downloads_of` accepted, so what is left here is
  // "macos".
  return macos_kinds;
}

// The names a processor goes by in download keys, in the order they are tried.
std::span<const std::string_view> aliases_of(std::string_view processor) {
  static constexpr std::string_view x86_64[] = {"x86_64", "amd64", "x64"};
  static constexpr std::string_view aarch64[] = {"aarch64", "arm64"};
  if (processor == "x86_64") return x86_64;
  if (processor == "aarch64") return aarch64;
  // Empty tells `choose` to look for the processor's own name as a key.
  return {};
}

const Artifact* find(const Downloads& downloads, std::string_view key) {
  const auto it = downloads.find(std::string(key));
  return it == downloads.end() ? nullptr : &it->second;
}

// Goes from the most telling key to the least: a package kind, a processor name as the whole key,
// the name inside a longer key, then a sole download. With "deb" and "x86_64" both present on
// linux, "deb" wins.
const Artifact* choose(const Downloads& downloads, std::string_view system, std::string_view processor) {
  for (const auto kind : kinds_of(system)) {
    if (const Artifact* a = find(downloads, kind)) return a;
  }
  const auto aliases = aliases_of(processor);
  if (!aliases.empty()) {
    for (const auto alias : aliases) {
      if (const Artifact* a = find(downloads, alias)) return a;
    }
    // The alias loop is outside, so alias order outranks key order. For x86_64 with
    // "linux-amd64.tar.gz" and "linux-arm64.tar.gz", "x86_64" is in neither key and "amd64" then
    // finds the first.
    for (const auto alias : aliases) {
      for (const auto& [key, artifact] : downloads) {
        if (key.find(alias) != std::string::npos) return &artifact;
      }
    }
  } else if (const Artifact* a = find(downloads, processor)) {
    return a;
  }
  if (downloads.size() == 1) return &downloads.begin()->second;
  return nullptr;
}

bool is_loopback_host(std::string_view host) {
  if (runtime::text::ascii_lower(host) == "localhost") return true;
  // `trusted_source` leaves the brackets on, so they are part of the comparison.
  if (host == "[::1]") return true;
  // inet_pton needs a terminated string, which a view into the URL is not.
  const std::string text(host);
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

runtime::Result<LatestJson> read_manifest(std::string_view text) {
  return json::read_document<LatestJson>(text, [](json::Reader& r) { return kLatest.read(r); });
}

// "v1.4.2-rc.1" splits into "1", "4", "2-rc" and "1"; the third is cut to "2" and the fourth
// ignored, giving {1, 4, 2}.
std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() < 3) return std::nullopt;
  std::string_view patch = parts[2];
  patch = patch.substr(0, patch.find_first_of("-+"));
  const auto major = version_part(parts[0]);
  const auto minor = version_part(parts[1]);
  const auto patch_number = version_part(patch);
  if (!major || !minor || !patch_number) return std::nullopt;
  return std::array<std::uint32_t, 3>{*major, *minor, *patch_number};
}

bool is_newer(std::string_view offered, std::string_view current) {
  const auto o = parse_version(offered);
  const auto c = parse_version(current);
  // Arrays compare from the left as numbers, so 1.10.0 is above 1.9.9. Suffixes are gone by now:
  // 1.4.2-rc.1 and 1.4.2 are equal, and neither is newer.
  return o && c && *c < *o;
}

std::optional<UpdateInfo> newer_than(std::string_view manifest, std::string_view current, std::string_view system,
                                     std::string_view processor, std::string_view page) {
  auto latest = read_manifest(manifest);
  if (!latest || !is_newer(latest->version, current)) return std::nullopt;
  // Starts as the page without a digest; address and digest are replaced together below, so a
  // digest never goes with the page.
  UpdateInfo offer{.version = latest->version, .tag = latest->tag, .url = std::string(page), .sha256 = {}};
  const Downloads* downloads = downloads_of(latest->platforms, system);
  const Artifact* chosen = downloads ? choose(*downloads, system, processor) : nullptr;
  if (chosen && !chosen->url.empty()) {
    offer.url = fmt::format("{}?src=updater", chosen->url);
    offer.sha256 = chosen->sha256;
  }
  return offer;
}

bool trusted_source(std::string_view url) {
  const std::string lower = runtime::text::ascii_lower(url);
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  std::string_view authority = std::string_view(url).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    // An IPv6 address has colons of its own, so the port is cut after the bracket: "[::1]:8080"
    // gives "[::1]". Without a closing bracket the text stays whole and matches no loopback form.
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return is_loopback_host(host);
}

runtime::async::Task<std::optional<UpdateInfo>> check() {
  if (std::getenv("DISABLE_UPDATE_CHECK")) co_return std::nullopt;
  const app::App* identity = app::app();
  if (!identity) co_return std::nullopt;
  std::string url = endpoints::update_manifest(identity->id);
  // An override that is not valid UTF-8 is ignored and the default address stays.
  if (const char* chosen = std::getenv("LUNDERBY_UPDATE_URL"); chosen && runtime::text::is_valid_utf8(chosen)) {
    url = chosen;
  }
  auto pending = http::get(url, "updater", std::chrono::seconds(5));
  // `identity` is used again after this suspension, so the object it points to must outlast the
  // request.
  auto answer = co_await std::move(pending);
  if (!answer) co_return std::nullopt;
  auto offer = newer_than(answer->body, identity->version, "linux", "x86_64", endpoints::apps_page(identity->id));
  // Judged by `url` after any override, so a manifest served over plain http from this computer
  // still counts.
  if (offer) offer->trusted = trusted_source(url);
  co_return offer;
}

}  // namespace desktop_kit::update_check
