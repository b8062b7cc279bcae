#include "service/ClientBytes.h"

#include <algorithm>

#include "service/TarnelDocTexts.h"

ClientBytes::Admitted ClientBytes::Admit(const std::string& client, std::size_t bytes) {
  if (client.empty()) return Admitted::yes;
  std::lock_guard<std::mutex> hold(lock_);
  if (gone_.count(client) != 0) return Admitted::gone;
  const auto at = waiting_.find(client);
  if (at == waiting_.end()) {
    if (bytes > 0) waiting_.emplace(client, bytes);
    return Admitted::yes;
  }
  if (bytes > kMaxWaitingBytes - std::min(at->second, kMaxWaitingBytes)) return Admitted::pastBound;
  at->second += bytes;
  return Admitted::yes;
}

void ClientBytes::Add(const std::string& client, std::size_t bytes) {
  if (client.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (bytes > 0 && gone_.count(client) == 0) waiting_[client] += bytes;
}

void ClientBytes::Release(const std::string& client, std::size_t bytes) {
  if (client.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  const auto at = waiting_.find(client);
  if (at == waiting_.end()) return;
  at->second -= std::min(at->second, bytes);
  if (at->second == 0) waiting_.erase(at);
}

bool ClientBytes::IsOneClient(const std::string& client) {
  return !client.empty() && client != machsvcs::kOneWayClient;
}

bool ClientBytes::Leave(const std::string& client) {
  if (!IsOneClient(client)) return false;
  std::lock_guard<std::mutex> hold(lock_);
  waiting_.erase(client);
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
