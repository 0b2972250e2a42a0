/*
 * Tests a channel with many senders and one receiver: make_channel returns a Sender and a
 * Receiver, Senders may be copied and moved, and the receiver sees the end only once every Sender
 * copy is gone and the queue has drained. Three ways of receiving are checked: recv, which blocks;
 * try_recv, which does not wait; and recv_all, which appends the whole queue to a deque and
 * returns false at the end. Dropping the Receiver makes later sends return false and destroys both
 * the queued and the refused values. Default-constructed ends do nothing: sends fail and receives
 * return at once.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vorlakdb::util {
namespace {
namespace channel_test {

TEST(ChannelTest, DeliversEverySendInOrderThenTheEnd) {
  auto [a, receiver] = make_channel<int>();
  // b is a copy of a, so both feed one queue, and their sends arrive in the order they were made:
  // 1, 2, 3.
  Sender<int> b = a;
  EXPECT_TRUE(a.send(1));
  EXPECT_TRUE(b.send(2));
  EXPECT_TRUE(a.send(3));
  {
    // Copies and moves come and go without closing the channel.
    Sender<int> c = b;
    Sender<int> d = std::move(c);
    // The moved-from c is empty, so only d counts as a live sender inside this block.
    EXPECT_FALSE(static_cast<bool>(c));
    EXPECT_TRUE(d.send(4));
  }
  // Dropping a leaves b, so the channel stays open and b can still send 5 after a value was
  // received.
  a = Sender<int>();
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_TRUE(b.send(5));
  b = Sender<int>();
  // No sender is left: the queue drains, then the end shows, and stays.
  EXPECT_EQ(receiver.recv(), 2);
  EXPECT_EQ(receiver.recv(), 3);
  EXPECT_EQ(receiver.recv(), 4);
  EXPECT_EQ(receiver.recv(), 5);
  EXPECT_EQ(receiver.recv(), std::nullopt);
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(ChannelTest, RecvWaitsForTheLastRemainingSender) {
  auto [a, receiver] = make_channel<int>();
  Sender<int> b = a;
  a = Sender<int>();  // one copy left: the channel stays open
  // The thread owns the last sender, so recv must block until the send 20 ms later instead of
  // reporting the end because a was dropped.
  std::thread late([b = std::move(b)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.send(7);
  });
  EXPECT_EQ(receiver.recv(), 7);
  late.join();
  // Joining the thread destroyed the lambda, and the last sender with it, so the end now shows.
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(ChannelTest, RecvBlocksUntilAValueArrives) {
  auto [sender, receiver] = make_channel<int>();
  std::optional<int> got;
  std::thread consumer([&got, r = std::move(receiver)]() mutable { got = r.recv(); });
  EXPECT_TRUE(sender.send(42));
  consumer.join();
  EXPECT_EQ(got, 42);
  // The receiver died with the consumer thread.
  EXPECT_FALSE(sender.send(43));
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGoneAndDropsTheValue) {
  auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  std::weak_ptr<int> queued_watch = queued;
  ASSERT_TRUE(sender.send(std::move(queued)));
  // Assigning an empty Receiver destroys the old one; the expired weak_ptr proves the queued
  // pointer was released with it.
  receiver = Receiver<std::shared_ptr<int>>();
  // What was still queued died with the receiver.
  EXPECT_TRUE(queued_watch.expired());

  auto refused = std::make_shared<int>(2);
  std::weak_ptr<int> refused_watch = refused;
  // A refused send still consumes its argument: the moved-in pointer is destroyed rather than
  // handed back.
  EXPECT_FALSE(sender.send(std::move(refused)));
  EXPECT_TRUE(refused_watch.expired());
}

TEST(ChannelTest, EmptyEndsNeitherSendNorWait) {
  Sender<int> sender;
  Receiver<int> receiver;
  EXPECT_FALSE(sender.send(1));
  EXPECT_EQ(receiver.recv(), std::nullopt);
  std::deque<int> out;
  // An empty Receiver returns false from recv_all, the same as at the end of a channel.
  EXPECT_FALSE(receiver.recv_all(out));
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST(ChannelTest, RecvAllTakesTheWholeQueueAndAppends) {
  auto [sender, receiver] = make_channel<int>();
  for (int i = 1; i <= 3; ++i) sender.send(i);
  // out starts with 0 to show that recv_all appends behind existing elements instead of replacing
  // them.
  std::deque<int> out{0};
  ASSERT_TRUE(receiver.recv_all(out));
  EXPECT_EQ(out, (std::deque<int>{0, 1, 2, 3}));
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
  sender.send(4);
  sender = Sender<int>();
  out.clear();
  ASSERT_TRUE(receiver.recv_all(out));
  EXPECT_EQ(out, (std::deque<int>{4}));
  // At the end recv_all returns false and leaves out as it was.
  EXPECT_FALSE(receiver.recv_all(out));
  EXPECT_EQ(out, (std::deque<int>{4}));
}

TEST(ChannelTest, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr uint32_t kPerProducer = 20000;
  auto [sender, receiver] = make_channel<std::pair<int, uint32_t>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, s = sender]() mutable {
      // Each producer sends (p, 0) up to (p, 19999) in order; the ASSERT returns only from the
      // lambda but still fails the test.
      for (uint32_t i = 0; i < kPerProducer; ++i) ASSERT_TRUE(s.send({p, i}));
    });
  }
  // The main copy is dropped so the end can show once the four producer copies are gone; otherwise
  // recv would keep waiting.
  sender = {};
  std::vector<uint32_t> next(kProducers, 0);
  std::deque<std::pair<int, uint32_t>> batch;
  uint64_t received = 0;
  // Alternate both ways of receiving; the end comes once every producer
  // thread has dropped its copy.
  for (bool whole = false;; whole = !whole) {
    if (whole) {
      batch.clear();
      if (!receiver.recv_all(batch)) break;
    } else {
      std::optional<std::pair<int, uint32_t>> one = receiver.recv();
      if (!one.has_value()) break;
      batch.assign(1, *one);
    }
    for (const auto& [p, i] : batch) {
      // Sequence numbers must arrive without gaps or reordering per producer, whichever receive
      // form delivered them.
      ASSERT_EQ(i, next[p]) << "producer " << p;
      ++next[p];
      ++received;
    }
  }
  for (std::thread& t : producers) t.join();
  // 4 × 20000 = 80000 values in all.
  EXPECT_EQ(received, uint64_t{kProducers} * kPerProducer);
}

}  // namespace channel_test
}  // namespace
}  // namespace vorlakdb::util
