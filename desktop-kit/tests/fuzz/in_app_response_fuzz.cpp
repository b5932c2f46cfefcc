// Fuzz target of the web view's asset route: the page's script chooses the URI
// and the Range header of every request it makes to the "media" handler. The
// input is the URI on its first line, in which every "TOKEN" stands for the
// published file's token, then one header a line as "name:value"; its first
// byte picks the published file: a small one, or one larger than an answer may
// hold. Every answer is a status the route gives, and a 206 holds exactly the
// bytes of the file that its Content-Range names, never more than an answer
// may hold.
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "desktop-kit/media.hpp"

namespace media = desktop_kit::media;

namespace {

// A file in memory: its first bytes count up, the rest of it is a hole.
struct Published {
  std::uint64_t size = 0;
  std::filesystem::path path;

  explicit Published(std::uint64_t bytes) : size(bytes) {
    const int fd = memfd_create("fuzz-media", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    for (std::uint64_t at = 0; at < 5000 && at < size; ++at) {
      const char c = static_cast<char>(at * 7);
      if (pwrite(fd, &c, 1, static_cast<off_t>(at)) != 1) std::abort();
    }
    path = fmt::format("/proc/self/fd/{}", fd);
  }

  char byte_at(std::uint64_t at) const { return at < 5000 ? static_cast<char>(at * 7) : '\0'; }
};

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

const std::string* header(const media::InAppResponse& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Published small(5000);
  static const Published large(media::kMaxInAppBody + 4096);
  if (size == 0) return 0;
  const Published& file = (data[0] & 1) ? large : small;
  const auto url = media::publish(file.path);
  if (!url) return 0;
  const std::string token(media::token_of(*url));

  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto line_end = input.find('\n');
  media::InAppRequest request;
  request.uri = std::string(input.substr(0, line_end));
  for (std::size_t at; (at = request.uri.find("TOKEN")) != std::string::npos;) request.uri.replace(at, 5, token);
  input.remove_prefix(line_end == std::string_view::npos ? input.size() : line_end + 1);
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }

  const media::InAppResponse answer = media::in_app_response(request);
  switch (answer.status) {
    case 404:
    case 500:
      if (!answer.headers.empty() || !answer.body.empty()) std::abort();
      return 0;
    case 416: {
      const std::string* range = header(answer, "Content-Range");
      if (!range || *range != fmt::format("bytes */{}", file.size) || !answer.body.empty()) std::abort();
      return 0;
    }
    case 206:
      break;
    default:
      std::abort();
  }
  const std::string* range = header(answer, "Content-Range");
  const std::string* length = header(answer, "Content-Length");
  if (!range || !length || answer.headers.size() != 4) std::abort();
  if (answer.body.empty() || answer.body.size() > media::kMaxInAppBody) std::abort();
  if (number(*length) != answer.body.size()) std::abort();
  // "bytes {first}-{last}/{size}"
  const std::string_view text = *range;
  const auto dash = text.find('-'), slash = text.find('/');
  if (!text.starts_with("bytes ") || dash == std::string_view::npos || slash == std::string_view::npos) std::abort();
  const auto first = number(text.substr(6, dash - 6));
  const auto last = number(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || number(text.substr(slash + 1)) != file.size) std::abort();
  if (*first > *last || *last >= file.size || *last - *first + 1 != answer.body.size()) std::abort();
  for (std::size_t i = 0; i < answer.body.size(); ++i) {
    if (answer.body[i] != file.byte_at(*first + i)) std::abort();
  }
  return 0;
}
