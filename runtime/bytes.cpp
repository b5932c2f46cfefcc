/*
 * Supplies a default that refuses rewrites and an in-memory sink that patches its vector in place.
 */
#include "runtime/bytes.hpp"

#include <algorithm>

namespace runtime::bytes {

Result<void> Sink::write_at(std::uint64_t, std::span<const std::uint8_t>) {
  return fail("this output can't be written over");
}

Result<void> MemorySink::write(std::span<const std::uint8_t> more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
  return {};
}

Result<void> MemorySink::write_at(std::uint64_t offset, std::span<const std::uint8_t> more) {
  // Checking the offset first keeps the subtraction from wrapping: with 10 bytes held, offset 8
  // accepts at most 2.
  if (offset > bytes.size() || more.size() > bytes.size() - offset) return fail("writing past what was written");
  std::copy(more.begin(), more.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

}  // namespace runtime::bytes
