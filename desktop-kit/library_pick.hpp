// The file picker's offer: which files of the library's items fit an
// application's request, and how well, so the best fits come first.
// Plain functions over values; the picker calls them on the UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-kit/library.hpp"

namespace desktop_kit::library::pick {

// What a picker asks for, built by the asking application.
struct Want {
  std::string app;
  std::string purpose;
  // Accepted roles in order of preference; empty accepts every role.
  std::vector<Role> roles;
  // Accepted extensions, lower case without the dot; empty accepts every file.
  std::vector<std::string> extensions;
  // Words (as `words` makes them) of the thing the file is wanted for.
  std::vector<std::string> context;
  // Files already chosen: never offered again.
  std::vector<std::filesystem::path> chosen;
  // The file the request is about: never offered, and its item's other files rank first.
  std::optional<std::filesystem::path> reference;
  bool several = false;

  Want(std::string app, std::string purpose);

  // Builders that chain: `Want("velmorin", "...").with_roles({...}).with_extensions({...})`.
  Want with_roles(std::vector<Role> accepted) &&;
  Want with_roles(std::vector<Role> accepted) const&;
  // Stores the extensions lower-cased.
  Want with_extensions(const std::vector<std::string>& accepted) &&;
  Want with_extensions(const std::vector<std::string>& accepted) const&;

  // The file chooser's filter: ".mp3,.wav"; empty without extensions.
  std::string accept() const;
};

// One offered file.
struct Candidate {
  std::filesystem::path path;
  std::string id;
  std::string app;
  std::string title;
  std::string detail;
  // The item's date cut to its day.
  std::string day;
  std::vector<std::string> links;
  // The label of the strongest reason; none without one, or when it is "From another app".
  std::optional<std::string_view> group;
  int32_t score = 0;
  Kind kind = Kind::Audio;
  Status status = Status::Planned;
  Role role = Role::Other;

  // Every word of the query occurs in the title, detail, app or file name.
  bool matches(std::string_view query) const;
};

using Exists = std::function<bool(const std::filesystem::path&)>;

// The files of `items` that fit `want`, best first (score, then later day, then
// input order); `now` in seconds since 1970. `candidates` asks the file system
// whether each file still exists, `candidates_with` asks `exists`.
std::vector<Candidate> candidates_with(const std::vector<Item>& items, const Want& want, uint64_t now,
                                       const Exists& exists);
std::vector<Candidate> candidates(const std::vector<Item>& items, const Want& want, uint64_t now);

// Lower-cased runs of letters and digits longer than two characters, without
// stop words and repeats, in order of first appearance.
std::vector<std::string> words(std::string_view text);

}  // namespace desktop_kit::library::pick
