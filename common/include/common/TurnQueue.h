// Items of several clients, each client's in its order; the next is taken from each waiting client
// in turn, so that a client with many waiting holds up only its own; a client taken goes behind
// those waiting then (or, where its item is served for a while, behind those waiting when the
// service ends: Went). An item pushed in order keeps its place among all: nothing pushed before it
// goes after it, nothing pushed after it before it (for what every client must see in its place).
// Safe to use from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace common {

template <class Client, class Item>
class TurnQueue {
 public:
  void Push(Item item, const Client& client, bool inOrder = false) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint64_t seq = ++pushed_;
    std::deque<Entry>& own = waiting_[client];
    if (own.empty()) turn_.push_back(client);
    own.push_back(Entry{seq, inOrder, std::move(item)});
    seqs_.insert(seq);
    if (inOrder) inOrder_.insert(seq);
  }

  // Takes back the one pushed last for `client` (its post failed); false when none is left.
  bool TakeBack(const Client& client, Item* item) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto own = waiting_.find(client);
    if (own == waiting_.end()) return false;
    Forget(own->second.back());
    *item = std::move(own->second.back().item);
    own->second.pop_back();
    if (own->second.empty()) {
      waiting_.erase(own);
      turn_.erase(std::find(turn_.begin(), turn_.end(), client));
    }
    return true;
  }

  // Takes out every item of `client` (it has gone), in their order; the turn goes on without it.
  std::vector<Item> Drop(const Client& client) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Item> dropped;
    const auto own = waiting_.find(client);
    if (own == waiting_.end()) return dropped;
    for (Entry& e : own->second) {
      Forget(e);
      dropped.push_back(std::move(e.item));
    }
    waiting_.erase(own);
    turn_.erase(std::find(turn_.begin(), turn_.end(), client));
    return dropped;
  }

  // The next in turn; false when none waits.
  bool Pop(Item* item) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto next = turn_.begin(); next != turn_.end(); ++next) {
      if (MayGo(*next)) return Take(next, item);
    }
    return false;
  }

  // The client's item taken last has been served: the client goes behind those waiting now.
  void Went(const Client& client) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto at = std::find(turn_.begin(), turn_.end(), client);
    if (at == turn_.end()) return;
    turn_.erase(at);
    turn_.push_back(client);
  }

  // The next by standing: of the clients whose next item may go, those `answered(client)` names go
  // first, each in its turn, unless `turn` (a StandingTurn) gives this one to one of the others.
  // `answered` is called under the queue's lock.
  template <class Answered, class Turn>
  bool Pop(Item* item, Answered answered, Turn& turn) {
    return Pop(item, answered, turn, [](const Client&, const Item&) { return true; });
  }
  // As above, of the clients whose next item `mayGo(client, item)` lets go now (room for it, say);
  // the others keep their places. Called under the queue's lock.
  template <class Answered, class Turn, class MayGoNow>
  bool Pop(Item* item, Answered answered, Turn& turn, MayGoNow mayGo) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<char> good(turn_.size(), 0);  // 0: may not go, 1: answered, 2: other
    bool anyAnswered = false, anyOther = false;
    for (std::size_t i = 0; i < turn_.size(); ++i) {
      if (!MayGo(turn_[i]) || !mayGo(turn_[i], static_cast<const Item&>(waiting_.find(turn_[i])->second.front().item)))
        continue;
      const bool a = answered(turn_[i]);
      good[i] = a ? 1 : 2;
      (a ? anyAnswered : anyOther) = true;
    }
    if (!anyAnswered && !anyOther) return false;
    const bool answeredFirst = turn.AnsweredFirst(anyAnswered, anyOther);
    const char wanted = answeredFirst ? 1 : 2;
    const auto at = std::find(good.begin(), good.end(), wanted);
    turn.Went(answeredFirst, anyOther);
    return Take(turn_.begin() + (at - good.begin()), item);
  }

 private:
  struct Entry {
    std::uint64_t seq;
    bool inOrder;
    Item item;
  };
  // The oldest waiting item may always go: one waits whenever any does.
  bool MayGo(const Client& client) const {
    const Entry& first = waiting_.find(client)->second.front();
    return first.inOrder ? first.seq == *seqs_.begin() : inOrder_.empty() || first.seq < *inOrder_.begin();
  }
  bool Take(typename std::deque<Client>::iterator next, Item* item) {
    const auto own = waiting_.find(*next);
    Entry& first = own->second.front();
    const Client client = std::move(*next);
    turn_.erase(next);
    Forget(first);
    *item = std::move(first.item);
    own->second.pop_front();
    if (own->second.empty()) {
      waiting_.erase(own);
    } else {
      turn_.push_back(client);
    }
    return true;
  }
  void Forget(const Entry& e) {
    seqs_.erase(e.seq);
    if (e.inOrder) inOrder_.erase(e.seq);
  }

  std::mutex lock_;
  std::map<Client, std::deque<Entry>> waiting_;
  std::deque<Client> turn_;  // the clients with items waiting, the next first
  std::uint64_t pushed_ = 0;
  std::set<std::uint64_t> seqs_;     // of every item waiting
  std::set<std::uint64_t> inOrder_;  // of those pushed in order
};

}  // namespace common
