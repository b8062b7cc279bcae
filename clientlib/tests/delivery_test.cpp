// What waits for one client's sinks (ClientDelivery): its own bounds, the bound over all clients
// and what a delivery on its way holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientSrv.h"
#include "platform/objlink.h"
#include "platform/test_time.h"
#include "pump.h"

namespace {

using namespace win;

using routertest::PumpUntil;
using routertest::Settle;

// One object's deliveries wait behind a call that does not return; past the bound they are all
// dropped (each letting its reference go), and so is every later one; another object's go on.
TEST(Deliveries, DeliveriesPastTheBoundAreDroppedForThatObjectOnly) {
  std::mutex lock;
  std::condition_variable wake;
  bool started = false, open = false;
  std::atomic<int> ran{0}, held{0};
  auto counted = [&] {
    ++held;
    std::shared_ptr<void> ref(nullptr, [&](void*) { --held; });
    return [&ran, ref] { ++ran; };
  };
  ClientDelivery stuck, other;
  ASSERT_TRUE(stuck.Push([&] {
    std::unique_lock<std::mutex> hold(lock);
    started = true;
    wake.notify_all();
    wake.wait(hold, [&] { return open; });
  }));
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(wake.wait_for(hold, std::chrono::minutes(1), [&] { return started; }));
  }
  for (std::size_t i = 0; i < ClientDelivery::kMaxWaiting; ++i) ASSERT_TRUE(stuck.Push(counted())) << i;
  EXPECT_EQ(held.load(), static_cast<int>(ClientDelivery::kMaxWaiting));
  EXPECT_FALSE(stuck.Push(counted()));
  EXPECT_EQ(held.load(), 0);
  EXPECT_TRUE(stuck.Push(counted()));  // dropped without a word once cut off
  EXPECT_EQ(held.load(), 0);
  ASSERT_TRUE(other.Push(counted()));
  EXPECT_TRUE(PumpUntil([&] { return ran.load() == 1; }));
  {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
  }
  wake.notify_all();
  Settle();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(held.load(), 0);
}

// A queue whose first delivery does not return until the test lets it.
class StuckDelivery {
 public:
  // bytes: the size of that first delivery.
  explicit StuckDelivery(std::size_t bytes = 0) {
    queue.Push([this] {
      std::unique_lock<std::mutex> hold(lock_);
      started_ = true;
      wake_.notify_all();
      wake_.wait(hold, [this] { return open_; });
    }, bytes);
    std::unique_lock<std::mutex> hold(lock_);
    wake_.wait_for(hold, std::chrono::minutes(1), [this] { return started_; });
  }
  ~StuckDelivery() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      open_ = true;
    }
    wake_.notify_all();
  }
  ClientDelivery queue;

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool started_ = false, open_ = false;
};

// What waits is bounded in bytes too (one delivery may wait whatever its size); news never counts
// toward either bound: past its own it is dropped, the object kept.
TEST(Deliveries, BytesWaitingAreBoundedAndNewsIsOnlyDropped) {
  const std::size_t max = ClientDelivery::kMaxWaitingBytes;
  struct Case {
    const char* name;
    std::vector<std::size_t> queued;  // sizes that wait
    std::size_t next;                 // the one that passes the bound
  } cases[] = {
      {"one over the bound alone", {max + 1}, 1},
      {"up to the bound", {max / 2, max / 2}, 1},
      {"many small", std::vector<std::size_t>(16, max / 16), 1},
      {"one large after a small one", {1}, max},
  };
  for (const auto& c : cases) {
    StuckDelivery stuck;
    for (std::size_t bytes : c.queued) ASSERT_TRUE(stuck.queue.Push([] {}, bytes)) << c.name;
    std::string why;
    EXPECT_FALSE(stuck.queue.Push([] {}, c.next, &why)) << c.name;
    EXPECT_NE(why.find("bytes"), std::string::npos) << c.name << ": " << why;
  }
  StuckDelivery stuck;
  for (std::size_t i = 0; i < ClientDelivery::kMaxNewsWaiting; ++i) ASSERT_TRUE(stuck.queue.PushNews([] {})) << i;
  bool first = false;
  EXPECT_FALSE(stuck.queue.PushNews([] {}, &first));
  EXPECT_TRUE(first);
  EXPECT_FALSE(stuck.queue.PushNews([] {}, &first));
  EXPECT_FALSE(first);
  for (std::size_t i = 0; i < ClientDelivery::kMaxWaiting; ++i) ASSERT_TRUE(stuck.queue.Push([] {}, 1)) << i;
  std::string why;
  EXPECT_FALSE(stuck.queue.Push([] {}, 1, &why));
  EXPECT_NE(why.find("deliveries"), std::string::npos) << why;
}

// Past what all objects' deliveries may hold together, the client letting more than its share
// pile up is cut off as past its own bound, while one with nothing waiting still gets its delivery
// queued; an object that goes takes what it had waiting out of the count.
TEST(Deliveries, DeliveriesPastTheBoundOverAllCutOffTheClientHoldingTheMost) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  static_assert(ClientDelivery::kMaxTotalWaitingBytes == 32 * kMiB);
  auto a = std::make_unique<StuckDelivery>(), b = std::make_unique<StuckDelivery>();
  StuckDelivery c, d;
  // Each within its own bound, together at the bound over all.
  ASSERT_TRUE(a->queue.Push([] {}, 15 * kMiB));
  ASSERT_TRUE(b->queue.Push([] {}, 15 * kMiB));
  ASSERT_TRUE(c.queue.Push([] {}, 1 * kMiB));
  ASSERT_TRUE(c.queue.Push([] {}, 2 * kMiB)) << "within its share past the bound";
  std::string why;
  EXPECT_FALSE(a->queue.Push([] {}, 1 * kMiB, &why)) << "the one holding the most";
  EXPECT_NE(why.find("more than its share of the 33554432 bytes all clients' deliveries may hold"), std::string::npos)
      << why;
  EXPECT_TRUE(d.queue.Push([] {}, 8 * kMiB)) << "one with nothing waiting";
  EXPECT_FALSE(c.queue.Push([] {}, 10 * kMiB)) << "past its share while b's still wait";
  // c was cut off with that; b goes, its deliveries run as it ends.
  b.reset();
  StuckDelivery e;
  ASSERT_TRUE(e.queue.Push([] {}, 3 * kMiB));
  EXPECT_TRUE(e.queue.Push([] {}, 10 * kMiB)) << "what a gone object had waiting still counted";
  a.reset();
}


// A delivery on its way to its sink holds its text and the call's frame until the call returns,
// and is counted so: the same client's next one, with it, passes the bound over all; once it has
// returned, nothing of it is counted.
TEST(Deliveries, ADeliveryOnItsWayCountsWhatItHoldsUntilItsCallReturns) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  static_assert(ClientDelivery::kCopiesInFlight * 12 * kMiB + 9 * kMiB > ClientDelivery::kMaxTotalWaitingBytes);
  auto x = std::make_unique<StuckDelivery>(12 * kMiB);
  std::string why;
  EXPECT_FALSE(x->queue.Push([] {}, 9 * kMiB, &why));
  EXPECT_NE(why.find("more than its share of the 33554432 bytes all clients' deliveries may hold"), std::string::npos)
      << why;
  x.reset();
  StuckDelivery u, v, w;
  ASSERT_TRUE(u.queue.Push([] {}, 10 * kMiB));
  ASSERT_TRUE(v.queue.Push([] {}, 10 * kMiB));
  EXPECT_TRUE(w.queue.Push([] {}, 10 * kMiB)) << "what the returned call held still counted";
}

// Past the bound over all, a client with nothing waiting still gets a delivery of the bridge's
// sizes queued; a large one only within its share, so that however many such clients there are,
// their large deliveries do not pass the bound together.
TEST(Deliveries, PastTheBoundOverAllALargeDeliveryToAnIdleClientNeedsItsShare) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  StuckDelivery a, b, c, d, e;
  ASSERT_TRUE(a.queue.Push([] {}, 16 * kMiB));
  ASSERT_TRUE(b.queue.Push([] {}, 16 * kMiB));
  EXPECT_TRUE(c.queue.Push([] {}, ClientDelivery::kMaxAlwaysBytes)) << "a small one always";
  // Three clients with some waiting: a fourth's share is 8 MiB.
  std::string why;
  EXPECT_FALSE(d.queue.Push([] {}, 12 * kMiB, &why)) << "past its share";
  EXPECT_NE(why.find("more than its share"), std::string::npos) << why;
  EXPECT_TRUE(e.queue.Push([] {}, 6 * kMiB)) << "within its share";
}

}  // namespace
