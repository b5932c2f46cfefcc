#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/ring.hpp"

namespace {

using velmorin_audio::ring::Ring;

TEST(Ring, HoldsThreeHundredMillisecondsOfOutput) {
  EXPECT_EQ(Ring::capacity_for(2, 44100), 26460u);
  EXPECT_EQ(Ring::capacity_for(6, 48000), 86400u);
  EXPECT_EQ(Ring::capacity_for(1, 3), 0u);
}

TEST(Ring, KeepsOrderAcrossTheWrapAndStopsWhenFull) {
  Ring ring(10);
  std::vector<float> in(25);
  std::iota(in.begin(), in.end(), 1.0f);
  std::vector<float> got;
  std::size_t sent = 0;
  for (int round = 0; round < 10 && got.size() < in.size(); ++round) {
    sent += ring.push(std::span<const float>(in).subspan(sent));
    if (sent < in.size()) {
      EXPECT_EQ(ring.free_room(), 0u) << "a push fills the ring as far as it can";
    }
    EXPECT_EQ(ring.available(), std::min<std::size_t>(10, in.size() - got.size()));
    std::vector<float> out(7);
    const std::size_t n = ring.pop(out);
    got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<float> out(10);
  got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(ring.pop(out)));
  EXPECT_EQ(got, in);
  EXPECT_EQ(ring.available(), 0u);
  EXPECT_EQ(ring.free_room(), 10u);
}

TEST(Ring, FlushIsAcknowledgedByTheConsumerAndBlocksWritesUntilThen) {
  Ring ring(8);
  const std::vector<float> stale{1, 2, 3, 4, 5};
  ASSERT_EQ(ring.push(stale), 5u);
  ring.request_flush();
  EXPECT_TRUE(ring.flush_pending());
  EXPECT_EQ(ring.free_room(), 0u);
  const std::vector<float> fresh{9, 9};
  EXPECT_EQ(ring.push(fresh), 0u) << "nothing may be written while the consumer still has to drop";
  EXPECT_EQ(ring.available(), 5u);

  EXPECT_TRUE(ring.take_flush());
  EXPECT_FALSE(ring.flush_pending());
  EXPECT_FALSE(ring.take_flush());
  EXPECT_EQ(ring.available(), 0u);
  EXPECT_EQ(ring.push(fresh), 2u);
  std::vector<float> out(8);
  ASSERT_EQ(ring.pop(out), 2u);
  EXPECT_EQ(out[0], 9.0f);
}

// A producer that seeks (flushes) at random points, sometimes giving up on the
// acknowledgement as the engine does after its time-out, against a consumer
// that pops in odd sizes. Every sample carries its sequence number; after a
// flush is taken, nothing written before it may come out, and within one run
// the numbers must follow each other without a gap or repeat.
TEST(Ring, ConcurrentFlushesNeverLetStaleOrOverwrittenSamplesThrough) {
  constexpr std::uint32_t kSamples = 400'000;
  constexpr std::uint32_t kSeekJump = 1000;
  Ring ring(601);
  std::atomic<std::uint32_t> flushed_below{0};
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::uint32_t next = 1;
    std::uint32_t rng = 12345;
    std::vector<float> block;
    while (next < kSamples) {
      rng = rng * 1664525u + 1013904223u;
      if ((rng >> 24) < 3) {
        flushed_below.store(next);
        ring.request_flush();
        next += kSeekJump;
        // Either wait for the acknowledgement or give up at once and carry on.
        if ((rng >> 16) & 1) {
          while (ring.flush_pending()) std::this_thread::yield();
        }
      }
      block.clear();
      const std::uint32_t n = 1 + (rng >> 8) % 97;
      for (std::uint32_t i = 0; i < n; ++i) block.push_back(static_cast<float>(next + i));
      next += static_cast<std::uint32_t>(ring.push(block));
    }
    done.store(true);
  });

  std::uint32_t expected = 0;  // 0: any value may start a run
  std::uint32_t floor = 0;
  std::uint32_t failures = 0;
  std::vector<float> out(173);
  std::uint32_t rng = 777;
  while (!done.load() || ring.available() > 0 || ring.flush_pending()) {
    rng = rng * 1664525u + 1013904223u;
    // Read before taking the flush: a later seek's number must not be applied
    // to samples written between this flush and that one.
    const std::uint32_t below = flushed_below.load();
    if (ring.take_flush()) {
      floor = below;
      expected = 0;
    }
    const std::size_t n = ring.pop(std::span<float>(out.data(), 1 + (rng >> 8) % out.size()));
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint32_t>(out[i]);
      if (v < floor || (expected != 0 && v != expected)) ++failures;
      expected = v + 1;
    }
  }
  producer.join();
  EXPECT_EQ(failures, 0u);
}

}  // namespace
