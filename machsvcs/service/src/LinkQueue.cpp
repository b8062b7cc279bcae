#include "service/LinkQueue.h"

#include <algorithm>
#include <iterator>

LinkQueue::Added LinkQueue::Add(const std::string& client, Call& call, Clock::time_point now) {
  const auto mine = waiting_.find(client);
  if (mine != waiting_.end() && mine->second.size() >= kMaxWaitingCalls) return Added::refused;
  if (Refusing(client, call.program, now)) return Added::ranOut;
  Count(client, call.bytes);
  if (waiting_.empty() && HasRoom(client, call.program)) {
    Enter(call, client, now);
    lastServed_[call.program] = client;
    return Added::now;
  }
  Queue(client, std::move(call));
  return Added::waiting;
}

std::optional<LinkQueue::Call> LinkQueue::Next(Clock::time_point now) {
  RefuseRanOut(now);
  const auto ready = [this](const auto& w) { return HasRoom(w.first, w.second.front().program); };
  const auto first = std::find_if(waiting_.begin(), waiting_.end(), ready);
  if (first == waiting_.end()) return std::nullopt;
  const uint32_t program = first->second.front().program;
  // Of the clients whose next call goes to that program: those answered there first, unless their
  // calls have passed the others' kMaxPassedByAnswered times in a row.
  const auto candidate = [&](const auto& w) { return w.second.front().program == program && ready(w); };
  bool anyAnswered = false, anyOther = false;
  for (const auto& w : waiting_) {
    if (!candidate(w)) continue;
    (Answered(w.first, program) ? anyAnswered : anyOther) = true;
  }
  common::StandingTurn& turn = turnOf_[program];
  const bool answeredFirst = turn.AnsweredFirst(anyAnswered, anyOther);
  // The first of them after the one served there last.
  const auto last = lastServed_.find(program);
  auto next = last == lastServed_.end() ? waiting_.begin() : waiting_.upper_bound(last->second);
  for (;; ++next) {
    if (next == waiting_.end()) next = waiting_.begin();
    if (candidate(*next) && Answered(next->first, program) == answeredFirst) break;
  }
  turn.Went(answeredFirst, anyOther);
  const std::string client = next->first;
  Call call = Unqueue(next);
  lastServed_[program] = client;
  Enter(call, client, now);  // counted as it was while it waited
  return call;
}

void LinkQueue::Leave(const devlink::RpcNotify* notify, Left left, Clock::time_point now) {
  const auto at = inLink_.find(notify);
  if (at == inLink_.end()) return;
  const Place& place = at->second;
  if (const auto of = inLinkOf_.find(place.client); of != inLinkOf_.end() && --of->second == 0)
    inLinkOf_.erase(of);
  if (const auto in = inProgram_.find(place.program); in != inProgram_.end() && --in->second == 0)
    inProgram_.erase(in);
  Uncount(place.client, place.bytes);
  // A call timed out sooner was not the one the link waited for (another's time-out failed it).
  const bool ranOut = left == Left::timedOut && now - place.entered >= timeout_ * 9 / 10;
  if ((left == Left::answered || ranOut) && (bytes_ == nullptr || !bytes_->Gone(place.client))) {
    Standing& standing = standing_[{place.client, place.program}];
    standing.state = ranOut ? Standing::State::ranOut : Standing::State::answered;
    if (ranOut) standing.ranOutAt = now;
  }
  inLink_.erase(at);
}

std::vector<LinkQueue::Refused> LinkQueue::TakeRefused() {
  std::vector<Refused> refused;
  refused.swap(refused_);
  return refused;
}

LinkQueue::Clock::duration LinkQueue::RefusalLeft(const std::string& client, uint32_t program,
                                                  Clock::time_point now) const {
  const auto at = standing_.find({client, program});
  if (at == standing_.end() || at->second.state != Standing::State::ranOut) return Clock::duration::zero();
  return std::max(Clock::duration::zero(), at->second.ranOutAt + kRanOutRefusalPeriod - now);
}

std::vector<LinkQueue::Call> LinkQueue::Clear() {
  std::vector<Call> calls;
  calls.reserve(waitingCount_ + refused_.size());
  for (Refused& r : refused_) calls.push_back(std::move(r.call));
  for (auto& [client, mine] : waiting_) {
    for (Call& c : mine) {
      Uncount(client, c.bytes);
      calls.push_back(std::move(c));
    }
  }
  for (const auto& [notify, place] : inLink_) Uncount(place.client, place.bytes);
  waiting_.clear();
  waitingFor_.clear();
  waitingCount_ = 0;
  inLink_.clear();
  inLinkOf_.clear();
  inProgram_.clear();
  lastServed_.clear();
  turnOf_.clear();
  standing_.clear();
  refused_.clear();
  return calls;
}

std::vector<LinkQueue::Call> LinkQueue::Drop(const std::string& client) {
  std::vector<Call> calls;
  for (auto r = refused_.begin(); r != refused_.end();) {
    if (r->client != client) {
      ++r;
      continue;
    }
    calls.push_back(std::move(r->call));
    r = refused_.erase(r);
  }
  for (auto s = standing_.lower_bound({client, 0}); s != standing_.end() && s->first.first == client;)
    s = standing_.erase(s);
  for (auto mine = waiting_.find(client); mine != waiting_.end(); mine = waiting_.find(client)) {
    Call c = Unqueue(mine);
    Uncount(client, c.bytes);
    calls.push_back(std::move(c));
  }
  return calls;
}

bool LinkQueue::HasRoom(const std::string& client, uint32_t program) const {
  if (inLink_.size() >= kMaxCallsInLink) return false;
  const auto of = inLinkOf_.find(client);
  if (of != inLinkOf_.end() && of->second >= kMaxCallsInLinkPerClient) return false;
  const auto in = inProgram_.find(program);
  return in == inProgram_.end() || in->second < kMaxCallsInLinkPerProgram;
}

void LinkQueue::Enter(const Call& call, const std::string& client, Clock::time_point now) {
  if (!inLink_.emplace(call.notify, Place{client, call.program, call.bytes, now}).second) return;
  ++inLinkOf_[client];
  ++inProgram_[call.program];
}

void LinkQueue::Queue(const std::string& client, Call&& call) {
  ++waitingFor_[call.program][client];
  waiting_[client].push_back(std::move(call));
  ++waitingCount_;
}

LinkQueue::Call LinkQueue::Unqueue(std::map<std::string, std::deque<Call>>::iterator mine) {
  Call call = std::move(mine->second.front());
  mine->second.pop_front();
  if (const auto of = waitingFor_.find(call.program); of != waitingFor_.end()) {
    if (const auto n = of->second.find(mine->first); n != of->second.end() && --n->second == 0) of->second.erase(n);
    if (of->second.empty()) waitingFor_.erase(of);
  }
  if (mine->second.empty()) waiting_.erase(mine);
  --waitingCount_;
  return call;
}

bool LinkQueue::OthersFor(uint32_t program, const std::string& client) const {
  if (const auto of = waitingFor_.find(program); of != waitingFor_.end()) {
    for (const auto& [c, n] : of->second) {
      if (c != client) return true;
    }
  }
  return std::any_of(inLink_.begin(), inLink_.end(),
                     [&](const auto& in) { return in.second.program == program && in.second.client != client; });
}

bool LinkQueue::Refusing(const std::string& client, uint32_t program, Clock::time_point now) const {
  return RefusalLeft(client, program, now) > Clock::duration::zero() && OthersFor(program, client);
}

// The calls of clients refused at the head of their calls, each client's in order.
void LinkQueue::RefuseRanOut(Clock::time_point now) {
  for (auto mine = waiting_.begin(); mine != waiting_.end();) {
    const auto after = std::next(mine);
    const std::string client = mine->first;
    for (bool more = true; more && Refusing(client, mine->second.front().program, now);) {
      const uint32_t program = mine->second.front().program;
      more = mine->second.size() > 1;
      Call call = Unqueue(mine);
      Uncount(client, call.bytes);
      refused_.push_back({client, std::move(call), RefusalLeft(client, program, now)});
    }
    mine = after;
  }
}

bool LinkQueue::Answered(const std::string& client, uint32_t program) const {
  const auto at = standing_.find({client, program});
  if (at != standing_.end()) return at->second.state == Standing::State::answered;
  // New to this program: it stands as it does where it was answered (the session's first call of
  // a program goes with the answered, a newcomer never answered anywhere does not).
  for (auto s = standing_.lower_bound({client, 0}); s != standing_.end() && s->first.first == client; ++s)
    if (s->second.state == Standing::State::answered) return true;
  return false;
}

void LinkQueue::Count(const std::string& client, size_t bytes) {
  if (bytes_ != nullptr) bytes_->Add(client, bytes);
}

void LinkQueue::Uncount(const std::string& client, size_t bytes) {
  if (bytes_ != nullptr) bytes_->Release(client, bytes);
}
