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
  // A client's call named `name` (its client and number, "a1") to `program`, holding `bytes`.
  LinkQueue::Added Add(const std::string& client, const std::string& name, uint32_t program = kP,
                       size_t bytes = 0) {
    notifies_.push_back(
        std::make_unique<devlink::RpcNotify>(nullptr, nullptr, static_cast<void*>(nullptr)));
    names_[notifies_.back().get()] = name;
    LinkQueue::Call call{notifies_.back().get(), name, program, {}, bytes};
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

  ClientBytes bytes_;
  LinkQueue queue_{&bytes_};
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

// A client's calls count what they hold toward what it has waiting from the moment the queue takes
// them, waiting or in the layer, until they leave the layer or are given back. A client that goes
// gets back its calls waiting, in order, and the others keep their turns; its call in the layer
// stays until it leaves.
TEST_F(LinkQueueTest, ClientsCallsCountTheirBytesUntilTheyLeave) {
  const auto held = [&] { return std::make_pair(bytes_.Waiting("A"), bytes_.Waiting("B")); };
  using Held = std::pair<size_t, size_t>;
  EXPECT_EQ(Add("A", "a0", kP, 100), LinkQueue::Added::now);
  Add("A", "a1", kP, 10);
  Add("B", "b1", kP, 7);
  Add("A", "a2", kP, 1);
  EXPECT_EQ(held(), (Held{111, 7}));
  EXPECT_EQ(AnswerAndNext(), "b1");
  EXPECT_EQ(held(), (Held{11, 7})) << "a call moving into the layer counted once";
  std::vector<std::string> dropped;
  for (const LinkQueue::Call& c : queue_.Drop("A")) dropped.push_back(c.name);
  EXPECT_EQ(dropped, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(held(), (Held{0, 7}));
  EXPECT_EQ(queue_.Waiting(), 0u);
  Add("B", "b2", kP, 5);
  EXPECT_EQ(AnswerAndNext(), "b2");
  EXPECT_EQ(held(), (Held{0, 5}));
  EXPECT_TRUE(queue_.Drop("A").empty());
  // Given back at a clear, those in the layer too.
  Add("A", "a3", kQ, 3);
  Add("A", "a4", kQ, 4);
  EXPECT_EQ(held(), (Held{7, 5}));
  EXPECT_EQ(queue_.Clear().size(), 1u);
  EXPECT_EQ(held(), (Held{0, 0}));
}

// What a client has waiting: a text is refused once it would pass the bound, but one text may
// always wait, whatever its size; the router's own texts are never counted; a client that has gone
// has nothing admitted, and only one client can go.
TEST(ClientBytes, TheBoundAndTheClientsThatHaveGone) {
  constexpr size_t kBound = ClientBytes::kMaxWaitingBytes;
  ClientBytes bytes;
  const struct {
    const char* client;
    size_t size;
    ClientBytes::Admitted admitted;
  } steps[] = {
      {"A", 3 * kBound, ClientBytes::Admitted::yes},  // alone, whatever its size
      {"A", 1, ClientBytes::Admitted::pastBound},
      {"B", kBound - 10, ClientBytes::Admitted::yes},
      {"B", 10, ClientBytes::Admitted::yes},  // just at the bound
      {"B", 1, ClientBytes::Admitted::pastBound},
      {"", 5 * kBound, ClientBytes::Admitted::yes},
      {"", 5 * kBound, ClientBytes::Admitted::yes},
  };
  for (const auto& s : steps) EXPECT_EQ(bytes.Admit(s.client, s.size), s.admitted) << s.client << " " << s.size;
  EXPECT_EQ(bytes.Waiting(""), 0u);
  bytes.Release("B", 20);
  EXPECT_EQ(bytes.Admit("B", 20), ClientBytes::Admitted::yes);
  bytes.Release("A", 5 * kBound);  // more than it has: nothing left, nothing wrapped
  EXPECT_EQ(bytes.Waiting("A"), 0u);
  EXPECT_EQ(bytes.Admit("A", 2 * kBound), ClientBytes::Admitted::yes);

  EXPECT_TRUE(bytes.Leave("A"));
  EXPECT_FALSE(bytes.Leave("A"));
  EXPECT_EQ(bytes.Waiting("A"), 0u);
  EXPECT_EQ(bytes.Admit("A", 1), ClientBytes::Admitted::gone);
  bytes.Add("A", 9);
  EXPECT_EQ(bytes.Waiting("A"), 0u);
  for (const char* noOne : {"", "BasicInterface"}) {
    EXPECT_FALSE(bytes.Leave(noOne)) << noOne;
    EXPECT_EQ(bytes.Admit(noOne, 1), ClientBytes::Admitted::yes) << noOne;
  }
  EXPECT_EQ(bytes.Admit("B", 1), ClientBytes::Admitted::pastBound) << "another's going left B's count";
}

}  // namespace
