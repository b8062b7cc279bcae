// The turn queue: each client's items in their order, the next from each waiting client in turn,
// items pushed in order kept in their place among all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

std::vector<std::string> Replay(const std::vector<std::string>& steps) {
  common::TurnQueue<char, std::string> q;
  std::vector<std::string> out;
  for (const std::string& s : steps) {
    std::string item;
    if (s == "*") {
      if (q.Pop(&item)) out.push_back(item);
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
  while (q.Pop(&out.emplace_back())) {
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

}  // namespace
