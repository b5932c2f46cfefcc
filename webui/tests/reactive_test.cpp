/*
 * Checks how changes travel between cells, memos and effects: a tracked read inside an effect or
 * memo subscribes it, and a write runs the affected effects before the outermost write or batch
 * returns. The tests count runs or record the values seen, so a missing run and a needless one
 * both fail. Effects capture locals by reference, so the cells and records are declared first and
 * outlive them.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "webui/reactive.hpp"

namespace {

using webui::batch;
using webui::Effect;
using webui::Memo;
using webui::Signal;
using webui::untracked;

TEST(Signal, CopiesNameTheSameCell) {
  Signal<int> a(1);
  Signal<int> b = a;
  b.set(5);
  EXPECT_EQ(a.peek(), 5);
  EXPECT_TRUE(a == b);
  // Equality asks whether both name the same cell; the two here both hold 5.
  EXPECT_FALSE(a == Signal<int>(5));
  a.update([](int& v) { v *= 2; });
  EXPECT_EQ(b.peek(), 10);
  // The result is what the function returns; this one leaves the cell at 10 and returns 11.
  EXPECT_EQ(a.update([](int& v) { return v + 1; }), 11);
}

TEST(Effect, RunsAtCreationAndAfterEveryChangeOfWhatItRead) {
  Signal<int> tracked(0);
  Signal<int> peeked(0);
  std::vector<std::pair<int, int>> seen;
  Effect e([&] { seen.emplace_back(tracked.get(), peeked.peek()); });
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}}));
  peeked.set(7);  // untracked: no run
  tracked.set(1);
  tracked.set(1);  // a plain set notifies even when equal
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}, {1, 7}, {1, 7}}));
  EXPECT_FALSE(tracked.set_if_changed(1));
  EXPECT_TRUE(tracked.set_if_changed(2));
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back(), (std::pair<int, int>{2, 7}));
}

TEST(Effect, WithIsTrackedAndUntrackedScopesAreNot) {
  Signal<std::string> text("a");
  Signal<int> other(0);
  int runs = 0;
  Effect e([&] {
    ++runs;
    text.with([](const std::string& s) { return s.size(); });
    untracked([&] { return other.get(); });
    other.with_untracked([](int) {});
  });
  other.set(1);
  EXPECT_EQ(runs, 1);
  text.update([](std::string& s) { s += "b"; });
  EXPECT_EQ(runs, 2);
}

TEST(Effect, DependenciesAreCollectedAfreshEachRun) {
  Signal<bool> use_left(true);
  Signal<int> left(0), right(0);
  int runs = 0;
  Effect e([&] {
    ++runs;
    (void)(use_left.get() ? left.get() : right.get());
  });
  right.set(1);
  EXPECT_EQ(runs, 1);
  use_left.set(false);
  EXPECT_EQ(runs, 2);
  left.set(1);  // no longer read
  EXPECT_EQ(runs, 2);
  right.set(2);
  EXPECT_EQ(runs, 3);
}

TEST(Effect, StopsWhenItsHandleGoesAway) {
  Signal<int> s(0);
  int runs = 0;
  {
    Effect e([&] { (void)s.get(), ++runs; });
    // The move hands the subscription on: the set below causes one run, not two, and the end of
    // the block stops it.
    Effect moved = std::move(e);
    s.set(1);
    EXPECT_EQ(runs, 2);
  }
  s.set(2);
  EXPECT_EQ(runs, 2);
}

TEST(Notification, WaitsForTheOutermostWriteToEnd) {
  Signal<int> a(0), b(0);
  std::vector<std::pair<int, int>> seen;
  Effect e([&] { seen.emplace_back(a.get(), b.get()); });
  // A write inside another write: the effect sees both, once.
  a.update([&](int& v) {
    v = 1;
    b.set(2);
    // Running the effect at this point would read a while it is being changed, which aborts.
    EXPECT_EQ(seen.size(), 1u);
  });
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}, {1, 2}}));
  batch([&] {
    a.set(3);
    a.set(4);
    b.set(5);
  });
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}, {1, 2}, {4, 5}}));
}

TEST(Notification, AnEffectsWritesReachOtherEffectsInTheSameWave) {
  Signal<int> source(0), doubled(0);
  std::vector<int> seen;
  Effect copy([&] { doubled.set(source.get() * 2); });
  Effect watch([&] { seen.push_back(doubled.get()); });
  source.set(4);
  EXPECT_EQ(seen, (std::vector<int>{0, 8}));
}

TEST(Memo, RecomputesOnlyWhenReadAfterAChange) {
  Signal<int> s(2);
  int computes = 0;
  Memo<int> square([&] { return ++computes, s.get() * s.get(); });
  EXPECT_EQ(computes, 0);
  EXPECT_EQ(square.get(), 4);
  EXPECT_EQ(square.peek(), 4);
  EXPECT_EQ(computes, 1);
  // Neither write computes anything: 3 is never squared, and the next get computes 16 from 4.
  s.set(3);
  s.set(4);
  EXPECT_EQ(computes, 1);
  EXPECT_EQ(square.get(), 16);
  EXPECT_EQ(computes, 2);
}

TEST(Memo, NotifiesOnlyWhenItsValueDiffers) {
  Signal<int> n(1);
  int computes = 0;
  Memo<bool> even([&] { return ++computes, n.get() % 2 == 0; });
  std::vector<bool> seen;
  Effect e([&] { seen.push_back(even.get()); });
  n.set(3);  // still odd: recomputed, effect not run
  // The memo has to be recomputed to learn that it is still false; only then can the effect be
  // spared.
  EXPECT_EQ(computes, 2);
  n.set(4);
  n.set(6);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

// The effect depends on base along several paths, yet runs once for its change. With base at 2 the
// sum must be 3 + 20 = 23; a stale one would still show 12.
TEST(Memo, ADiamondIsSeenConsistentAndOnce) {
  Signal<int> base(1);
  Memo<int> plus([&] { return base.get() + 1; });
  Memo<int> times([&] { return base.get() * 10; });
  Memo<int> sum([&] { return plus.get() + times.get(); });
  std::vector<std::tuple<int, int, int>> seen;
  Effect e([&] { seen.emplace_back(plus.get(), times.get(), sum.get()); });
  base.set(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (std::tuple<int, int, int>{3, 20, 23}));
}

TEST(Signal, TakeEmptiesAnOptionalCell) {
  Signal<std::optional<std::string>> slot(std::string("result"));
  int runs = 0;
  Effect e([&] { (void)slot.with([](const auto& v) { return v.has_value(); }), ++runs; });
  // A take that finds a value leaves nullopt behind and notifies, hence the second run.
  EXPECT_EQ(slot.take(), std::optional<std::string>("result"));
  EXPECT_EQ(slot.peek(), std::nullopt);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(slot.take(), std::nullopt);  // nothing taken, nobody told
  EXPECT_EQ(runs, 2);
}

// Both handles share the one receiver, so nothing move-only is duplicated, and a take through
// either empties the cell for both.
TEST(Signal, HoldsMoveOnlyValues) {
  auto [tx, rx] = runtime::channel::unbounded<int>();
  Signal<std::optional<runtime::channel::Receiver<int>>> receiver(std::move(rx));
  Signal<std::optional<runtime::channel::Receiver<int>>> copy = receiver;
  ASSERT_TRUE(tx.send(3));
  auto got = copy.update([](auto& r) { return r->try_recv(); });
  EXPECT_EQ(got, 3);
  auto taken = receiver.take();
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(tx.send(4));
  EXPECT_EQ(taken->try_recv(), 4);
  EXPECT_FALSE(copy.with([](const auto& r) { return r.has_value(); }));
}

using BorrowDeathTest = ::testing::Test;

// Each EXPECT_DEATH runs its statement in a child process and matches the text against the child's
// stderr, so s is still 0 in this process for the last check.
TEST_F(BorrowDeathTest, ChangingACellWhileItIsChangedOrReadAborts) {
  // This style starts the test binary anew for each child instead of only forking, which matters
  // once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Signal<int> s(0);
  EXPECT_DEATH(s.update([&](int&) { s.set(1); }), "changed while it is being changed");
  EXPECT_DEATH(s.update([&](int&) { (void)s.get(); }), "read while it is being changed");
  EXPECT_DEATH(s.with([&](int) { s.set(1); }), "changed while it is being read");
  // Reading while reading is fine.
  EXPECT_EQ(s.with([&](int a) { return a + s.peek(); }), 0);
}

}  // namespace
