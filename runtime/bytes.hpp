// Bytes in the orders file formats store them, and the sinks that writers of
// files put them into. The byte-order helpers are pure and usable from any
// thread; a sink belongs to one writer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/error.hpp"

namespace runtime::bytes {

// ---- fixed-width integers, least significant byte first ----

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void append_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// ---- most significant byte first; `n` bytes of a value up to 64 bits ----

inline std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
inline std::uint32_t be32(const std::uint8_t* p) { return static_cast<std::uint32_t>(be(p, 4)); }
inline void put_be(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) { put_be(p, v, 4); }
inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// ---- where a writer's bytes go ----

class Sink {
 public:
  virtual ~Sink() = default;
  // Appends all of `bytes` or fails.
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
  // Replaces bytes already written, from `offset` on, for a header whose
  // values are only known at the end. Fails for a sink that cannot go back.
  virtual Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
};

// A sink that collects the bytes in memory.
class MemorySink final : public Sink {
 public:
  Result<void> write(std::span<const std::uint8_t> more) override;
  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> more) override;
  std::vector<std::uint8_t> bytes;
};

}  // namespace runtime::bytes
