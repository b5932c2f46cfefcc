/*
 * Answers a request for a file by choosing a status and describing the body as a region of the
 * file, without reading its content. The range header is first turned into a half-open range. No
 * range leads to the whole file, an empty range to a refusal, and any other to a part of limited
 * length.
 */
#include "webui/asset.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "runtime/number.hpp"
#include "runtime/text.hpp"

namespace webui::asset {

namespace {

std::optional<std::uint64_t> digits(std::string_view s) {
  return runtime::parse_number<std::uint64_t>(s, runtime::Sign::None);
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (runtime::text::equal_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<Range> parse_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  if (!header.starts_with(unit)) return std::nullopt;
  header.remove_prefix(unit.size());
  // Several ranges in one request are answered with the whole body.
  if (header.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = header.substr(0, dash);
  auto last = header.substr(dash + 1);
  // Nothing before the dash counts from the end: of 1000 bytes, "-200" gives {800, 1000}, and
  // "-5000" is clamped to the whole body instead of wrapping below zero.
  if (first.empty()) {
    auto suffix = digits(last);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return Range{size, size};
    return Range{size - std::min(*suffix, size), size};
  }
  auto from = digits(first);
  if (!from) return std::nullopt;
  // Catches every start in an empty file too, so past this line the start is below `size`.
  if (*from >= size) return Range{size, size};
  std::uint64_t end = size;
  if (!last.empty()) {
    auto to = digits(last);
    // A last byte before the first makes the header invalid, not unsatisfiable: "9-5" of 1000
    // bytes yields none, and the whole file is sent.
    if (!to || *to < *from) return std::nullopt;
    end = std::min(*to + 1, size);
  }
  return Range{*from, end};
}

Response file_response(const Request& request, const std::filesystem::path& path, std::string content_type) {
  Response response;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || !std::filesystem::is_regular_file(path, ec)) {
    response.status = 404;
    response.content_type = "text/plain";
    response.bytes = "Not found";
    return response;
  }
  response.content_type = std::move(content_type);
  response.headers.emplace_back("Accept-Ranges", "bytes");
  auto range = request.header("Range").and_then([&](const std::string& h) { return parse_range(h, size); });
  if (!range) {
    response.file = FileRegion{path, 0, size};
    return response;
  }
  if (range->first == range->end) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return response;
  }
  response.status = 206;
  // For "bytes=0-" on a 10 MiB file the range becomes {0, 4194304}, reported as "bytes
  // 0-4194303/10485760": the header names the last byte, hence the minus one. The range is not
  // empty here, so that byte is never before `first`.
  range->end = std::min(range->end, range->first + kMaxPart);
  response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->end - 1, size));
  response.file = FileRegion{path, range->first, range->end - range->first};
  return response;
}

}  // namespace webui::asset
