// The process's account of what its connections hold in service: readers held for it wait in line,
// and a fall wakes only those the freed room takes, in the order they waited; room told to a
// reader that does not take it goes on to the next, so that no reader waits while room is there.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../src/service_account.h"

namespace {

using win::remote::ServiceAccount;

// Readers, each with the descriptor that wakes it.
class Readers {
 public:
  explicit Readers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) fds_.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  }
  ~Readers() {
    for (int fd : fds_) ::close(fd);
  }
  int operator[](std::size_t i) const { return fds_[i]; }
  // Which were woken since last asked, as letters ("ab": the first two).
  std::string Woken() const {
    std::string out;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      std::uint64_t n = 0;
      if (::read(fds_[i], &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0) out += static_cast<char>('a' + i);
    }
    return out;
  }

 private:
  std::vector<int> fds_;
};

constexpr std::size_t kBound = 100;
constexpr bool kStranger = true;

// Four other programs' connections, each with nothing in service and a frame of 30 waiting, held
// while one holds the whole bound.
struct Full {
  ServiceAccount account{kBound};
  Readers r{5};  // a-d waiting; e the one that filled the bound
  Full() {
    EXPECT_TRUE(account.TryAdd(0, kBound, kStranger, r[4]));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(account.TryAdd(0, 30, kStranger, r[i]));
    EXPECT_EQ(r.Woken(), "");
    EXPECT_EQ(account.Held(), 4u);
  }
};

TEST(ServiceAccountLine, AFallWakesOnlyTheReadersItsRoomTakesInTheOrderTheyWaited) {
  Full f;
  // 40 freed: another program's frame is read while the bound has room, so the first two go (the
  // second's frame passing the bound as one frame may), the others keep waiting.
  f.account.Change(kBound, 60);
  EXPECT_EQ(f.r.Woken(), "ab");
  // The two take their room; a rise wakes nobody.
  EXPECT_TRUE(f.account.TryAdd(0, 30, kStranger, f.r[0]));
  EXPECT_TRUE(f.account.TryAdd(0, 30, kStranger, f.r[1]));
  EXPECT_EQ(f.r.Woken(), "");
  EXPECT_EQ(f.account.Held(), 2u);
  // A fall that leaves the total at the bound has no room for anyone.
  f.account.Change(60, 40);
  EXPECT_EQ(f.r.Woken(), "");
  // The rest go as the room comes.
  f.account.Change(40, 0);
  EXPECT_EQ(f.r.Woken(), "cd");
  EXPECT_EQ(f.account.Held(), 2u);
}

TEST(ServiceAccountLine, RoomAReaderDoesNotTakeGoesToTheNext) {
  {
    // The first woken reader's connection ends: its room goes to the next in line.
    Full f;
    f.account.Change(kBound, 60);
    EXPECT_EQ(f.r.Woken(), "ab");
    f.account.Forget(f.r[0]);
    EXPECT_EQ(f.r.Woken(), "c");
    EXPECT_EQ(f.account.Held(), 3u);
  }
  {
    // A newcomer takes the room first: the woken reader finds none and keeps its place at the head
    // of the line, woken first once room comes again.
    Full f;
    Readers newcomer{1};
    f.account.Change(kBound, 60);
    EXPECT_EQ(f.r.Woken(), "ab");
    EXPECT_TRUE(f.account.TryAdd(0, 40, kStranger, newcomer[0]));
    EXPECT_FALSE(f.account.TryAdd(0, 30, kStranger, f.r[0]));
    EXPECT_EQ(f.r.Woken(), "");
    f.account.Change(40, 0);
    EXPECT_EQ(f.r.Woken(), "a");
  }
}

// Past the bound, a connection with something in service is read only while what it holds with
// its next frame stays within its share (the bound over the connections holding anything): a fall
// that leaves the others' shares as they were wakes only the reader the total's room now takes.
TEST(ServiceAccountLine, AReaderPastItsShareIsWokenWhenTheRoomTakesItsFrame) {
  ServiceAccount account{kBound};
  Readers r{3};
  ASSERT_TRUE(account.TryAdd(0, 80, kStranger, r[0]));
  ASSERT_TRUE(account.TryAdd(0, 10, kStranger, r[1]));
  ASSERT_TRUE(account.TryAdd(0, 10, kStranger, r[2]));
  // Shares of 33: b may not take 30 more (40), c may take 20 (30).
  EXPECT_FALSE(account.TryAdd(10, 30, kStranger, r[1]));
  EXPECT_TRUE(account.TryAdd(10, 20, kStranger, r[2]));
  EXPECT_EQ(r.Woken(), "");
  // a's 80 fall to 30: the total 70, room for b's 30 within the bound.
  account.Change(80, 30);
  EXPECT_EQ(r.Woken(), "b");
  EXPECT_TRUE(account.TryAdd(10, 30, kStranger, r[1]));
  EXPECT_EQ(account.Held(), 0u);
}

}  // namespace
