// The session's notification registrations: its handlers with the router, and the events and
// attribute changes the copier is to report.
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

bool CHalbrinSequenceBase::RegisterEvents() {
  // A record still registered from an earlier connection is not registered again: the copier
  // would report its events twice.
  const uint32_t c = ClientId();
  const auto todo = [](const CEnsRegBase& r) { return !r.m_bRegistered; };
  if (todo(m_EnsSheetMarked)) m_EnsSheetMarked.Register(c, kDocumentSheetMarked, this);
  if (todo(m_EnsJobSetCompleted)) m_EnsJobSetCompleted.Register(c, kJobSetCompletedMarking, this);
  if (todo(m_EnsJobAtt236)) m_EnsJobAtt236.Register(c, kJobAttributeChanged, 236, this);
  if (todo(m_EnsJobAtt13)) m_EnsJobAtt13.Register(c, kJobAttributeChanged, 13, this);
  if (todo(m_EnsJobAtt490)) m_EnsJobAtt490.Register(c, kJobAttributeChanged, 490, this);
  if (todo(m_EnsStatusChanged)) m_EnsStatusChanged.Register(c, kStatusChanged, this);
  if (todo(m_EnsJobValidation)) m_EnsJobValidation.Register(c, kJobValidationError, this);
  if (todo(m_EnsSystemMode))
    m_EnsSystemMode.Register(c, kSETypeInfrastructure, 16, kSystemMgmtAttributeChanged, 484, this);
  if (todo(m_EnsAuthPolicy))
    m_EnsAuthPolicy.Register(c, kSETypeInfrastructure, 23, kTripleASrvAttributeChanged, 254, this);
  if (todo(m_EnsTray101)) m_EnsTray101.Register(c, kSETypeBJService, 4, kBJSObjectAttributeChanged, 101, 0, this);
  if (IsBrandM() && todo(m_EnsTray1007))
    m_EnsTray1007.Register(c, kSETypeBJService, 4, kBJSObjectAttributeChanged, 1007, 0, this);
  if (todo(m_EnsTray122)) m_EnsTray122.Register(c, kSETypeBJService, 4, kBJSObjectAttributeChanged, 122, 0, this);
  if (todo(m_EnsTrayState121))
    m_EnsTrayState121.Register(c, kSETypeBJService, 4, kBJSObjectStateTransition, 121, 0, this);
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
}
