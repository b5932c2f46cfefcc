// The fixed-width little-endian record encoding of the analysis caches: integers
// and floats at full width, least significant byte first; booleans and option
// flags as one byte; texts and lists behind a u64 count; enumerations behind a
// u32 variant index; no padding. Plain values, usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace velmorin_audio::record {

using u128 = unsigned __int128;

class Writer {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { put(v); }
  void u32(std::uint32_t v) { put(v); }
  void u64(std::uint64_t v) { put(v); }
  void u128(record::u128 v) {
    u64(static_cast<std::uint64_t>(v));
    u64(static_cast<std::uint64_t>(v >> 64));
  }
  void i16(std::int16_t v) { put(static_cast<std::uint16_t>(v)); }
  void f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put(bits);
  }
  void boolean(bool v) { u8(v ? 1 : 0); }
  // Texts must be UTF-8; other bytes mark the writer as failed.
  void text(std::string_view v);
  void raw(std::string_view v) { bytes_.append(v); }

  bool valid_utf8() const { return utf8_ok_; }
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  template <class T>
  void put(T v) {
    char b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    bytes_.append(b, sizeof(T));
  }
  std::string bytes_;
  bool utf8_ok_ = true;
};

// Reads a record from bytes of outside origin. Every read past the end, bad flag
// byte, bad text or count larger than the bytes left marks the reader as failed
// and yields zero values from then on, so a decoder checks `ok()` once at the end
// and never allocates more than the input could hold.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::uint8_t u8() { return get<std::uint8_t>(); }
  std::uint16_t u16() { return get<std::uint16_t>(); }
  std::uint32_t u32() { return get<std::uint32_t>(); }
  std::uint64_t u64() { return get<std::uint64_t>(); }
  record::u128 u128() {
    const std::uint64_t lo = u64();
    const std::uint64_t hi = u64();
    return (static_cast<record::u128>(hi) << 64) | lo;
  }
  std::int16_t i16() { return static_cast<std::int16_t>(get<std::uint16_t>()); }
  float f32() {
    const std::uint32_t bits = get<std::uint32_t>();
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  // A boolean or option flag: 0 or 1, anything else fails the reader.
  bool flag();
  std::string text();
  // An element count, refused when `min_element_bytes` × count exceeds what is left.
  std::size_t count(std::size_t min_element_bytes);
  // Exactly `n` raw bytes.
  std::string_view raw(std::size_t n);
  // What is left, without consuming it (empty once failed).
  std::string_view rest() const { return ok_ ? bytes_.substr(pos_) : std::string_view(); }

  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  std::size_t left() const { return ok_ ? bytes_.size() - pos_ : 0; }

 private:
  template <class T>
  T get() {
    if (!ok_ || bytes_.size() - pos_ < sizeof(T)) {
      ok_ = false;
      return 0;
    }
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i));
    pos_ += sizeof(T);
    return v;
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace velmorin_audio::record
