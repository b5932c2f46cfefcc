/*
 * Moves samples from one producer to one consumer through two running totals, reduced modulo the
 * capacity only when a slot is addressed. push() publishes with a release store of write_ and
 * pop() gives slots back with a release store of read_, each paired with an acquire load on the
 * other side, so neither waits for a lock.
 */
#include "audio/ring.hpp"

#include <algorithm>

namespace velmorin_audio::ring {
namespace {

std::uint64_t held(std::uint64_t write, std::uint64_t read) { return write > read ? write - read : 0; }

}  // namespace

// A zero capacity still gets one slot; push() and pop() then return before their modulo by
// capacity_, because free room and held samples are both 0.
Ring::Ring(std::size_t capacity) : capacity_(capacity), slots_(new float[capacity == 0 ? 1 : capacity]()) {}

std::size_t Ring::capacity_for(std::size_t channels, std::uint32_t rate) {
  return channels * static_cast<std::size_t>(rate) * 3 / 10;
}

std::size_t Ring::available() const {
  const std::uint64_t r = read_.load(std::memory_order_acquire);
  const std::uint64_t w = write_.load(std::memory_order_acquire);
  // Both counters may advance between the two loads above, so the difference can exceed the
  // capacity and is cut to it.
  return static_cast<std::size_t>(std::min<std::uint64_t>(held(w, r), capacity_));
}

std::size_t Ring::free_room() const {
  if (flush_pending()) return 0;
  const std::uint64_t r = read_.load(std::memory_order_acquire);
  const std::uint64_t w = write_.load(std::memory_order_relaxed);
  const std::uint64_t used = held(w, r);
  return used >= capacity_ ? 0 : static_cast<std::size_t>(capacity_ - used);
}

std::size_t Ring::push(std::span<const float> samples) {
  const std::size_t n = std::min(samples.size(), free_room());
  if (n == 0) return 0;
  const std::uint64_t w = write_.load(std::memory_order_relaxed);
  std::size_t slot = static_cast<std::size_t>(w % capacity_);
  // The copy splits where the buffer wraps: with capacity 10, w = 18 and n = 5, two samples go to
  // slots 8 and 9 and three to slots 0 to 2.
  const std::size_t first = std::min(n, capacity_ - slot);
  std::copy_n(samples.data(), first, slots_.get() + slot);
  std::copy_n(samples.data() + first, n - first, slots_.get());
  // The samples must be in their slots before the consumer can see them.
  write_.store(w + n, std::memory_order_release);
  return n;
}

void Ring::request_flush() { flush_.store(true, std::memory_order_release); }

bool Ring::take_flush() {
  if (!flush_.load(std::memory_order_acquire)) return false;
  // The producer writes nothing while the flush is raised, so this is
  // everything it wrote before asking.
  read_.store(write_.load(std::memory_order_acquire), std::memory_order_release);
  // Lowered last: if the producer could write before read_ has moved, its new samples might be
  // dropped with the old ones.
  flush_.store(false, std::memory_order_release);
  return true;
}

std::size_t Ring::pop(std::span<float> out) {
  const std::uint64_t w = write_.load(std::memory_order_acquire);
  const std::uint64_t r = read_.load(std::memory_order_relaxed);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(held(w, r), out.size()));
  if (n == 0) return 0;
  const std::size_t slot = static_cast<std::size_t>(r % capacity_);
  const std::size_t first = std::min(n, capacity_ - slot);
  std::copy_n(slots_.get() + slot, first, out.data());
  std::copy_n(slots_.get(), n - first, out.data() + first);
  // The samples must be copied out before the producer may overwrite them.
  read_.store(r + n, std::memory_order_release);
  return n;
}

}  // namespace velmorin_audio::ring
