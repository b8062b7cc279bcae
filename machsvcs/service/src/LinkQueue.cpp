/*
 * Decides when each client's calls may enter the link, within limits for the whole link, for one
 * client and for one program. Add lets a call in at once, queues it or refuses it; Next picks the
 * next waiting call that has room; Leave frees the place and records how the client stands with
 * that program. A client whose call ran out the time-out is refused for a while if others want the
 * same program, and Next gathers such calls for TakeRefused. Waiting calls are recorded in lines_,
 * order_, waitingFor_ and waitingCount_, which must change together. Nothing here locks, so
 * callers must serialise access.
 */
#include "service/LinkQueue.h"

#include <algorithm>
#include <iterator>

LinkQueue::Added LinkQueue::Add(const std::string& client, Call& call, Clock::time_point now) {
  const auto mine = order_.find(client);
  if (mine != order_.end() && mine->second.size() >= kMaxWaitingCalls) return Added::refused;
  // Noted before the refusal check, so that the session's very first call is already exempt from
  // it.
  if (call.session) session_.insert(client);
  if (Refusing(client, call.program, now)) return Added::ranOut;
  Count(client, call.bytes);
  // A call goes straight in only when nothing at all is waiting, so it cannot overtake a queued
  // one. The call is moved from only when it is queued; otherwise it stays with the caller.
  if (waitingCount_ == 0 && HasRoom(client, call.program)) {
    Enter(call, client, now);
    return Added::now;
  }
  Queue(client, std::move(call));
  return Added::waiting;
}

std::optional<LinkQueue::Call> LinkQueue::Next(Clock::time_point now) {
  // Refusals come first, even when the link is full, so that a refused call does not wait for a
  // free place to be answered.
  RefuseRanOut(now);
  if (inLink_.size() >= kMaxCallsInLink) return std::nullopt;
  for (auto& [program, line] : lines_) {
    if (const auto in = inProgram_.find(program); in != inProgram_.end() && in->second >= kMaxCallsInLinkPerProgram)
      continue;
    // A client's call goes when there is room for its client; its calls to other programs, which
    // the copier answers on their own, never hold it.
    const auto mayGo = [this](const std::string& client, const Waits&) {
      const auto of = inLinkOf_.find(client);
      return of == inLinkOf_.end() || of->second < kMaxCallsInLinkPerClient;
    };
    const auto answered = [this, p = program](const std::string& client) { return Answered(client, p); };
    Waits next;
    if (!line.calls.Pop(&next, answered, line.turn, mayGo)) continue;
    const std::string client = next.client;
    // Unqueue and Enter both read next.call, so it is moved out only on return.
    Unqueue(client, next);
    Enter(next.call, client, now);  // counted as it was while it waited
    return std::move(next.call);
  }
  return std::nullopt;
}

void LinkQueue::Leave(const devlink::RpcNotify* notify, Left left, Clock::time_point now) {
  const auto at = inLink_.find(notify);
  // A call that never entered, or has left already, changes no counts.
  if (at == inLink_.end()) return;
  const Place& place = at->second;
  if (const auto of = inLinkOf_.find(place.client); of != inLinkOf_.end() && --of->second == 0)
    inLinkOf_.erase(of);
  if (const auto in = inProgram_.find(place.program); in != inProgram_.end() && --in->second == 0)
    inProgram_.erase(in);
  Uncount(place.client, place.bytes);
  // Its client's turn ends as its call leaves: it goes behind those waiting now.
  if (const auto line = lines_.find(place.program); line != lines_.end()) line->second.calls.Went(place.client);
  // A call timed out sooner was not the one the link waited for (another's time-out failed it).
  const bool ranOut = left == Left::timedOut && now - place.entered >= timeout_ * 9 / 10;
  // A time-out counts against the client only from nine tenths of the limit: with 30 s, a call
  // that failed after 27 s ran out, one after 5 s did not. Outcomes that are neither answered nor
  // ran out leave the earlier standing as it was.
  if ((left == Left::answered || ranOut) && (bytes_ == nullptr || !bytes_->Gone(place.client))) {
    Standing& standing = standing_[{place.client, place.program}];
    standing.state = ranOut ? Standing::State::ranOut : Standing::State::answered;
    if (ranOut) standing.ranOutAt = now;
  }
  // Erased last, because place refers into this entry.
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
  // With a period of 60 s, a time-out 10 s ago leaves 50 s; one 70 s ago gives zero, not a
  // negative time.
  return std::max(Clock::duration::zero(), at->second.ranOutAt + kRanOutRefusalPeriod - now);
}

std::vector<LinkQueue::Call> LinkQueue::Clear() {
  std::vector<Call> calls;
  calls.reserve(waitingCount_ + refused_.size());
  // Their bytes were released when they were refused, so they are not uncounted again here.
  for (Refused& r : refused_) calls.push_back(std::move(r.call));
  // The names are copied first because TakeOut, through Unqueue, erases from order_ while the
  // calls are removed.
  std::vector<std::string> clients;
  for (const auto& [client, mine] : order_) clients.push_back(client);
  for (const std::string& client : clients) {
    for (Call& c : TakeOut(client, std::nullopt)) {
      Uncount(client, c.bytes);
      calls.push_back(std::move(c));
    }
  }
  for (const auto& [notify, place] : inLink_) Uncount(place.client, place.bytes);
  lines_.clear();
  order_.clear();
  waitingFor_.clear();
  waitingCount_ = 0;
  inLink_.clear();
  inLinkOf_.clear();
  inProgram_.clear();
  standing_.clear();
  session_.clear();
  refused_.clear();
  return calls;
}

// Forgets a client and hands back its refused and waiting calls for the caller to deal with. Its
// calls in the link are left alone and keep their places until Leave.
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
  // Keys sort by client and then program, so starting at program 0 finds all of the client's
  // entries in one run.
  for (auto s = standing_.lower_bound({client, 0}); s != standing_.end() && s->first.first == client;)
    s = standing_.erase(s);
  session_.erase(client);
  for (Call& c : TakeOut(client, std::nullopt)) {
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
  // A notify already in the link is not counted twice; Leave would take it off only once.
  if (!inLink_.emplace(call.notify, Place{client, call.program, call.bytes, now}).second) return;
  ++inLinkOf_[client];
  ++inProgram_[call.program];
}

void LinkQueue::Queue(const std::string& client, Call&& call) {
  const uint64_t seq = ++sent_;
  ++waitingFor_[call.program][client];
  order_[client].emplace_back(seq, call.program);
  const uint32_t program = call.program;
  lines_[program].calls.Push(Waits{seq, client, std::move(call)}, client);
  ++waitingCount_;
}

void LinkQueue::Unqueue(const std::string& client, const Waits& w) {
  const uint32_t program = w.call.program;
  if (const auto of = waitingFor_.find(program); of != waitingFor_.end()) {
    if (const auto n = of->second.find(client); n != of->second.end() && --n->second == 0) of->second.erase(n);
    if (of->second.empty()) waitingFor_.erase(of);
  }
  if (const auto mine = order_.find(client); mine != order_.end()) {
    auto& seqs = mine->second;
    // The pair must still be in the list, as Queue put it there: the result of find is not checked
    // before erasing.
    seqs.erase(std::find(seqs.begin(), seqs.end(), std::make_pair(w.seq, program)));
    if (seqs.empty()) order_.erase(mine);
  }
  --waitingCount_;
}

std::vector<LinkQueue::Call> LinkQueue::TakeOut(const std::string& client, std::optional<uint32_t> program) {
  std::vector<Waits> taken;
  for (auto& [p, line] : lines_) {
    if (program && p != *program) continue;
    for (Waits& w : line.calls.Drop(client)) taken.push_back(std::move(w));
  }
  // Calls are gathered line by line, program after program; sorting by seq restores the order in
  // which the client sent them.
  std::sort(taken.begin(), taken.end(), [](const Waits& a, const Waits& b) { return a.seq < b.seq; });
  std::vector<Call> calls;
  calls.reserve(taken.size());
  for (Waits& w : taken) {
    Unqueue(client, w);
    calls.push_back(std::move(w.call));
  }
  return calls;
}

bool LinkQueue::OthersFor(uint32_t program, const std::string& client) const {
  if (const auto of = waitingFor_.find(program); of != waitingFor_.end()) {
    for (const auto& [c, n] : of->second) {
      if (c != client) return true;
    }
  }
  // Calls already in the link count too: another client being served by the program is enough to
  // keep the refusal in force.
  return std::any_of(inLink_.begin(), inLink_.end(),
                     [&](const auto& in) { return in.second.program == program && in.second.client != client; });
}

bool LinkQueue::Refusing(const std::string& client, uint32_t program, Clock::time_point now) const {
  // The session's calls wait their turn whatever its standing: the copier was slow, not the client.
  return session_.count(client) == 0 && RefusalLeft(client, program, now) > Clock::duration::zero() && OthersFor(program, client);
}

// The waiting calls of clients refused for the program, each client's in order.
void LinkQueue::RefuseRanOut(Clock::time_point now) {
  // Collected before anything is removed, since TakeOut alters waitingFor_. It also judges all
  // clients on the same picture: if A and B both ran out on one program and both wait for it, both
  // are refused.
  std::vector<std::pair<std::string, uint32_t>> refusing;
  for (const auto& [program, clients] : waitingFor_) {
    for (const auto& [client, n] : clients) {
      if (Refusing(client, program, now)) refusing.emplace_back(client, program);
    }
  }
  for (const auto& [client, program] : refusing) {
    for (Call& call : TakeOut(client, program)) {
      Uncount(client, call.bytes);
      refused_.push_back({client, std::move(call), RefusalLeft(client, program, now)});
    }
  }
}

bool LinkQueue::Answered(const std::string& client, uint32_t program) const {
  const auto at = standing_.find({client, program});
  // A standing with this very program decides alone: a client that ran out here is not "answered",
  // even if other programs answered it.
  if (at != standing_.end()) return at->second.state == Standing::State::answered;
  // New to this program: it stands as it does where it was answered (the session's first call of
  // a program goes with the answered, a newcomer never answered anywhere does not).
  for (auto s = standing_.lower_bound({client, 0}); s != standing_.end() && s->first.first == client; ++s)
    if (s->second.state == Standing::State::answered) return true;
  return false;
}

void LinkQueue::Count(const std::string& client, size_t bytes) {
  // Without a byte counter the queue works the same and simply keeps no byte totals.
  if (bytes_ != nullptr) bytes_->Add(client, bytes);
}

void LinkQueue::Uncount(const std::string& client, size_t bytes) {
  if (bytes_ != nullptr) bytes_->Release(client, bytes);
}
