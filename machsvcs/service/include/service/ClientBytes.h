// What each client has waiting in machine services, in bytes of its texts: from a text's arrival
// until the converter takes it, and as a device-API call from the link queue's taking it until it
// is answered or dropped. A client's new text is refused once it would pass kMaxWaitingBytes; one
// text may always wait, whatever its size. Past kMaxTotalWaitingBytes over all clients together, a
// client's text is refused unless it keeps the client within its share of that bound
// (platform/share_bound.h): the client with the most waiting is refused, one with nothing waiting
// never. A client that has gone is remembered, so that nothing of its goes on, and what it had
// waiting leaves the count. A client is the ClientId of the router's routing block
// (RequestClient); texts of no client (the router's own) are neither counted nor refused.
// Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

class ClientBytes {
 public:
  static constexpr std::size_t kMaxWaitingBytes = std::size_t{16} << 20;
  static constexpr std::size_t kMaxTotalWaitingBytes = std::size_t{64} << 20;

  enum class Admitted { yes, pastBound, pastTotal, gone };
  // A new text of `bytes`: counted (yes), or not (past the client's bound, past its share of the
  // total bound, or its client has gone).
  Admitted Admit(const std::string& client, std::size_t bytes);
  // Counts what moves from one place to another without a bound (a call entering the link queue).
  // Nothing is counted for a client that has gone.
  void Add(const std::string& client, std::size_t bytes);
  void Release(const std::string& client, std::size_t bytes);
  // Whether the name is that of one client that can go: not none, nor every one-way sender's (they
  // are one client: one of them going is not all gone).
  static bool IsOneClient(const std::string& client);
  // The client has gone: it is remembered and its count forgotten. False when it is not one client
  // or has gone already.
  bool Leave(const std::string& client);
  bool Gone(const std::string& client) const;
  std::size_t Waiting(const std::string& client) const;
  // What all clients have waiting, and what one client's share of the total bound is now.
  std::size_t Total() const;
  std::size_t Share() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::size_t> waiting_;  // only clients with something waiting
  std::size_t total_ = 0;
  std::set<std::string> gone_;
};
