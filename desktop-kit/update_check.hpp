// The daily update check: reads the maker's update manifest ("latest.json"),
// decides whether it names a newer version and picks the download that suits
// this system and processor. The result, an offer, goes to the kit's banners;
// the self-update installs it when it can.
//
// Threads: everything but `check` is a pure computation, safe from any thread;
// `check` is a task of the UI thread's runtime (its request runs on the hook's
// blocking pool).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/async.hpp"
#include "runtime/error.hpp"

namespace desktop_kit::update_check {

// One download of the manifest.
struct Artifact {
  std::string url;
  std::string sha256;  // hexadecimal, as published; may be empty
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// The downloads of one operating system, under free keys ("tarball",
// "linux-amd64.tar.gz"), held in ascending byte order of the keys.
using Downloads = std::map<std::string, Artifact>;

struct Platforms {
  Downloads linux;
  Downloads windows;
  Downloads macos;
  friend bool operator==(const Platforms&, const Platforms&) = default;
};

// The manifest as published.
struct LatestJson {
  std::string version;
  std::string tag;
  Platforms platforms;
  friend bool operator==(const LatestJson&, const LatestJson&) = default;
};

// An offered update.
struct UpdateInfo {
  std::string version;  // exactly as the manifest writes it ("v0.1.68")
  std::string tag;
  std::string url;     // the download with "?src=updater", or the application's page
  std::string sha256;  // the download's published digest; empty with the page
  // Whether the manifest came over https (or from this computer itself): the
  // digest is only as trustworthy as the connection that brought it, so an
  // offer fetched any other way can be shown but never installed in place.
  bool trusted = false;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// Reads a manifest; unknown keys are skipped, a declared key given twice, a
// missing "version" or "url", a value of another type or anything but white
// space after the object is an error.
runtime::Result<LatestJson> read_manifest(std::string_view text);

// Major, minor and patch of a version text: leading lower-case "v"s dropped, at
// least three dotted parts (later ones ignored), a "-" or "+" suffix of the
// patch dropped, each part decimal digits after at most one "+", within 32
// bits. None for anything else.
std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text);

// Both versions parse and the current one is the smaller.
bool is_newer(std::string_view offered, std::string_view current);

// The offer of a manifest that names a version newer than `current`: the
// download that suits `system` and `processor` ("linux", "x86_64"), or `page`
// with no digest when none does. Never trusted: the caller knows the source.
std::optional<UpdateInfo> newer_than(std::string_view manifest, std::string_view current, std::string_view system,
                                     std::string_view processor, std::string_view page);

// Whether a manifest fetched from `url` came over a connection that vouches
// for it: https, or plain http to a loopback address of this computer.
bool trusted_source(std::string_view url);

// One check: none when `DISABLE_UPDATE_CHECK` is set (any value), before the
// identity is known, without an answer, or when nothing newer is offered.
runtime::async::Task<std::optional<UpdateInfo>> check();

}  // namespace desktop_kit::update_check
