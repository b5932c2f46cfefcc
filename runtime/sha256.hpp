// SHA-256 digests of downloads, as the lower-case hexadecimal text that
// release pages publish. A `Hasher` belongs to one thread at a time; the
// free functions are safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace runtime::sha256 {

// A digest taken piece by piece, for bytes that pass by once (a download
// being written).
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view bytes);
  // The 64 lower-case hexadecimal digits of everything given so far; the
  // hasher is spent afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of what `fd` holds from its current offset to its end; the
// offset is left at the end.
Result<std::string> of_fd(int fd);

// The digest of a whole file.
Result<std::string> of_file(const std::filesystem::path& path);

// Whether a published digest names `digest` (64 lower-case digits): the same
// digits once White_Space around it is trimmed, letters in either case.
bool matches(std::string_view published, std::string_view digest);

}  // namespace runtime::sha256
