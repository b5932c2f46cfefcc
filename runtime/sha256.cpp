/*
 * Computes SHA-256 through OpenSSL's EVP interface and compares the result with published text.
 * The path given to of_file is opened and its descriptor passed to of_fd, which feeds pieces of up
 * to 64 KiB to a Hasher until a read gives 0. A Hasher takes its updates in order and then one
 * finish.
 */
#include "runtime/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "runtime/text.hpp"

namespace runtime::sha256 {

struct Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

std::string Hasher::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &length);
  std::string out;
  out.reserve(length * 2);
  // Two digits per byte, zero-padded: 10 becomes "0a", and 32 bytes give 64 digits.
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Result<std::string> of_fd(int fd) {
  Hasher hasher;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer, static_cast<size_t>(n)));
  }
  return hasher.finish();
}

Result<std::string> of_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  // Kept until the descriptor is closed, so a failed read closes it too.
  auto digest = of_fd(fd);
  ::close(fd);
  return digest;
}

bool matches(std::string_view published, std::string_view digest) {
  if (!runtime::text::is_valid_utf8(published)) return false;
  // Only the published side is lowered; digest must already be lower-case.
  return runtime::text::ascii_lower(runtime::text::trim(published)) == digest;
}

}  // namespace runtime::sha256
