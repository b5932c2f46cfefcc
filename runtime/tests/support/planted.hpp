// Strangers' entries at the names a writer of temporary files may take, to
// show that it opens, writes and removes none of them, and processes that no
// longer run, to name the temporaries of a killed writer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/tests/support/scratch.hpp"

namespace runtime::testing {

// A process id that ran and no longer runs (reaped).
pid_t dead_pid();

class Planted {
 public:
  // In `folder`: the user's file "victim.txt", a link to it at each of
  // `links` and a file of the user's own at each of `files`.
  Planted(const std::filesystem::path& folder, std::vector<std::filesystem::path> links,
          std::vector<std::filesystem::path> files);
  Planted(const ScratchDir& dir, std::vector<std::filesystem::path> links, std::vector<std::filesystem::path> files)
      : Planted(dir.path(), std::move(links), std::move(files)) {}
  // The same at the next names `runtime::fs::unique_temp_path` gives
  // `final_path`: links at the first `links`, files at the `files` after.
  static Planted at_next_temps(const std::filesystem::path& folder, const std::filesystem::path& final_path,
                               int links = 2, int files = 2);
  static Planted at_next_temps(const ScratchDir& dir, const std::filesystem::path& final_path, int links = 2,
                               int files = 2) {
    return at_next_temps(dir.path(), final_path, links, files);
  }

  // What a writer did to them, one line each; empty when it left all as it was.
  std::string damage() const;

 private:
  std::filesystem::path victim_;
  std::vector<std::filesystem::path> links_;
  std::vector<std::filesystem::path> files_;
};

// Whether `path` is a regular file itself, not a link to one.
bool is_plain_file(const std::filesystem::path& path);

}  // namespace runtime::testing
