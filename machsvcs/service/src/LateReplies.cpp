// Replies that come after the link gave their calls up: the caller was answered 9005 and acts on
// nothing the reply names, so a job the copier made for a creation so answered is deleted here.
#include <memory>
#include <string>

#include "apixdr/XdrTypes.h"
#include "common/Logger.h"
#include "link/Rpc.h"
#include "service/CallData.h"
#include "service/RpcApmt.h"

using devlink::RpcNotify;

namespace {
constexpr const char* kCreateJob = "CopyCreateJobV1";
constexpr const char* kDeleteJob = "CopyDeleteJobV1";
// The deletion's answer was delivered on this thread (a call the link refused is answered at once).
thread_local bool t_deletionDelivered = false;

// Owns the notify and frees it on return, so DeleteLateJob must not touch it once this has run;
// the flag tells it so. "Answered" means a readable reply came, not that the copier agreed to
// delete: the status is in the logged result XML.
void DeletionAnswered(void*, void*, RpcNotify* notify) {
  t_deletionDelivered = true;
  std::unique_ptr<RpcNotify> done(notify);
  const bool answered = notify->m_eNotifyState == devlink::eDataIsValid && notify->m_replyObject != nullptr;
  PostLogMessage(answered ? LOG_TYPE_TRACE : LOG_TYPE_ERROR,
                 answered ? "CRPCApmt : the job of a creation answered late is deleted; the copier answered"
                          : "CRPCApmt : the deletion of a job of a creation answered late got no answer",
                 answered ? notify->GetResultXml() : std::string());
}
}  // namespace

void CRPCApmt::LateReply(uint32_t program, uint32_t procedure, const uint8_t* bytes, size_t length) {
  devlink::CallRow row;
  // Only a late reply to a job creation is acted on. Any other is logged and dropped, with the
  // row's name as far as the catalogue gave one.
  if (!CCallCatalogue::Process().FindByProgProc(program, procedure, &row) || row.name != kCreateJob) {
    PostLogMessage(LOG_TYPE_TRACE, "CRPCApmt : a reply that came after its call was given up is dropped",
                   row.name);
    return;
  }
  // Serves only to decode the bytes; it has no callback and is never handed to the link.
  RpcNotify reply(nullptr, nullptr, row.responseType);
  const auto* id = reply.Deserialize(bytes, static_cast<uint16_t>(length), 0)
                       ? static_cast<const apixdr::JobId*>(reply.m_replyObject)
                       : nullptr;
  if (id == nullptr) {
    PostLogMessage(LOG_TYPE_ERROR, "CRPCApmt : a creation answered late names no job it can read; nothing is deleted");
    return;
  }
  // Copied out because id points into reply, which is destroyed on return, while the posted task
  // may run later.
  const uint32_t service = id->service, job = id->job;
  if (!session_->PostToSession([this, service, job] { DeleteLateJob(service, job); }))
    PostLogMessage(LOG_TYPE_ERROR, "CRPCApmt : job " + std::to_string(job) +
                                       ", made for a creation answered late, could not be deleted: the session ends");
}

void CRPCApmt::DeleteLateJob(uint32_t service, uint32_t job) {
  PostLogMessage(LOG_TYPE_ERROR, "CRPCApmt : job " + std::to_string(job) + " of service " + std::to_string(service) +
                                     " was made for a creation answered after its time-out: it is deleted");
  uint8_t none = 0;
  char noPin[] = "";
  apixdr::JobMngParameters params{};
  params.jobService = service;
  params.jobId.service = service;
  params.jobId.job = job;
  params.pinNumber = noPin;
  // Both account ids are sent as a single zero byte, with a count of 1.
  params.accountInfo.JBAAccountId.bytes = {1, &none};
  params.accountInfo.JBAUserId.bytes = {1, &none};
  auto* notify = new RpcNotify(nullptr, &DeletionAnswered, std::string("ReturnStatus"));
  // Reset for each deletion, since the flag keeps its value between calls on the same thread.
  t_deletionDelivered = false;
  // When the link takes the call, DeletionAnswered frees the notify later. When it refuses, the
  // callback may already have run inside Call; deleting then would free the notify twice, and not
  // deleting otherwise would leak it.
  if (!devlink::Rpc::Call(kDeleteJob, notify, &params, 0, devlink::RpcSerializeBoth)) {
    PostLogMessage(LOG_TYPE_ERROR, "CRPCApmt : the deletion of job " + std::to_string(job) + " was refused by the link");
    if (!t_deletionDelivered) delete notify;  // else answered, and freed, already
  }
}
