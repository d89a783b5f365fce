/*
 * Exercises the queue that make_channel hands out as a sender and a receiver half: what happens
 * when it is full, how long timed calls wait, and how each half learns that the other is gone.
 * Assigning an empty half is how the tests drop a live one. Where a peer must be caught waiting, a
 * second thread sleeps 20 ms first and is joined before the halves leave scope.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace merovane {
namespace {

using namespace std::chrono_literals;

TEST(Channel, OfferFailsWhenFullAndLeavesTheValueWithTheCaller) {
  auto [tx, rx] = make_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(a), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(b), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(c), SendStatus::Full);
  // A refused value must not have been moved from, because the retry below sends the same string.
  EXPECT_EQ(c, "c");
  EXPECT_EQ(tx.len(), 2u);
  EXPECT_EQ(rx.recv().value(), "a");
  EXPECT_EQ(tx.try_send(c), SendStatus::Sent);
  EXPECT_EQ(rx.len(), 2u);
}

TEST(Channel, SendTimeoutWaitsAtMostTheDeadline) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  const auto start = mono_now();
  int v = 2;
  EXPECT_EQ(tx.send_timeout(v, 50ms), SendStatus::Timeout);
  // The clock starts before the send, so an early return cannot measure as 50 ms.
  EXPECT_GE(mono_now() - start, 50ms);
  EXPECT_EQ(v, 2);
}

TEST(Channel, SendTimeoutSucceedsOnceTheReceiverMakesRoom) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  // The thread borrows the receiver by reference, since the test reads from it again after the
  // join.
  std::thread reader([&rx = rx] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rx.recv().value(), 1);
  });
  // The 5 s is only a ceiling: the send returns once the reader frees the single place.
  EXPECT_EQ(tx.send_timeout(2, 5s), SendStatus::Sent);
  reader.join();
  EXPECT_EQ(rx.recv().value(), 2);
}

TEST(Channel, ReceiverSeesDisconnectOnlyAfterTheLastSenderAndTheQueueDrains) {
  auto [tx, rx] = make_channel<int>(4);
  Sender<int> copy = tx;
  ASSERT_EQ(tx.try_send(7), SendStatus::Sent);
  tx = Sender<int>();
  RecvStatus st{};
  // Values queued before a sender went are still delivered.
  EXPECT_EQ(rx.recv_timeout(10ms, &st).value(), 7);
  EXPECT_FALSE(rx.recv_timeout(10ms, &st).has_value());
  EXPECT_EQ(st, RecvStatus::Timeout);  // the copy still lives
  copy = Sender<int>();
  // This recv reports no status, so the empty result alone marks the end; try_recv then names the
  // reason.
  EXPECT_FALSE(rx.recv().has_value());
  EXPECT_FALSE(rx.try_recv(&st).has_value());
  EXPECT_EQ(st, RecvStatus::Disconnected);
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(4);
  // The sender moves into the thread, because one still alive here would keep the recv below
  // waiting forever.
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx = Sender<int>();
  });
  EXPECT_FALSE(rx.recv().has_value());
  t.join();
}

TEST(Channel, SendersSeeAGoneReceiverEvenWhileWaiting) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  std::thread t([&rx = rx] {
    std::this_thread::sleep_for(20ms);
    rx.close();
  });
  EXPECT_EQ(tx.send_timeout(2, 5s), SendStatus::Disconnected);
  t.join();
  EXPECT_EQ(tx.try_send(3), SendStatus::Disconnected);
  EXPECT_FALSE(tx.connected());
}

TEST(Channel, UnboundedNeverReportsFull) {
  // A capacity of 0 means no bound, not a queue without places.
  auto [tx, rx] = make_channel<int>(0);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::Sent);
  EXPECT_EQ(rx.len(), 10000u);
}

TEST(Channel, ManyProducersDeliverEveryValueOnceInPerProducerOrder) {
  constexpr int kProducers = 6, kEach = 5000;
  // With 16 places for 30000 values, the producers keep running into a full queue.
  auto [tx, rx] = make_channel<std::pair<int, int>>(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(tx.send(std::pair{p, i}), SendStatus::Sent);
    });
  }
  // The test's own sender must go too, or the loop below would never end.
  tx = {};
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto v = rx.recv()) {
    // After 0 and 1 from a producer its entry is 2, so a lost, repeated or reordered value fails
    // here.
    ASSERT_EQ(v->second, next[static_cast<std::size_t>(v->first)]++);
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(Channel, BatchTakesWaitingValuesInOrderWithinTheBudget) {
  auto [tx, rx] = make_channel<std::string>(8);
  for (const char* v : {"aaaaa", "bb", "ccc", "dddddddddd", "e"}) ASSERT_EQ(tx.try_send(std::string(v)), SendStatus::Sent);
  const auto length = [](const std::string& v) { return v.size(); };
  std::vector<std::string> got;
  // The costs 5 + 2 + 3 use up the budget of 10 exactly; the next string would make it 20.
  ASSERT_TRUE(rx.recv_batch(got, 10, length));
  EXPECT_EQ(got, (std::vector<std::string>{"aaaaa", "bb", "ccc"}));
  // The places are free at once.
  EXPECT_EQ(tx.len(), 2u);
  got.clear();
  // The first value is taken whatever it costs.
  ASSERT_TRUE(rx.recv_batch(got, 3, length));
  EXPECT_EQ(got, (std::vector<std::string>{"dddddddddd"}));
  tx = {};
  got.clear();
  ASSERT_TRUE(rx.recv_batch(got, 3, length));
  EXPECT_EQ(got, (std::vector<std::string>{"e"}));
  // At the end of the channel the call returns false and leaves the earlier contents of got alone.
  EXPECT_FALSE(rx.recv_batch(got, 3, length));
  EXPECT_EQ(got.size(), 1u);
}

TEST(Channel, SendSomeQueuesWhatFitsAndTellsWhy) {
  auto [tx, rx] = make_channel<int>(2);
  std::vector<int> values{1, 2, 3};
  SendStatus status = SendStatus::Sent;
  EXPECT_EQ(tx.send_some_timeout(values, 20ms, status), 2u);
  EXPECT_EQ(status, SendStatus::Timeout);
  EXPECT_EQ(values[2], 3);  // left with the caller
  rx = {};
  // The subspan resumes at the count the previous call returned.
  EXPECT_EQ(tx.send_some_timeout(std::span(values).subspan(2), 20ms, status), 0u);
  EXPECT_EQ(status, SendStatus::Disconnected);
}

// More values than places: the receiver hears of each group before the
// sender waits for room, so every value arrives, in order.
TEST(Channel, SendSomeFeedsAWaitingReceiverPastTheBound) {
  auto [tx, rx] = make_channel<int>(4);
  std::vector<int> got;
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    while (auto v = rx.recv()) got.push_back(*v);
  });
  std::vector<int> values(1000);
  for (int i = 0; i < 1000; ++i) values[static_cast<std::size_t>(i)] = i;
  // Starts as Timeout so that the check for Sent cannot pass on the initial value.
  SendStatus status = SendStatus::Timeout;
  EXPECT_EQ(tx.send_some_timeout(values, 10s, status), 1000u);
  EXPECT_EQ(status, SendStatus::Sent);
  tx = {};
  receiver.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace merovane
