// Calls the link queue refuses because their client's last call to the program ran out the link's
// time-out: each answered as not started (9007) with why and for how long, and an error record.
#include <chrono>
#include <cstdio>

#include "common/Logger.h"
#include "service/ErrorText.h"
#include "service/RpcApmt.h"
#include "service/TarnelDocTexts.h"

using devlink::RpcNotify;

namespace {

// Rounds up, so 1200 ms reads as 2 s and a refusal with a fraction of a second left is not
// reported as 0 s.
long long Seconds(LinkQueue::Clock::duration d) {
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

}  // namespace

// Ends the call for good: it is logged, taken off the outstanding list, answered if it has a
// request text, and its notify freed. The caller must not use call.notify afterwards.
void CRPCApmt::AnswerRanOut(const std::string& client, const LinkQueue::Call& call, LinkQueue::Clock::duration left) {
  RpcNotify* notify = call.notify;
  char programText[16];
  std::snprintf(programText, sizeof programText, "0x%08x", call.program);
  const long long timeout = Seconds(std::chrono::milliseconds(devlink::timing::Scaled(devlink::timing::kRpcTimeoutMs)));
  const long long period = Seconds(kRanOutRefusalPeriod), more = Seconds(left);
  PostLogMessage(LOG_TYPE_ERROR,
                 "CRPCApmt : a call of " + call.name + " refused (9007): the client's last call to program " +
                     programText + " had no answer within the link's time-out of " + std::to_string(timeout) +
                     " s; its calls there are refused for " + std::to_string(period) + " s after it while other clients' calls wait (" +
                     std::to_string(more) + " s left)",
                 client);
  {
    // Held for the erase only, so the answer is written without the lock.
    std::lock_guard<std::mutex> l(outstandingLock_);
    outstanding_.erase(notify);
  }
  // A call without request text has nobody to be answered through output_; the log record is all
  // it leaves.
  if (!notify->m_requestText.empty()) {
    output_(machsvcs::TrimmedAnswer(
        notify->m_requestText, 9007,
        machsvcs::ErrorText(9007) + "  This client's last call to the copier's program " + programText +
            " had no answer within the link's time-out of " + std::to_string(timeout) +
            " s: while other clients' calls wait for that program, this client's calls to it are refused for " +
            std::to_string(period) + " s after it (" + std::to_string(more) + " s more)."));
  }
  delete notify;
}

void CRPCApmt::AnswerRefusedWaiting() {
  std::vector<LinkQueue::Refused> refused;
  {
    std::lock_guard<std::mutex> l(waitingLock_);
    // Only the swap happens under waitingLock_. The answers are written after it is released, so
    // slow output does not hold up the queue and outstandingLock_ is not taken inside it.
    refused = linkQueue_.TakeRefused();
  }
  for (LinkQueue::Refused& r : refused) AnswerRanOut(r.client, r.call, r.left);
}
