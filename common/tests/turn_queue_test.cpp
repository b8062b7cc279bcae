// The turn queue: each client's items in their order, the next from each waiting client in turn,
// items pushed in order kept in their place among all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/StandingTurn.h"
#include "common/TurnQueue.h"

namespace {

// One step: a push ("a1" is client a's item a1; a leading '!' pushes it in order), a take back
// ("-a": client a's last), a drop ("xa": every one of client a's), or a pop ("*": the next in turn
// goes to the output).
struct Case {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> out;
};

// `answered`: the clients of good standing, when the turns go by standing.
std::vector<std::string> Replay(const std::vector<std::string>& steps, const std::string* answered = nullptr) {
  common::TurnQueue<char, std::string> q;
  common::StandingTurn turn;
  const auto pop = [&](std::string* item) {
    if (answered == nullptr) return q.Pop(item);
    return q.Pop(item, [&](char client) { return answered->find(client) != std::string::npos; }, turn);
  };
  std::vector<std::string> out;
  for (const std::string& s : steps) {
    std::string item;
    if (s == "*") {
      if (pop(&item)) out.push_back(item);
    } else if (s[0] == '-') {
      if (q.TakeBack(s[1], &item)) out.push_back("back " + item);
    } else if (s[0] == 'x') {
      for (std::string& dropped : q.Drop(s[1])) out.push_back("dropped " + dropped);
    } else if (s[0] == '!') {
      q.Push(s.substr(1), s[1], true);
    } else {
      q.Push(s, s[0]);
    }
  }
  while (pop(&out.emplace_back())) {
  }
  out.pop_back();
  return out;
}

TEST(TurnQueue, TakesEachClientsItemsInOrderAndTheClientsInTurn) {
  const Case cases[] = {
      {"one client keeps its order", {"a1", "a2", "a3"}, {"a1", "a2", "a3"}},
      // The many of one wait only on their own: b's one goes after a's first.
      {"a client with many holds up only its own",
       {"a1", "a2", "a3", "a4", "b1"},
       {"a1", "b1", "a2", "a3", "a4"}},
      {"three clients in turn", {"a1", "a2", "b1", "b2", "c1"}, {"a1", "b1", "c1", "a2", "b2"}},
      // A client served goes behind those already waiting when it has more.
      {"served, behind the waiting", {"a1", "a2", "b1", "*", "c1"}, {"a1", "b1", "a2", "c1"}},
      {"a client back after its turn ended",
       {"a1", "*", "b1", "b2", "a2"},
       {"a1", "b1", "a2", "b2"}},
      // In order: nothing pushed after it goes before it, nothing pushed before it after it.
      {"in order waits for all before it",
       {"a1", "a2", "a3", "!n1", "b1"},
       {"a1", "a2", "a3", "n1", "b1"}},
      {"in order, then clients in turn again",
       {"a1", "!n1", "a2", "a3", "b1"},
       {"a1", "n1", "b1", "a2", "a3"}},
      {"in order ones keep their order",
       {"!n1", "a1", "!n2", "b1", "!n3"},
       {"n1", "a1", "n2", "b1", "n3"}},
      {"in order of a client with others",
       {"a1", "a2", "!a3", "b1", "a4"},
       {"a1", "a2", "a3", "b1", "a4"}},
      // Taken back: the last of its client; the turn goes on without it.
      {"the last taken back", {"a1", "a2", "b1", "-a"}, {"back a2", "a1", "b1"}},
      {"a client's only one taken back", {"a1", "b1", "-a", "c1"}, {"back a1", "b1", "c1"}},
      {"an in order one taken back holds nothing",
       {"a1", "a2", "!n1", "-n", "b1"},
       {"back n1", "a1", "b1", "a2"}},
      {"nothing to take back", {"a1", "-b"}, {"a1"}},
      // Dropped: all of its client, in order; the others keep their turns and places.
      {"a client's all dropped",
       {"a1", "b1", "a2", "c1", "xa"},
       {"dropped a1", "dropped a2", "b1", "c1"}},
      {"a dropped in order one holds nothing",
       {"a1", "!a2", "b1", "xa"},
       {"dropped a1", "dropped a2", "b1"}},
      {"nothing to drop", {"a1", "xb"}, {"a1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Replay(c.steps), c.out) << c.name;
}

// By standing (j and k answered, a and b not): the answered go first, each client's in its order and
// the answered in turn; after kMaxPassedByAnswered of theirs in a row one of the others goes.
TEST(TurnQueue, TakesTheAnsweredFirstWithinABound) {
  static_assert(common::kMaxPassedByAnswered == 8);
  const auto many = [](char client, int from, int to) {
    std::vector<std::string> items;
    for (int i = from; i <= to; ++i) items.push_back(std::string(1, client) + std::to_string(i));
    return items;
  };
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Case cases[] = {
      {"an answered client's before a flooder's queued earlier",
       {"a1", "a2", "a3", "j1"},
       {"j1", "a1", "a2", "a3"}},
      {"an answered client's in their order", {"a1", "a2", "j1", "j2", "j3"}, {"j1", "j2", "j3", "a1", "a2"}},
      {"the answered in turn, then the others in turn",
       {"a1", "b1", "a2", "k1", "j1", "k2"},
       {"k1", "j1", "k2", "a1", "b1", "a2"}},
      {"a flooder's after eight answered in a row",
       join({many('a', 1, 2), many('j', 1, 10)}),
       join({many('j', 1, 8), {"a1"}, many('j', 9, 10), {"a2"}})},
      {"two answered clients, a flooder's after eight of theirs",
       join({{"a1"}, many('j', 1, 5), many('k', 1, 5)}),
       {"j1", "k1", "j2", "k2", "j3", "k3", "j4", "k4", "a1", "j5", "k5"}},
      {"the count starts again once none of the others waits",
       join({many('j', 1, 7), {"*", "*", "*", "*", "*", "*", "*", "a1"}, many('j', 8, 16)}),
       join({many('j', 1, 15), {"a1"}, many('j', 16, 16)})},
      {"an in order one keeps its place", {"a1", "!n1", "j1"}, {"a1", "n1", "j1"}},
      {"none answered: in turn as before", {"a1", "a2", "b1"}, {"a1", "b1", "a2"}},
  };
  const std::string answered = "jk";
  for (const Case& c : cases) EXPECT_EQ(Replay(c.steps, &answered), c.out) << c.name;
}

}  // namespace
