/*
 * Writes and checks the length-prefixed parts of a record. Reader::text() relies on count() to
 * bound the length and on raw() to take the bytes, and a failed check is kept in ok_ instead of
 * being returned.
 */
#include "audio/record.hpp"

#include "runtime/text.hpp"

namespace velmorin_audio::record {

void Writer::text(std::string_view v) {
  if (!runtime::text::is_valid_utf8(v)) utf8_ok_ = false;
  u64(v.size());
  bytes_.append(v);
}

bool Reader::flag() {
  const std::uint8_t b = u8();
  if (b > 1) ok_ = false;
  return ok_ && b == 1;
}

std::size_t Reader::count(std::size_t min_element_bytes) {
  const std::uint64_t n = u64();
  if (!ok_) return 0;
  // Dividing what is left, rather than multiplying n, cannot overflow: with 20 bytes left and
  // 8-byte elements, 20 / 8 is 2, so a count of 3 is refused.
  if (min_element_bytes > 0 && n > left() / min_element_bytes) {
    ok_ = false;
    return 0;
  }
  return static_cast<std::size_t>(n);
}

std::string Reader::text() {
  const std::size_t n = count(1);
  std::string_view v = raw(n);
  if (!ok_ || !runtime::text::is_valid_utf8(v)) {
    ok_ = false;
    return {};
  }
  return std::string(v);
}

std::string_view Reader::raw(std::size_t n) {
  if (!ok_ || bytes_.size() - pos_ < n) {
    ok_ = false;
    return {};
  }
  std::string_view v = bytes_.substr(pos_, n);
  pos_ += n;
  return v;
}

}  // namespace velmorin_audio::record
