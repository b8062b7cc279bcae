// Clients' device-API calls on their way to the copier's link. The RPC layer sends one call of each
// RPC program at a time, in the order it was handed them, so it is handed at most one client call
// of each program: the next one is chosen here, each client's calls in their order and the
// clients waiting for that program taken in turn.
//
// A call the copier leaves unanswered holds its program for the link's whole time-out, so the
// turns go by each client's standing with the program (`Standing`): a client whose last call there
// was answered (or failed short of the time-out) goes before the others, new ones and those whose
// last call ran out the time-out; after kMaxPassedByAnswered calls of answered clients in a row
// while one of those others waited, one of theirs goes in its turn. A client whose call ran out the whole time-out
// has its calls to that program refused for kRanOutRefusalPeriod after it, while another client has
// a call for the program waiting or in the layer; alone, it is served as before. Once the period is
// over its calls wait in their turn again. Not thread-safe: its owner holds a lock around each use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/StandingTurn.h"
#include "common/TurnQueue.h"
#include "service/ClientBytes.h"

namespace devlink {
class RpcNotify;
}

// Clients' calls in the RPC layer at once, at most: the layer holds up to 100 calls of a program,
// and the rest of its room stays for the session's own sequences. One client has at most
// kMaxCallsInLinkPerClient of them there, so that its calls the copier leaves unanswered keep no
// other client out, and one RPC program kMaxCallsInLinkPerProgram. A client's call beyond
// kMaxWaitingCalls of its own waiting is refused (answered as refused). The bytes of a client's calls,
// waiting and in the layer, count toward what it has waiting in machine services (ClientBytes).
inline constexpr size_t kMaxCallsInLink = 64;
inline constexpr size_t kMaxCallsInLinkPerClient = 16;
inline constexpr size_t kMaxCallsInLinkPerProgram = 1;
using common::kMaxPassedByAnswered;
inline constexpr size_t kMaxWaitingCalls = 4096;
inline constexpr std::chrono::seconds kRanOutRefusalPeriod{60};

class LinkQueue {
 public:
  using Clock = std::chrono::steady_clock;
  struct Call {
    devlink::RpcNotify* notify = nullptr;
    std::string name;
    uint32_t program = 0;  // the RPC program it goes to
    std::vector<uint8_t> data;
    size_t bytes = 0;  // what it holds of its client's (its request text, its data)
    // The session's (its client is of the process that opened the machine): its standing falls as
    // any client's, but it is never refused for a call that ran out the time-out.
    bool session = false;
  };
  // A call refused because its client's last call to the program ran out the time-out.
  struct Refused {
    std::string client;
    Call call;
    Clock::duration left;  // of the refusal period
  };
  // `timeout`: the link's time-out of a sent call; a call that left the layer timed out after at
  // least nine tenths of it ran it out.
  explicit LinkQueue(ClientBytes* bytes = nullptr, Clock::duration timeout = std::chrono::seconds(10))
      : bytes_(bytes), timeout_(timeout) {}
  enum class Added { now, waiting, refused, ranOut };

  // A client's new call. now: nothing waits and there is room, its place in the layer is taken
  // and the caller hands it on (the call is left as it was); waiting: moved in, Next gives it in
  // its turn; refused: kMaxWaitingCalls of the client's own wait already; ranOut: refused for its
  // client's call to the program that ran out the time-out (RefusalLeft says for how long).
  Added Add(const std::string& client, Call& call, Clock::time_point now = Clock::now());
  // The next call to hand to the layer, its place taken: for a program with room, the first client
  // in turn after the one whose call went there last, of the best standing. None when nothing
  // waiting has room. Calls refused meanwhile go to TakeRefused.
  std::optional<Call> Next(Clock::time_point now = Clock::now());
  // A call leaves the layer: answered (or failed on its answer), without an answer in time, or
  // refused there (which says nothing of its client); its place goes to the next.
  enum class Left { answered, timedOut, refused };
  void Leave(const devlink::RpcNotify* notify, Left left = Left::answered, Clock::time_point now = Clock::now());
  // The waiting calls refused since the last time (their bytes no longer counted), in order.
  std::vector<Refused> TakeRefused();
  Clock::duration RefusalLeft(const std::string& client, uint32_t program, Clock::time_point now) const;
  // Forgets every place; gives back every call waiting.
  std::vector<Call> Clear();
  // Gives back every call of the client waiting (it has gone); its calls in the layer keep their
  // places until they leave.
  std::vector<Call> Drop(const std::string& client);

  size_t Waiting() const { return waitingCount_; }
  size_t InLink() const { return inLink_.size(); }

 private:
  // A call waiting, numbered in the order its client sent it.
  struct Waits {
    uint64_t seq = 0;
    std::string client;
    Call call;
  };
  // One program's waiting calls: the turn of its clients by standing, each client's in order.
  struct Line {
    common::TurnQueue<std::string, Waits> calls;
    common::StandingTurn turn;
  };
  bool HasRoom(const std::string& client, uint32_t program) const;
  void Enter(const Call& call, const std::string& client, Clock::time_point now);
  void Queue(const std::string& client, Call&& call);
  // A call taken out of its program's line: no longer counted as waiting.
  void Unqueue(const std::string& client, const Waits& w);
  // Every call of the client waiting for the program (or for any, at 0 and all), in its order.
  std::vector<Call> TakeOut(const std::string& client, std::optional<uint32_t> program);
  // Whether another client has a call for the program waiting or in the layer.
  bool OthersFor(uint32_t program, const std::string& client) const;
  bool Refusing(const std::string& client, uint32_t program, Clock::time_point now) const;
  void RefuseRanOut(Clock::time_point now);
  bool Answered(const std::string& client, uint32_t program) const;

  struct Place {
    std::string client;
    uint32_t program;
    size_t bytes;
    Clock::time_point entered;
  };
  // A client's standing with one program, from how its last call there left the layer.
  struct Standing {
    enum class State { unknown, answered, ranOut } state = State::unknown;
    Clock::time_point ranOutAt{};
  };
  void Count(const std::string& client, size_t bytes);
  void Uncount(const std::string& client, size_t bytes);

  ClientBytes* bytes_;
  Clock::duration timeout_;
  std::map<const devlink::RpcNotify*, Place> inLink_;
  std::map<std::string, size_t> inLinkOf_;                                        // by client
  std::map<uint32_t, size_t> inProgram_;                                          // by program
  std::map<uint32_t, Line> lines_;                                                 // by program
  // Each client's waiting calls, (number, program) in the order it sent them.
  std::map<std::string, std::deque<std::pair<uint64_t, uint32_t>>> order_;        // by client
  std::map<uint32_t, std::map<std::string, size_t>> waitingFor_;                  // by program, client
  uint64_t sent_ = 0;
  std::map<std::pair<std::string, uint32_t>, Standing> standing_;                 // by client, program
  std::set<std::string> session_;  // the clients of the session's process
  std::vector<Refused> refused_;
  size_t waitingCount_ = 0;
};
