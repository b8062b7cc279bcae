#include "service/LinkQueue.h"

#include <algorithm>

LinkQueue::Added LinkQueue::Add(const std::string& client, Call& call) {
  const auto mine = waiting_.find(client);
  if (mine != waiting_.end() && mine->second.size() >= kMaxWaitingCalls) return Added::refused;
  Count(client, call.bytes);
  if (waiting_.empty() && HasRoom(client, call.program)) {
    Enter(call, client);
    lastServed_[call.program] = client;
    return Added::now;
  }
  waiting_[client].push_back(std::move(call));
  ++waitingCount_;
  return Added::waiting;
}

std::optional<LinkQueue::Call> LinkQueue::Next() {
  const auto ready = [this](const auto& w) { return HasRoom(w.first, w.second.front().program); };
  const auto first = std::find_if(waiting_.begin(), waiting_.end(), ready);
  if (first == waiting_.end()) return std::nullopt;
  const uint32_t program = first->second.front().program;
  // Of the clients whose next call goes to that program, the first after the one served there last.
  const auto last = lastServed_.find(program);
  auto next = last == lastServed_.end() ? waiting_.begin() : waiting_.upper_bound(last->second);
  for (;; ++next) {
    if (next == waiting_.end()) next = waiting_.begin();
    if (next->second.front().program == program && ready(*next)) break;
  }
  const std::string client = next->first;
  Call call = std::move(next->second.front());
  next->second.pop_front();
  if (next->second.empty()) waiting_.erase(next);
  --waitingCount_;
  lastServed_[program] = client;
  Enter(call, client);  // counted as it was while it waited
  return call;
}

void LinkQueue::Leave(const devlink::RpcNotify* notify) {
  const auto at = inLink_.find(notify);
  if (at == inLink_.end()) return;
  const Place& place = at->second;
  if (const auto of = inLinkOf_.find(place.client); of != inLinkOf_.end() && --of->second == 0)
    inLinkOf_.erase(of);
  if (const auto in = inProgram_.find(place.program); in != inProgram_.end() && --in->second == 0)
    inProgram_.erase(in);
  Uncount(place.client, place.bytes);
  inLink_.erase(at);
}

std::vector<LinkQueue::Call> LinkQueue::Clear() {
  std::vector<Call> calls;
  calls.reserve(waitingCount_);
  for (auto& [client, mine] : waiting_) {
    for (Call& c : mine) {
      Uncount(client, c.bytes);
      calls.push_back(std::move(c));
    }
  }
  for (const auto& [notify, place] : inLink_) Uncount(place.client, place.bytes);
  waiting_.clear();
  waitingCount_ = 0;
  inLink_.clear();
  inLinkOf_.clear();
  inProgram_.clear();
  lastServed_.clear();
  return calls;
}

std::vector<LinkQueue::Call> LinkQueue::Drop(const std::string& client) {
  std::vector<Call> calls;
  const auto mine = waiting_.find(client);
  if (mine == waiting_.end()) return calls;
  for (Call& c : mine->second) {
    Uncount(client, c.bytes);
    calls.push_back(std::move(c));
  }
  waitingCount_ -= calls.size();
  waiting_.erase(mine);
  return calls;
}

bool LinkQueue::HasRoom(const std::string& client, uint32_t program) const {
  if (inLink_.size() >= kMaxCallsInLink) return false;
  const auto of = inLinkOf_.find(client);
  if (of != inLinkOf_.end() && of->second >= kMaxCallsInLinkPerClient) return false;
  const auto in = inProgram_.find(program);
  return in == inProgram_.end() || in->second < kMaxCallsInLinkPerProgram;
}

void LinkQueue::Enter(const Call& call, const std::string& client) {
  if (!inLink_.emplace(call.notify, Place{client, call.program, call.bytes}).second) return;
  ++inLinkOf_[client];
  ++inProgram_[call.program];
}

void LinkQueue::Count(const std::string& client, size_t bytes) {
  if (bytes_ != nullptr) bytes_->Add(client, bytes);
}

void LinkQueue::Uncount(const std::string& client, size_t bytes) {
  if (bytes_ != nullptr) bytes_->Release(client, bytes);
}
