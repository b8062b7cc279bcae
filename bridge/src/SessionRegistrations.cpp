// The session's notification registrations: its handlers with the router, and the events and
// attribute changes the copier is to report; the answers to the requests the session sends of its
// own accord.
#include <algorithm>
#include <cctype>

#include "BridgeLog.h"
#include "BridgeState.h"
#include "Config.h"
#include "HalbrinSequenceBase.h"
#include "common/XmlTagHelpers.h"
#include "xmlutil/XmlScanner.h"

namespace {
// Event, SE type and attribute numbers of the registrations.
enum : uint32_t {
  kDocumentSheetMarked = 3, kJobSetCompletedMarking = 1, kJobAttributeChanged = 0, kStatusChanged = 27,
  kJobValidationError = 28, kSystemMgmtAttributeChanged = 17, kTripleASrvAttributeChanged = 32,
  kBJSObjectAttributeChanged = 6, kBJSObjectStateTransition = 7,
  kSETypeInfrastructure = 3, kSETypeBJService = 2,
};
constexpr uint32_t kClientIdLocal = 18, kClientIdRemote = 34;
// A request of the session's own unanswered this long has failed; its late answer is still known
// as the session's for the second bound.
constexpr win::DWORD kOwnAnswerBoundMs = 120000;
constexpr win::DWORD kOwnAnswerKeptMs = 600000;

// A parameter list without its blanks: the answer carries it laid out anew.
std::string ParamsKey(const std::string& params) {
  std::string key;
  for (const char ch : params)
    if (!std::isspace(static_cast<unsigned char>(ch))) key += ch;
  return key;
}

uint32_t ClientId() {
  ISessionApp* app = g_pSessionApp.load();
  const bool remote = app && !app->Config().GetMachinePort().empty() && app->Config().GetMachinePort()[0] == 'R';
  return remote ? kClientIdRemote : kClientIdLocal;
}
}  // namespace

bool CHalbrinSequenceBase::IsBrandM() const {
  ISessionApp* app = g_pSessionApp.load();
  return app && app->Config().GetBrand() == "M";
}

std::vector<CNotifyHandler*> CHalbrinSequenceBase::Handlers() {
  return {&m_JobNotify,         &m_JobAttNotify,           &m_StatusChange, &m_SMService,
          &m_MarkServiceObject, &m_MarkServiceObjectState, &m_TripleAService};
}

bool CHalbrinSequenceBase::RegisterHandlers() {
  for (CNotifyHandler* h : Handlers()) {
    if (!h->Register(this)) return false;
  }
  PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: registered for client notifications");
  return true;
}

void CHalbrinSequenceBase::UnregisterHandlers() {
  for (CNotifyHandler* h : Handlers()) h->Unregister();
}

void CHalbrinSequenceBase::ForgetHandlers() {
  for (CNotifyHandler* h : Handlers()) h->Forget();
  m_bHandlersForgotten = true;
}

bool CHalbrinSequenceBase::TakeFailedRegistration(const Bstr& text) {
  // The comm pump answers a request its router could not take with the request type and Errors.
  if (GetXmlPath(text, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/") != Bstr("RegisterForNotify") ||
      !GetElementByTag("Errors", text, false))
    return false;
  LogText(LOG_TYPE_ERROR, "CHalbrinSB: the router did not take a registration; registering again at the next connection",
          *text);
  ForgetHandlers();
  return true;
}

bool CHalbrinSequenceBase::RegisterEvents(EventSet set) {
  ExpireOwnRequests();
  // A record registered, or whose answer is awaited, is not registered again: the copier would
  // report its events twice.
  const uint32_t c = ClientId();
  const auto make = [this, c](auto& r, auto... numbers) {
    if (r.m_bRegistered) return;
    r.Register(c, numbers..., this);
    if (r.m_bRegistered) NoteOwnRequest(r.m_pszRequestType, r.m_strParams, &r);
  };
  make(m_EnsSheetMarked, kDocumentSheetMarked);
  make(m_EnsJobSetCompleted, kJobSetCompletedMarking);
  make(m_EnsJobAtt236, kJobAttributeChanged, 236);
  make(m_EnsJobAtt13, kJobAttributeChanged, 13);
  make(m_EnsJobAtt490, kJobAttributeChanged, 490);
  make(m_EnsStatusChanged, kStatusChanged);
  make(m_EnsJobValidation, kJobValidationError);
  if (set == EventSet::JobAndStatus) return true;
  make(m_EnsSystemMode, kSETypeInfrastructure, 16, kSystemMgmtAttributeChanged, 484);
  make(m_EnsAuthPolicy, kSETypeInfrastructure, 23, kTripleASrvAttributeChanged, 254);
  make(m_EnsTray101, kSETypeBJService, 4, kBJSObjectAttributeChanged, 101, 0);
  if (IsBrandM()) make(m_EnsTray1007, kSETypeBJService, 4, kBJSObjectAttributeChanged, 1007, 0);
  make(m_EnsTray122, kSETypeBJService, 4, kBJSObjectAttributeChanged, 122, 0);
  make(m_EnsTrayState121, kSETypeBJService, 4, kBJSObjectStateTransition, 121, 0);
  return true;
}

void CHalbrinSequenceBase::UnregisterEvents() {
  m_EnsSheetMarked.Unregister();
  m_EnsJobSetCompleted.Unregister();
  m_EnsJobAtt236.Unregister();
  m_EnsJobAtt13.Unregister();
  m_EnsJobAtt490.Unregister();
  m_EnsStatusChanged.Unregister();
  m_EnsJobValidation.Unregister();
  m_EnsTray101.Unregister();
  if (IsBrandM()) m_EnsTray1007.Unregister();
  m_EnsTray122.Unregister();
  m_EnsTrayState121.Unregister();
}

void CHalbrinSequenceBase::ForgetEvents() {
  for (CEnsRegBase* r : std::initializer_list<CEnsRegBase*>{
           &m_EnsSheetMarked, &m_EnsJobSetCompleted, &m_EnsJobAtt236, &m_EnsJobAtt13, &m_EnsJobAtt490,
           &m_EnsStatusChanged, &m_EnsJobValidation, &m_EnsSystemMode, &m_EnsAuthPolicy, &m_EnsTray101,
           &m_EnsTray1007, &m_EnsTray122, &m_EnsTrayState121})
    r->m_bRegistered = false;
  // Answers still to come for the lost link's requests change nothing.
  for (OwnRequest& r : m_ownRequests) r.givenUp = true;
}

void CHalbrinSequenceBase::SendOwnRequest(const char* type, const std::string& params,
                                          bool asArray) {
  if (SendRequest(type, Bstr(params), asArray)) NoteOwnRequest(type, params, nullptr);
}

void CHalbrinSequenceBase::NoteOwnRequest(const char* type, const std::string& params,
                                          CEnsRegBase* record) {
  m_ownRequests.push_back(
      {type ? type : "", ParamsKey(params), win::GetTickCount(), record, false});
}

bool CHalbrinSequenceBase::TakeOwnAnswer(const Bstr& text) {
  const Bstr type = GetXmlPath(text, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
  if (!type) return false;
  // The comm pump's answer for a router gone names the request type alone.
  const Bstr params = GetXmlPath(text, "/TarnelDoc/TarnelRequest/kivoreq:ParameterList/");
  const std::string key = params ? ParamsKey(*params) : std::string();
  const auto it = std::find_if(
      m_ownRequests.begin(), m_ownRequests.end(),
      [&](const OwnRequest& r) { return r.type == *type && (!params || r.params == key); });
  // Only the session registers with the copier: such an answer is its own, also once forgotten.
  const bool registration = type->rfind("ENS", 0) == 0;
  if (it == m_ownRequests.end() && !registration) return false;
  CEnsRegBase* record = nullptr;
  if (it != m_ownRequests.end()) {
    if (!it->givenUp) record = it->record;
    m_ownRequests.erase(it);
  }
  if (!GetElementByTag("Errors", text, false)) return true;
  if (record) {
    record->m_bRegistered = false;
    LogText(LOG_TYPE_ERROR,
            "CHalbrinSB: the copier did not take an event registration; it is made again later",
            *text);
  } else {
    LogText(LOG_TYPE_ERROR, "CHalbrinSB: a request of the session's own failed", *text);
  }
  return true;
}

void CHalbrinSequenceBase::ExpireOwnRequests() {
  const win::DWORD now = win::GetTickCount();
  for (OwnRequest& r : m_ownRequests) {
    if (r.givenUp || now - r.sentAt < kOwnAnswerBoundMs) continue;
    r.givenUp = true;
    if (r.record) r.record->m_bRegistered = false;
    LogText(LOG_TYPE_ERROR,
            r.record ? "CHalbrinSB: no answer to an event registration; it is made again later"
                     : "CHalbrinSB: no answer to a request of the session's own",
            r.type);
  }
  // Kept a while after, so that a late answer is still known as the session's.
  std::erase_if(m_ownRequests, [now](const OwnRequest& r) {
    return r.givenUp && now - r.sentAt >= kOwnAnswerKeptMs;
  });
}
