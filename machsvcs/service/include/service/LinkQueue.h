// Clients' device-API calls on their way to the copier's link. The RPC layer sends one call of each
// RPC program at a time, in the order it was handed them, so it is handed at most one client call
// of each program: the next one is chosen here, each client's calls in their order and the
// clients waiting for that program taken in turn. A client's call then waits for at most one call
// of each other client before it. Not thread-safe: its owner holds a lock around each use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
inline constexpr size_t kMaxWaitingCalls = 4096;

class LinkQueue {
 public:
  struct Call {
    devlink::RpcNotify* notify = nullptr;
    std::string name;
    uint32_t program = 0;  // the RPC program it goes to
    std::vector<uint8_t> data;
    size_t bytes = 0;  // what it holds of its client's (its request text, its data)
  };
  explicit LinkQueue(ClientBytes* bytes = nullptr) : bytes_(bytes) {}
  enum class Added { now, waiting, refused };

  // A client's new call. now: nothing waits and there is room, its place in the layer is taken
  // and the caller hands it on (the call is left as it was); waiting: moved in, Next gives it in
  // its turn; refused: kMaxWaitingCalls of the client's own wait already.
  Added Add(const std::string& client, Call& call);
  // The next call to hand to the layer, its place taken: for a program with room, the first client
  // in turn after the one whose call went there last. None when nothing waiting has room.
  std::optional<Call> Next();
  // A call leaves the layer (answered, or refused there); its place goes to the next.
  void Leave(const devlink::RpcNotify* notify);
  // Forgets every place; gives back every call waiting.
  std::vector<Call> Clear();
  // Gives back every call of the client waiting (it has gone); its calls in the layer keep their
  // places until they leave.
  std::vector<Call> Drop(const std::string& client);

  size_t Waiting() const { return waitingCount_; }
  size_t InLink() const { return inLink_.size(); }

 private:
  bool HasRoom(const std::string& client, uint32_t program) const;
  void Enter(const Call& call, const std::string& client);

  struct Place {
    std::string client;
    uint32_t program;
    size_t bytes;
  };
  void Count(const std::string& client, size_t bytes);
  void Uncount(const std::string& client, size_t bytes);

  ClientBytes* bytes_;
  std::map<const devlink::RpcNotify*, Place> inLink_;
  std::map<std::string, size_t> inLinkOf_;                                        // by client
  std::map<uint32_t, size_t> inProgram_;                                          // by program
  std::map<std::string, std::deque<Call>> waiting_;                               // by client
  std::map<uint32_t, std::string> lastServed_;  // by program: whose call went there last
  size_t waitingCount_ = 0;
};
