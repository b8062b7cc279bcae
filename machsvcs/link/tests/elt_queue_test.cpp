// The thread-safe packet queue between the driver box and a link driver.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "link/EltMessageQueue.h"

using namespace devlink;

namespace {

// Exercises a queue that hands packets, each with an id, from a sender to a receiver, possibly on
// another thread. A packet is queued as raw bytes with a length, already length-prefixed, or as
// null. Receive returns a status and passes the packet to the caller, who gives it back through
// FreePacket.
TEST(EltQueue, QueuedItemsComeBackAtOnceInOrder) {
  CEltMessageQueue q;
  uint8_t bytes[3] = {1, 2, 3};
  ASSERT_TRUE(q.Send(bytes, 3, 7));
  uint8_t prefixed[4];
  uint16_t len = 2;
  std::memcpy(prefixed, &len, 2);
  prefixed[2] = 9;
  prefixed[3] = 8;
  ASSERT_TRUE(q.Send(prefixed, 8));
  ASSERT_TRUE(q.Send(nullptr, 9));  // an item without packet
  uint8_t* p;
  int32_t id;
  ASSERT_EQ(q.Receive(&p, &id, 0), 0u);
  ASSERT_NE(p, nullptr);
  uint16_t got;
  // The first two bytes hold the length in host order, so the sent bytes 1, 2, 3 lie at p[2] to
  // p[4].
  std::memcpy(&got, p, 2);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(p[4], 3);
  EXPECT_EQ(id, 7);
  CEltMessageQueue::FreePacket(p);
  ASSERT_EQ(q.Receive(&p, &id, 0), 0u);
  EXPECT_EQ(id, 8);
  EXPECT_EQ(p[2], 9);
  CEltMessageQueue::FreePacket(p);
  ASSERT_EQ(q.Receive(&p, &id, 0), 0u);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(id, 9);
}

TEST(EltQueue, ClearThenReceiveTimesOut) {
  CEltMessageQueue q;
  uint8_t b[1] = {1};
  q.Send(b, 1, 1);
  q.Clear();
  // Both outputs start with other values, so the checks below prove that a timed-out Receive
  // resets them.
  uint8_t* p = reinterpret_cast<uint8_t*>(1);
  int32_t id = 5;
  EXPECT_EQ(q.Receive(&p, &id, 20), CEltMessageQueue::kTimeout);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(id, 0);
}

TEST(EltQueue, ReceiveWakesForAnItemFromAnotherThreadAndForAPostedMessage) {
  CEltMessageQueue q;
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint8_t b[2] = {4, 5};
    q.Send(b, 2, 3);
  });
  uint8_t* p;
  int32_t id;
  EXPECT_EQ(q.Receive(&p, &id, 10000), 0u);
  EXPECT_EQ(id, 3);
  CEltMessageQueue::FreePacket(p);
  sender.join();
  win::MSG msg;
  // PostThreadMessage fails for a thread without a message queue; this call creates it first.
  win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE);  // the thread's queue
  win::PostThreadMessage(win::GetCurrentThreadId(), win::WM_QUIT, 0, 0);
  EXPECT_EQ(q.Receive(&p, &id, 10000), CEltMessageQueue::kQuitMessage);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
