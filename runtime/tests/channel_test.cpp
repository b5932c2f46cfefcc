/*
 * Runs the multi-producer channel, unbounded and bounded, with real threads. The lifetime of the
 * two ends is part of the protocol: receiving goes on while any sender copy lives or values are
 * queued, and sending works while the receiver lives. Tests therefore move an end into a small
 * block of its own to drop it at a chosen moment. A sender copy forgotten in the test would keep a
 * receive loop from ever ending.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/channel.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::channel::RecvError;
using runtime::channel::TrySendError;

// seq counts up from 0 for each producer, and the receiver keeps the next number it expects from
// each, so a lost, repeated or reordered message shows as a mismatch.
struct Message {
  int producer;
  int seq;
};

TEST(Channel, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 20000;
  auto [tx, rx] = runtime::channel::unbounded<Message>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { auto dropped = std::move(tx); }  // only the producers' copies keep it open now

  std::vector<int> next(kProducers, 0);
  long total = 0;
  // Mix the three ways of receiving, as worker loops and the tick do.
  for (;;) {
    std::optional<Message> m;
    // The total grows only with a received message, so an empty queue or a timeout tries the same
    // way again. Message 0 comes by recv(), 1 by try_recv(), 2 by recv_for(). In all three, an
    // empty m means disconnected and ends the loop.
    switch (total % 3) {
      case 0:
        m = rx.recv();
        break;
      case 1:
        if (auto got = rx.try_recv()) m = *got;
        else if (got.error() == RecvError::Disconnected) m = std::nullopt;
        else continue;
        break;
      default:
        if (auto got = rx.recv_for(1s)) m = *got;
        else if (got.error() == RecvError::Disconnected) m = std::nullopt;
        else continue;
        break;
    }
    if (!m) break;
    ASSERT_EQ(m->seq, next[m->producer]) << "producer " << m->producer;
    ++next[m->producer];
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, long{kProducers} * kPerProducer);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
}

TEST(Channel, ReceiverSeesQueuedValuesThenDisconnectOnceEverySenderIsGone) {
  auto [tx, rx] = runtime::channel::unbounded<std::string>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Timeout);
  auto copy = tx;
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(copy.send("b"));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), "a");
  { auto gone = std::move(copy); }
  // The last sender is gone, yet the queued value still comes out first; the disconnect is
  // reported only once the queue is empty.
  EXPECT_EQ(rx.recv().value(), "b");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_for(10s).error(), RecvError::Disconnected);  // at once, not after 10 s
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = runtime::channel::unbounded<int>();
  EXPECT_FALSE(tx.is_closed());
  ASSERT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(tx.try_send(3).error(), TrySendError::Disconnected);
}

TEST(Channel, BlockedReceiverWakesForAValueAndForTheLastSenderLeaving) {
  auto [tx, rx] = runtime::channel::unbounded<int>();
  // The pauses let the receiver block first, once for the value and once for the disconnect. The
  // results are the same if it arrives late.
  std::thread sender([tx = std::move(tx)] mutable {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tx.send(7));
    std::this_thread::sleep_for(20ms);
  });  // the sender dies with the thread's lambda
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);
  sender.join();
}

TEST(Channel, ValuesLeftInTheQueueAreReleasedWithTheReceiver) {
  auto [tx, rx] = runtime::channel::unbounded<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(value));
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(rx); }
  // The sender is still alive here, so it is the receiver's end alone that releases the queued
  // copy.
  EXPECT_EQ(value.use_count(), 1);
}

TEST(BoundedChannel, CapacityOneHoldsOneValueAndMakesTheNextSenderWait) {
  auto [tx, rx] = runtime::channel::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(tx.try_send(2).error(), TrySendError::Full);

  std::atomic<bool> second_sent{false};
  std::thread sender([&, tx = tx] mutable {
    ASSERT_TRUE(tx.send(2));  // waits until the receiver takes the first
    second_sent = true;
  });
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  sender.join();
  EXPECT_TRUE(second_sent);
}

TEST(BoundedChannel, AWaitingSenderIsReleasedWhenTheReceiverGoes) {
  auto [tx, rx] = runtime::channel::bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  // The queue is full and nobody receives, so this send can return only because the receiver goes;
  // without that wake-up the join would hang. If the thread starts late, it finds the receiver
  // already gone and fails just the same.
  std::thread sender([tx = tx] mutable { EXPECT_FALSE(tx.send(2)); });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  sender.join();
}

TEST(BoundedChannel, ManyProducersThroughASmallQueue) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  // Room for 3 values with 4 producers makes senders block often, and each producer's order has to
  // hold through those waits.
  auto [tx, rx] = runtime::channel::bounded<Message>(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { auto dropped = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  while (auto m = rx.recv()) {
    ASSERT_EQ(m->seq, next[m->producer]);
    ++next[m->producer];
  }
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
}

}  // namespace
