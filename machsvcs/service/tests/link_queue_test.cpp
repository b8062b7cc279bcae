#include "service/LinkQueue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/RpcNotify.h"

namespace {

constexpr uint32_t kP = 0x20000004, kQ = 0x20000034;

class LinkQueueTest : public ::testing::Test {
 protected:
  // A client's call named `name` (its client and number, "a1") to `program`.
  LinkQueue::Added Add(const std::string& client, const std::string& name, uint32_t program = kP) {
    notifies_.push_back(
        std::make_unique<devlink::RpcNotify>(nullptr, nullptr, static_cast<void*>(nullptr)));
    names_[notifies_.back().get()] = name;
    LinkQueue::Call call{notifies_.back().get(), name, program, {}};
    const LinkQueue::Added added = queue_.Add(client, call);
    if (added == LinkQueue::Added::now) inLink_.push_back(call.notify);
    return added;
  }
  // The next call handed to the layer, "" when none.
  std::string Next() {
    auto call = queue_.Next();
    if (!call) return "";
    inLink_.push_back(call->notify);
    return call->name;
  }
  // The call in the layer longest answered; the next handed on.
  std::string Answer() {
    if (inLink_.empty()) return "";
    const std::string answered = names_[inLink_.front()];
    queue_.Leave(inLink_.front());
    inLink_.erase(inLink_.begin());
    return answered;
  }
  std::string AnswerAndNext() {
    Answer();
    return Next();
  }

  LinkQueue queue_;
  std::vector<std::unique_ptr<devlink::RpcNotify>> notifies_;
  std::map<const devlink::RpcNotify*, std::string> names_;
  std::vector<const devlink::RpcNotify*> inLink_;  // in the order handed on
};

// One program: the layer is handed one client call of it at a time, each client's calls in their
// order, the clients taken in turn after the one served last.
TEST_F(LinkQueueTest, EachClientInOrderTheClientsInTurn) {
  EXPECT_EQ(Add("A", "a0"), LinkQueue::Added::now);
  for (const char* name : {"a1", "a2", "a3"}) EXPECT_EQ(Add("A", name), LinkQueue::Added::waiting);
  for (const char* name : {"b1", "b2"}) EXPECT_EQ(Add("B", name), LinkQueue::Added::waiting);
  EXPECT_EQ(Add("C", "c1"), LinkQueue::Added::waiting);
  EXPECT_EQ(Next(), "") << "a second call of the program went to the layer";
  std::vector<std::string> handed;
  for (std::string n; !(n = AnswerAndNext()).empty();) handed.push_back(n);
  EXPECT_EQ(handed, (std::vector<std::string>{"b1", "c1", "a1", "b2", "a2", "a3"}));
  EXPECT_EQ(queue_.Waiting(), 0u);
  EXPECT_EQ(queue_.InLink(), 0u);
  // Nothing waits and there is room: straight on.
  EXPECT_EQ(Add("B", "b3"), LinkQueue::Added::now);
}

// Four clients flood one program; a client that comes at any moment has its call handed on after
// at most one call of each of the others (the one in the layer counted).
TEST_F(LinkQueueTest, ANewcomerWaitsForAtMostOneCallOfEachOtherClient) {
  const std::vector<std::string> flooders{"10000002", "10000003", "10000004", "BasicInterface"};
  // The newcomer first, among and after them in turn.
  for (const char* session : {"10000001", "10000003x", "Z"}) {
    for (int steps = 0; steps < 9; ++steps) {
      SCOPED_TRACE(std::string(session) + " after " + std::to_string(steps) + " answers");
      queue_.Clear();
      inLink_.clear();
      for (int n = 0; n < 20; ++n) {
        for (const std::string& f : flooders) Add(f, f + "#" + std::to_string(n));
      }
      Next();
      for (int s = 0; s < steps; ++s) AnswerAndNext();
      ASSERT_EQ(inLink_.size(), 1u);
      std::vector<std::string> before{names_[inLink_.front()]};
      ASSERT_EQ(Add(session, "mine"), LinkQueue::Added::waiting);
      for (std::string n; (n = AnswerAndNext()) != "mine";) {
        ASSERT_FALSE(n.empty());
        before.push_back(n);
      }
      std::set<std::string> whose;
      for (const std::string& n : before) whose.insert(n.substr(0, n.find('#')));
      EXPECT_EQ(whose.size(), before.size()) << "a client went twice before the newcomer";
      EXPECT_LE(before.size(), flooders.size());
    }
  }
}

// Each program takes its clients in turn of its own: a client busy on another program takes no
// turns of one, and a client's later call does not overtake its earlier one.
TEST_F(LinkQueueTest, EachProgramTakesItsOwnTurns) {
  // A and C flood P, D floods Q; B comes for P when they have run a while.
  EXPECT_EQ(Add("A", "a0"), LinkQueue::Added::now);
  for (int n = 1; n < 30; ++n) {
    Add("A", "a" + std::to_string(n));
    Add("C", "c" + std::to_string(n));
    Add("D", "d" + std::to_string(n), kQ);
  }
  EXPECT_EQ(Next(), "d1") << "Q has room while P is busy";
  EXPECT_EQ(Next(), "");
  for (int n = 0; n < 5; ++n) AnswerAndNext();
  Add("B", "mine");
  std::vector<std::string> onP{names_[inLink_[0]][0] == 'd' ? names_[inLink_[1]]
                                                            : names_[inLink_[0]]};
  for (int n = 0; n < 40; ++n) {
    const std::string next = AnswerAndNext();
    if (next == "mine") break;
    if (!next.empty() && next[0] != 'd') onP.push_back(next);
  }
  ASSERT_EQ(inLink_.size(), 2u);
  EXPECT_TRUE(names_[inLink_[0]] == "mine" || names_[inLink_[1]] == "mine")
      << "B never had its turn";
  ASSERT_LE(onP.size(), 2u);
  if (onP.size() == 2) {
    EXPECT_NE(onP[0][0], onP[1][0]);
  }
  // A's later call to Q waits for its earlier one to P.
  queue_.Clear();
  inLink_.clear();
  Add("X", "x0");
  Add("A", "a1");
  Add("A", "a2", kQ);
  EXPECT_EQ(Next(), "") << "a2 went before a1";
  EXPECT_EQ(AnswerAndNext(), "a1");
  EXPECT_EQ(Next(), "a2");
}

// The bounds kept: 16 of one client's calls in the layer, 64 in all, 4096 of a client's waiting
// (the next refused, other clients' calls taken); after a clear, nothing is in the layer.
TEST_F(LinkQueueTest, Bounds) {
  // One client's calls to as many programs as there are places.
  for (uint32_t p = 0; p < kMaxCallsInLinkPerClient; ++p) Add("A", "a", p);
  EXPECT_EQ(queue_.InLink(), kMaxCallsInLinkPerClient);
  EXPECT_EQ(Add("A", "a", 100), LinkQueue::Added::waiting);
  EXPECT_EQ(Next(), "");
  for (const char* client : {"B", "C", "D", "E"}) {
    for (uint32_t p = 0; p < kMaxCallsInLinkPerClient; ++p)
      Add(client, client, 200 + p + 16 * (client[0] - 'B'));
    while (!Next().empty()) {
    }
  }
  EXPECT_EQ(queue_.InLink(), kMaxCallsInLink);
  queue_.Clear();
  inLink_.clear();
  Add("A", "a0");
  for (size_t n = 0; n < kMaxWaitingCalls; ++n) ASSERT_EQ(Add("A", "a"), LinkQueue::Added::waiting);
  EXPECT_EQ(Add("A", "a"), LinkQueue::Added::refused);
  EXPECT_EQ(Add("B", "b1"), LinkQueue::Added::waiting);
  EXPECT_EQ(queue_.Clear().size(), kMaxWaitingCalls + 1);
  EXPECT_EQ(queue_.InLink(), 0u);
  EXPECT_EQ(Add("A", "a1"), LinkQueue::Added::now);
}

}  // namespace
