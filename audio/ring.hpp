// The playback ring: 300 ms of converted output between the playback thread
// (the only producer) and the audio output callback (the only consumer).
//
// - Two 64-bit counters that only grow; sample n lives in slot n mod capacity.
//   Available = write - read, free room = capacity - available, both computed
//   with saturation so that a counter read out of step can never make the free
//   room look larger than the buffer.
// - Only the producer advances `write`, and only the consumer ever stores `read`.
//   Emptying the ring on a seek is a handshake: the producer raises the flush,
//   writes nothing while it is raised, and the consumer drops what it holds and
//   lowers it on its next callback. A producer that gives up waiting keeps the
//   flush raised; it never touches `read` itself, so the counters cannot cross.
// - The only allocation is in the constructor; every other operation is wait-free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace velmorin_audio::ring {

class Ring {
 public:
  // A zero-filled ring of `capacity` samples. Any thread, before sharing.
  explicit Ring(std::size_t capacity);

  // Output channels x output rate x 3 / 10: 300 ms of output.
  static std::size_t capacity_for(std::size_t channels, std::uint32_t rate);

  std::size_t capacity() const { return capacity_; }

  // Samples written and not yet taken. Any thread.
  std::size_t available() const;

  // Producer thread only. Free room, 0 while a flush is pending.
  std::size_t free_room() const;
  // Producer thread only. Copies as many leading samples as fit (none while a
  // flush is pending) and publishes them; returns how many were taken.
  std::size_t push(std::span<const float> samples);
  // Producer thread only. Asks the consumer to drop everything written so far.
  void request_flush();

  // Any thread: whether a requested flush is still unacknowledged.
  bool flush_pending() const { return flush_.load(std::memory_order_acquire); }

  // Consumer thread only. When a flush is pending, drops every written sample,
  // lowers the flush and returns true; otherwise returns false.
  bool take_flush();
  // Consumer thread only. Copies up to out.size() samples and frees their slots;
  // returns how many were copied.
  std::size_t pop(std::span<float> out);

 private:
  const std::size_t capacity_;
  std::unique_ptr<float[]> slots_;
  // Written by the producer only.
  std::atomic<std::uint64_t> write_{0};
  // Written by the consumer only.
  std::atomic<std::uint64_t> read_{0};
  // Raised by the producer, lowered by the consumer.
  std::atomic<bool> flush_{false};
};

}  // namespace velmorin_audio::ring
