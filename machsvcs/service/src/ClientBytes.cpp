/*
 * Keeps count of the bytes waiting for each client and decides whether more may be taken. Admit
 * checks and books under one lock, Add books without checking the bounds, and Release gives bytes
 * back. Leave drops a client's count and remembers its id, which Admit and Add then turn away.
 * total_ stays the sum of the counts in waiting_.
 */
#include "service/ClientBytes.h"

#include <algorithm>

#include "platform/share_bound.h"
#include "service/TarnelDocTexts.h"

ClientBytes::Admitted ClientBytes::Admit(const std::string& client, std::size_t bytes) {
  if (client.empty()) return Admitted::yes;
  std::lock_guard<std::mutex> hold(lock_);
  if (gone_.count(client) != 0) return Admitted::gone;
  const auto at = waiting_.find(client);
  const std::size_t own = at == waiting_.end() ? 0 : at->second;
  // A client with nothing waiting skips this bound. The min keeps the unsigned subtraction from
  // wrapping; with a bound of 100 and 80 waiting, 20 more pass and 21 do not.
  if (own > 0 && bytes > kMaxWaitingBytes - std::min(own, kMaxWaitingBytes)) return Admitted::pastBound;
  if (!win::WithinShare(own, bytes, total_, waiting_.size(), kMaxTotalWaitingBytes)) return Admitted::pastTotal;
  // Zero bytes must not create an entry, since waiting_.size() serves as the number of sharing
  // clients.
  if (bytes > 0) waiting_[client] += bytes;
  total_ += bytes;
  return Admitted::yes;
}

void ClientBytes::Add(const std::string& client, std::size_t bytes) {
  if (client.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (bytes == 0 || gone_.count(client) != 0) return;
  waiting_[client] += bytes;
  total_ += bytes;
}

void ClientBytes::Release(const std::string& client, std::size_t bytes) {
  if (client.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  const auto at = waiting_.find(client);
  if (at == waiting_.end()) return;
  // Releasing 50 from a count of 30 takes 30 from both counters, so neither wraps.
  const std::size_t released = std::min(at->second, bytes);
  at->second -= released;
  total_ -= released;
  if (at->second == 0) waiting_.erase(at);
}

bool ClientBytes::IsOneClient(const std::string& client) {
  return !client.empty() && client != machsvcs::kOneWayClient;
}

bool ClientBytes::Leave(const std::string& client) {
  if (!IsOneClient(client)) return false;
  std::lock_guard<std::mutex> hold(lock_);
  const auto at = waiting_.find(client);
  if (at != waiting_.end()) {
    total_ -= at->second;
    waiting_.erase(at);
  }
  return gone_.insert(client).second;
}

bool ClientBytes::Gone(const std::string& client) const {
  std::lock_guard<std::mutex> hold(lock_);
  return gone_.count(client) != 0;
}

std::size_t ClientBytes::Waiting(const std::string& client) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto at = waiting_.find(client);
  return at == waiting_.end() ? 0 : at->second;
}

std::size_t ClientBytes::Total() const {
  std::lock_guard<std::mutex> hold(lock_);
  return total_;
}

std::size_t ClientBytes::Share() const {
  std::lock_guard<std::mutex> hold(lock_);
  return kMaxTotalWaitingBytes / std::max<std::size_t>(waiting_.size(), 1);
}
