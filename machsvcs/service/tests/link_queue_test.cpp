#include "service/LinkQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/StandingTurn.h"
#include "common/TurnQueue.h"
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
    LinkQueue::Call call{notifies_.back().get(), name, program, {}, bytes, session_.count(client) != 0};
    const LinkQueue::Added added = queue_.Add(client, call, t_);
    if (added == LinkQueue::Added::now) inLink_.push_back(call.notify);
    return added;
  }
  // The next call handed to the layer, "" when none.
  std::string Next() {
    auto call = queue_.Next(t_);
    if (!call) return "";
    inLink_.push_back(call->notify);
    return call->name;
  }
  // The call in the layer longest: answered (or as `left` says); the next handed on.
  std::string Answer(LinkQueue::Left left = LinkQueue::Left::answered) {
    if (inLink_.empty()) return "";
    const std::string answered = names_[inLink_.front()];
    queue_.Leave(inLink_.front(), left, t_);
    inLink_.erase(inLink_.begin());
    return answered;
  }
  // The call in the layer longest runs out the link's time-out.
  std::string RunOut() {
    t_ += std::chrono::seconds(10);
    return Answer(LinkQueue::Left::timedOut);
  }
  // The names of the calls refused while they waited, in order.
  std::vector<std::string> Refused() {
    std::vector<std::string> names;
    for (const LinkQueue::Refused& r : queue_.TakeRefused()) names.push_back(r.call.name);
    return names;
  }
  std::string AnswerAndNext() {
    Answer();
    return Next();
  }
  // Each client has had a call answered: they stand alike.
  void Known(std::initializer_list<const char*> clients) {
    for (const char* c : clients) {
      Add(c, std::string(c) + "-known");
      while (!inLink_.empty()) AnswerAndNext();
    }
  }

  LinkQueue::Clock::time_point t_ = LinkQueue::Clock::now();  // the queue's time, moved by the tests
  ClientBytes bytes_;
  LinkQueue queue_{&bytes_};
  std::vector<std::unique_ptr<devlink::RpcNotify>> notifies_;
  std::map<const devlink::RpcNotify*, std::string> names_;
  std::vector<const devlink::RpcNotify*> inLink_;  // in the order handed on
  std::set<std::string> session_;                  // clients whose calls are the session's
};

// One program: the layer is handed one client call of it at a time, each client's calls in their
// order, the clients taken in turn after the one served last.
TEST_F(LinkQueueTest, EachClientInOrderTheClientsInTurn) {
  Known({"A", "B", "C"});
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

// The link queue takes its turns by the one rule of turns (common::TurnQueue with StandingTurn):
// for each script of calls and answers on one program, the calls go to the layer in the order the
// rule gives, a client's turn ending as its call leaves the layer. Each step is a call ("c3":
// client c's call c3) or "ok" (the call in the layer answered, the next handed on).
TEST_F(LinkQueueTest, TakesItsTurnsByTheRuleOfTurns) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
  };
  const auto many = [](char client, int n) {
    std::vector<std::string> steps;
    for (int i = 1; i <= n; ++i) steps.push_back(std::string(1, client) + std::to_string(i));
    return steps;
  };
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<std::string> tail(30, "ok");
  const Case cases[] = {
      {"clients in the order they came, not by name", join({{"m1", "z1", "b1", "m2", "a1"}, tail})},
      {"a client served goes behind those waiting as its call leaves",
       join({{"a1", "a2", "b1", "ok", "c1", "ok", "d1"}, tail})},
      {"a client back after its turn ended", join({{"b1", "ok", "c1", "c2", "b2", "a1"}, tail})},
      {"the answered first, a new client's after eight of theirs",
       join({{"j0", "ok", "k0", "ok"}, many('j', 12), many('k', 4), {"n1", "n2"}, tail})},
      {"answered clients in turn, new ones in turn after them",
       join({{"y0", "ok", "x0", "ok", "q1", "p1", "q2", "y1", "x1", "y2"}, tail})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_.Clear();
    inLink_.clear();
    // The rule itself: one line, the standing of each client from how its last call left.
    common::TurnQueue<std::string, std::string> line;
    common::StandingTurn turn;
    std::set<std::string> answered;
    std::string inService;  // the rule's call in the layer
    std::vector<std::string> byRule, byQueue;
    const auto serve = [&] {
      if (!inService.empty()) return;
      const auto good = [&](const std::string& client) { return answered.count(client) != 0; };
      if (line.Pop(&inService, good, turn)) byRule.push_back(inService);
    };
    for (const std::string& step : c.steps) {
      if (step == "ok") {
        if (!inService.empty()) {
          answered.insert(inService.substr(0, 1));
          line.Went(inService.substr(0, 1));
          inService.clear();
        }
        serve();
        if (!inLink_.empty()) {
          const std::string next = AnswerAndNext();
          if (!next.empty()) byQueue.push_back(next);
        }
        continue;
      }
      line.Push(step, step.substr(0, 1));
      serve();
      if (Add(step.substr(0, 1), step) == LinkQueue::Added::now) byQueue.push_back(step);
    }
    EXPECT_EQ(byQueue, byRule);
  }
}

// Four clients flood one program; a client whose calls there are answered that comes at any moment
// has its call handed on after at most one call of each of the others (the one in the layer
// counted).
TEST_F(LinkQueueTest, ANewcomerWaitsForAtMostOneCallOfEachOtherClient) {
  const std::vector<std::string> flooders{"10000002", "10000003", "10000004", "BasicInterface"};
  // The newcomer first, among and after them in turn.
  for (const char* session : {"10000001", "10000003x", "Z"}) {
    for (int steps = 0; steps < 9; ++steps) {
      SCOPED_TRACE(std::string(session) + " after " + std::to_string(steps) + " answers");
      queue_.Clear();
      inLink_.clear();
      Add(session, "known");
      Answer();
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
  Known({"A", "B", "C", "D"});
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
  // A's later call to Q does not wait for its earlier one to P, which waits for X's: calls of one
  // program never hold those of another (registrations the copier leaves unanswered, say, hold no
  // job), and each program keeps A's calls in their order.
  queue_.Clear();
  inLink_.clear();
  Add("X", "x0");
  Add("A", "a1");
  Add("A", "a2", kQ);
  Add("A", "a3");
  Add("A", "a4", kQ);
  EXPECT_EQ(Next(), "a2") << "a2 waited for a1";
  EXPECT_EQ(Next(), "");
  EXPECT_EQ(AnswerAndNext(), "a1");
  EXPECT_EQ(AnswerAndNext(), "a4");
  EXPECT_EQ(AnswerAndNext(), "a3");
}

// The rule on a client whose call ran out the link's whole time-out (A), beside B: A's calls to that
// program waiting then, and those it sends in the period after, are refused while a call of
// another client waits or is in the layer; B's go on in order; A alone is served as before; after
// the period A's calls wait in their turn again. A call that timed out sooner (another's time-out
// failed it) says nothing of its client.
TEST_F(LinkQueueTest, AClientWhoseCallRanOutIsRefusedForThePeriodWhileOthersWait) {
  using A = LinkQueue::Added;
  enum Op { kAdd, kNext, kAnswer, kRunOut, kShortTimeOut, kLater, kRefused };
  struct Step {
    Op op;
    std::string client = "", name = "";
    LinkQueue::Added added = A::now;
    int seconds = 0;
    std::vector<std::string> names = {};
  };
  const Step steps[] = {
      {.op = kAdd, .client = "A", .name = "a0", .added = A::now},
      {.op = kAdd, .client = "A", .name = "a1", .added = A::waiting},
      {.op = kAdd, .client = "A", .name = "a2", .added = A::waiting},
      {.op = kAdd, .client = "B", .name = "b1", .added = A::waiting},
      {.op = kAdd, .client = "B", .name = "b2", .added = A::waiting},
      {.op = kRunOut},
      {.op = kNext, .name = "b1"},
      {.op = kRefused, .names = {"a1", "a2"}},
      {.op = kAdd, .client = "A", .name = "a3", .added = A::ranOut},  // b1 in the layer
      {.op = kAnswer},
      {.op = kNext, .name = "b2"},
      {.op = kRefused},
      {.op = kLater, .seconds = 30},
      {.op = kAdd, .client = "A", .name = "a4", .added = A::ranOut},
      {.op = kAnswer},
      {.op = kNext, .name = ""},
      {.op = kAdd, .client = "A", .name = "a5", .added = A::now},  // alone
      {.op = kAdd, .client = "B", .name = "b3", .added = A::waiting},
      {.op = kAdd, .client = "A", .name = "a6", .added = A::ranOut},  // b3 waits
      {.op = kLater, .seconds = 30},                              // the period is over
      {.op = kAdd, .client = "A", .name = "a7", .added = A::waiting},
      {.op = kAnswer},
      {.op = kNext, .name = "b3"},
      {.op = kAnswer},
      {.op = kNext, .name = "a7"},
      {.op = kRefused},
      // Failed by another call's time-out, three seconds after it went.
      {.op = kAdd, .client = "B", .name = "b4", .added = A::waiting},
      {.op = kShortTimeOut},
      {.op = kNext, .name = "b4"},
      {.op = kAdd, .client = "A", .name = "a8", .added = A::waiting},
      {.op = kAnswer},
      {.op = kNext, .name = "a8"},
      {.op = kRefused},
  };
  int at = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(at++));
    switch (step.op) {
      case kAdd:
        EXPECT_EQ(Add(step.client, step.name), step.added);
        break;
      case kNext:
        EXPECT_EQ(Next(), step.name);
        break;
      case kAnswer:
        EXPECT_NE(Answer(), "");
        break;
      case kRunOut:
        EXPECT_NE(RunOut(), "");
        break;
      case kShortTimeOut:
        t_ += std::chrono::seconds(3);
        EXPECT_NE(Answer(LinkQueue::Left::timedOut), "");
        break;
      case kLater:
        t_ += std::chrono::seconds(step.seconds);
        break;
      case kRefused:
        EXPECT_EQ(Refused(), step.names);
        break;
    }
  }
}

// The session's call runs out the time-out (the copier was slow) while a neighbour's calls wait:
// the session's standing falls, so it goes after the neighbour's answered calls, but none of its
// calls is refused, those waiting then nor those that come after.
TEST_F(LinkQueueTest, TheSessionsCallsAreNeverRefusedAfterOneRanOut) {
  session_ = {"S"};
  Known({"S", "N"});
  EXPECT_EQ(Add("S", "s1"), LinkQueue::Added::now);
  Add("S", "s2");
  Add("N", "n1");
  Add("N", "n2");
  RunOut();
  EXPECT_GT(queue_.RefusalLeft("S", kP, t_), LinkQueue::Clock::duration::zero()) << "its standing stayed";
  std::vector<std::string> handed{Next()};
  EXPECT_EQ(Add("S", "s3"), LinkQueue::Added::waiting);
  for (std::string n; !(n = AnswerAndNext()).empty();) handed.push_back(n);
  EXPECT_EQ(handed, (std::vector<std::string>{"n1", "n2", "s2", "s3"}));
  EXPECT_TRUE(Refused().empty());
}

// A refused call says how much of the period is left; a client that goes takes its standing along.
TEST_F(LinkQueueTest, TheRefusalsPeriodAndAGoneClient) {
  Add("A", "a0");
  Add("A", "a1", kP, 40);
  Add("B", "b1");
  RunOut();
  t_ += std::chrono::seconds(5);
  EXPECT_EQ(Next(), "b1");
  const std::vector<LinkQueue::Refused> refused = queue_.TakeRefused();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].client, "A");
  EXPECT_EQ(refused[0].left, kRanOutRefusalPeriod - std::chrono::seconds(5));
  EXPECT_EQ(bytes_.Waiting("A"), 0u) << "a refused call still counted";
  EXPECT_EQ(queue_.RefusalLeft("A", kQ, t_), LinkQueue::Clock::duration::zero()) << "another program's";
  EXPECT_TRUE(queue_.Drop("A").empty());
  EXPECT_EQ(queue_.RefusalLeft("A", kP, t_), LinkQueue::Clock::duration::zero());
}

// Sixteen clients whose calls the copier leaves unanswered flood a program beside S, whose calls
// there were answered: each of S's calls waits for the call in the layer only, whichever of theirs
// it is, and each of theirs still goes in turn, refused only after its own ran out.
TEST_F(LinkQueueTest, AClientAnsweredGoesBeforeThoseNotAnsweredOfWhichEachStillGoes) {
  Add("S", "s0");
  Answer();
  std::vector<std::string> flooders;
  for (int f = 10; f < 26; ++f) flooders.push_back("F" + std::to_string(f));
  for (int n = 0; n < 30; ++n) {
    for (const std::string& f : flooders) Add(f, f + "#" + std::to_string(n));
  }
  std::set<std::string> ranOut;
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE("S's call " + std::to_string(k));
    ASSERT_EQ(inLink_.size(), 1u);
    const std::string held = names_[inLink_.front()];
    ASSERT_EQ(held.substr(0, 1), "F");
    EXPECT_EQ(ranOut.count(held.substr(0, 3)), 0u) << "a flooder went twice";
    ranOut.insert(held.substr(0, 3));
    ASSERT_EQ(Add("S", "s" + std::to_string(k + 1)), LinkQueue::Added::waiting);
    RunOut();
    EXPECT_EQ(Next(), "s" + std::to_string(k + 1));
    EXPECT_EQ(Refused().size(), 29u) << "the rest of " << held;
    EXPECT_EQ(AnswerAndNext().substr(0, 1), "F");
  }
}

// A client not answered yet waits behind answered clients' calls for at most kMaxPassedByAnswered
// of them, and then goes.
TEST_F(LinkQueueTest, AClientNotAnsweredYetWaitsForABoundedNumberOfAnsweredCalls) {
  for (const char* c : {"A", "B", "C"}) {
    Add(c, "known");
    Answer();
  }
  for (int n = 0; n < 20; ++n) {
    for (const char* c : {"A", "B", "C"}) Add(c, std::string(c) + std::to_string(n));
  }
  ASSERT_EQ(Add("U", "mine"), LinkQueue::Added::waiting);
  size_t before = 0;
  for (std::string n; (n = AnswerAndNext()) != "mine"; ++before) ASSERT_FALSE(n.empty());
  EXPECT_EQ(before, kMaxPassedByAnswered);
}

// A client answered on one program stands so on a program it has not called yet: the session's
// first call of a program (its wake, beside clients that program answers) waits for one call of
// each, never for a row of them; a client answered nowhere waits for the row.
TEST_F(LinkQueueTest, AClientAnsweredElsewhereGoesWithTheAnsweredOnAProgramNewToIt) {
  constexpr uint32_t kOther = kP + 1;
  for (const bool answeredElsewhere : {true, false}) {
    SCOPED_TRACE(answeredElsewhere ? "answered on another program" : "answered nowhere");
    queue_.Clear();
    inLink_.clear();
    const std::string session = answeredElsewhere ? "S" : "U";
    if (answeredElsewhere) {
      Add(session, "s-elsewhere", kOther);
      Answer();
    }
    Known({"A", "B"});
    for (int n = 0; n < 20; ++n) {
      for (const char* c : {"A", "B"}) Add(c, std::string(c) + std::to_string(n));
    }
    Next();
    ASSERT_EQ(Add(session, "mine"), LinkQueue::Added::waiting);
    size_t before = 0;
    for (std::string n; (n = AnswerAndNext()) != "mine"; ++before) ASSERT_FALSE(n.empty());
    if (answeredElsewhere)
      EXPECT_LE(before, 2u);
    else
      EXPECT_EQ(before, kMaxPassedByAnswered);
  }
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
  Known({"A", "B"});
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
