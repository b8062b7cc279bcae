/*
 * Runs sequences on worker drops from a shared puddle and serves one long-lived session through
 * IDispatch. Invoke unpacks the text and the async flag; StartUp takes a sequence from the
 * registered factory, has it run on a drop and keeps that drop, and later texts are queued there
 * by PostToSession. SetSessionFactory therefore has to come before StartUp, and an asynchronous
 * StartUp before texts can be delivered. The last Release gives the drop back and deletes the
 * object.
 */
#include "HalbrinFns.h"

#include <cstdio>

#include "BridgeLog.h"
#include "BridgeState.h"
#include "CommPump.h"
#include "common/AppLock.h"
#include "common/Logger.h"
#include "xmlutil/KivoErrorMgr.h"

using namespace win;

namespace {

std::atomic<int> g_liveObjects{0};
// Guards g_makeSession. StartUp calls the factory with this lock held, so the factory must not
// call SetSessionFactory itself.
std::mutex g_sessionFactoryLock;
std::function<CSequenceBase*()> g_makeSession;

// The bridge's own errors name it: a wait of its own that ran out is no error of the copier's.
Bstr ErrorElement(int number) {
  return CKivoErrorMgr::BuildError(
      CKivoErrorMgr::ErrorInfo(number, Bstr(), Bstr(kBridgeErrorOwner)));
}

// Replaces the first %s by plain insertion, so percent signs in the text are harmless and its
// length is not limited. The format must contain %s, or replace throws.
std::string Fill(const char* format, const std::string& text) {
  std::string out = format;
  const std::size_t at = out.find("%s");
  out.replace(at, 2, text);
  return out;
}

IDispatch* CreateHalbrinFns() { return new CHalbrinFns; }
const CRuntimeClass kHalbrinFnsClass{"CHalbrinFns", CreateHalbrinFns};

}  // namespace

std::string FormatAsyncTransactionInfo(const char* status, int transaction) {
  // The fixed markup takes 93 characters and the terminator one, leaving 66; with a number of up
  // to 11 characters the status may have 55. Anything longer would be cut and leave the element
  // unclosed.
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "<AsyncTransactionInfo><Status>%s</Status><transActionID>%d</transActionID></AsyncTransactionInfo>", status,
                transaction);
  return buf;
}

// ---------------------------------------------------------------------------------------------
// CLevel1ClientFnsBase
// ---------------------------------------------------------------------------------------------
CLevel1ClientFnsBase::CLevel1ClientFnsBase() {
  const int n = ++g_liveObjects;
  if (IDispatch* l2 = CreateL2Conn()) {
    // QueryInterface takes a reference of its own, so the one from creation is released straight
    // after.
    l2->QueryInterface(IID_IL2InterfaceP, m_pL2.OutVoid());
    l2->Release();
  }
  if (CCommPump* pump = g_pCommPump.load()) {
    ComPtr<IUnknown> info = pump->GetConnectionInfo();
    if (info) info.As(IID_IConnectionInfoP, &m_pConnInfo);
  }
  // Paired with UnlockApp in the destructor, which comes after the interfaces are let go, so the
  // application stays locked while they are released.
  CAppLock::LockApp();
  char buf[96];
  std::snprintf(buf, sizeof buf, "lvl1client(%s) :: Ctor [%d]\n", "CLevel1ClientFnsBase", n);
  PostLogMessage(LOG_TYPE_TRACE, buf);
}

CLevel1ClientFnsBase::~CLevel1ClientFnsBase() {
  m_pL2.Reset();
  m_pConnInfo.Reset();
  CAppLock::UnlockApp();
}

int CLevel1ClientFnsBase::LiveObjects() { return g_liveObjects.load(); }

HRESULT CLevel1ClientFnsBase::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && !AnswersInterface(iid)) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IDispatch*>(this);
  return S_OK;
}

ULONG CLevel1ClientFnsBase::Release() {
  // The count is copied because OnFinalRelease may delete this object, after which no member can
  // be read.
  const ULONG n = --m_refs;
  if (n == 0) OnFinalRelease();
  return n;
}

// An override must call this last, since it deletes the object. ClassName is asked before the
// delete, while the derived class still answers.
void CLevel1ClientFnsBase::OnFinalRelease() {
  const int n = --g_liveObjects;
  char buf[96];
  if (const char* name = ClassName()) {
    std::snprintf(buf, sizeof buf, "lvl1client(%s) :: OnFinalRelease [%d]\n", name, n);
  } else {
    std::snprintf(buf, sizeof buf, "lvl1client(\?\?\?) :: OnFinalRelease [%d]\n", n);
  }
  PostLogMessage(LOG_TYPE_TRACE, buf);
  delete this;
}

// The caller owns the returned reference and must release it, as Invoke does after filling its
// result.
IUnknown* CLevel1ClientFnsBase::GetL2Connect() {
  if (!m_pL2) return nullptr;
  m_pL2->AddRef();
  return m_pL2.get();
}

Bstr CLevel1ClientFnsBase::RunSequence(const Bstr& params, bool async, CSequenceBase* sequence, CThreadDrop** dropOut,
                                       DWORD timeoutMs) {
  return RunSequenceOnDrop(params, async, sequence, m_pL2.get(), m_pConnInfo.get(), dropOut, timeoutMs);
}

// A sequence that cannot be started is deleted here; once started it is no longer this function's
// to delete. The drop goes to the caller through dropOut only for an asynchronous run that
// started; otherwise dropOut is null.
Bstr RunSequenceOnDrop(const Bstr& params, bool async, CSequenceBase* sequence, IL2InterfaceP* l2,
                       IConnectionInfoP* connInfo, CThreadDrop** dropOut, DWORD timeoutMs) {
  if (dropOut) *dropOut = nullptr;
  int error = 0;
  CThreadDrop* drop = nullptr;
  if (!sequence) {
    error = 9004;
  } else if ((drop = ThePuddle().GetDrop()) == nullptr) {
    error = 9006;
  } else {
    if (dropOut && async) {
      // Set before the start, so that even a run that ends at once finds that its drop is to be
      // kept.
      drop->m_bReleaseAfterAsync = false;
      *dropOut = drop;
    }
    // Both interfaces are marshalled before the start because the sequence uses them on the drop's
    // thread, not on this one.
    if (l2) sequence->MarshalL2Interface(l2);
    if (connInfo) sequence->MarshalConnectionInfo(connInfo);
    if (!drop->StartSequence(sequence, params ? params : Bstr(""), async)) {
      error = 9007;
      if (dropOut) *dropOut = nullptr;
      ThePuddle().ReleaseDrop(&drop);
    } else {
      if (async) return Bstr(FormatAsyncTransactionInfo("Processing", drop->m_nTransaction));
      Bstr answer;
      // Running out of time gives 9005 and any other failed wait 9000; a finished run without a
      // text gives an empty string, not null.
      const DWORD wait = CoWaitForEvent(drop->m_hCompletion, timeoutMs);
      if (wait == WAIT_TIMEOUT) {
        answer = ErrorElement(9005);
      } else if (wait != WAIT_OBJECT_0) {
        answer = ErrorElement(9000);
      } else {
        answer = drop->m_text ? drop->m_text : Bstr("");
      }
      ThePuddle().ReleaseDrop(&drop);
      return answer;
    }
  }
  delete sequence;
  // An asynchronous caller gets transaction 0 and no error number; 9004, 9006 and 9007 show only
  // in a synchronous answer.
  if (async) return Bstr(FormatAsyncTransactionInfo("Async Call Failed", 0));
  return ErrorElement(error);
}

// ---------------------------------------------------------------------------------------------
// CHalbrinFns
// ---------------------------------------------------------------------------------------------
void CHalbrinFns::SetSessionFactory(std::function<CSequenceBase*()> make) {
  std::lock_guard<std::mutex> hold(g_sessionFactoryLock);
  g_makeSession = std::move(make);
}

Bstr CHalbrinFns::StartUp(const Bstr& params, bool async) {
  PostLogMessage(LOG_TYPE_TRACE, "CHalbrinFns: In Startup");
  CSequenceBase* session = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_sessionFactoryLock);
    if (g_makeSession) session = g_makeSession();
  }
  CThreadDrop* drop = nullptr;
  Bstr answer = RunSequence(params, async, session, &drop, kStartUpTimeoutMs);
  // The earlier drop is released only once a new run has started, so a failed StartUp leaves the
  // present session in place.
  if (drop) {
    if (m_pSessionDrop) ThePuddle().ReleaseDrop(&m_pSessionDrop);
    m_pSessionDrop = drop;
    // From here on texts reach the session's queue, before its loop has begun.
    g_bSessionRunning = true;
  }
  return answer;
}

bool CHalbrinFns::PostToSession(std::string text) {
  if (!m_pSessionDrop) return false;
  Bstr b(std::move(text));
  return m_pSessionDrop->PostMsg(&b);
}

Bstr CHalbrinFns::ShutDown(const Bstr&, bool) {
  PostLogMessage(LOG_TYPE_TRACE, "CHalbrinFns: In Shutdown");
  if (!m_pSessionDrop && !g_bSessionRunning) {
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinFns: Attempt to call Shutdown while not in sequence base loop");
    return Bstr("Failure");
  }
  if (m_pSessionDrop) {
    // Queued before the release, since PostToSession needs the drop.
    PostToSession("HalbrinShutDown");
    ThePuddle().ReleaseDrop(&m_pSessionDrop);
  }
  return Bstr("Success");
}

Bstr CHalbrinFns::HandleReceive(const Bstr& text, bool) {
  LogText(LOG_TYPE_TRACE, "CHalbrinFns: Received Message", text.value_or(""));
  if (!m_pSessionDrop && !g_bSessionRunning) {
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinFns: Attempt to call Receive while not in sequence base loop");
    return Bstr("Failure");
  }
  // A frame <a/> reaches the session on a line of its own, indented by four spaces, between the
  // received tags.
  PostToSession(Fill("<received>\n    %s\n</received>", text.value_or("")));
  return Bstr("Success");
}

// Null is ignored, but an empty text is still posted; no element is put around it.
void CHalbrinFns::PostMsg(const Bstr& text) {
  if (text) PostToSession(*text);
}

Bstr CHalbrinFns::HandleConnect(const Bstr& text, bool) {
  LogText(LOG_TYPE_TRACE, "CHalbrinFns: Connection Message", text.value_or(""));
  if (!m_pSessionDrop && !g_bSessionRunning) {
    // Unlike in HandleReceive, no session is not an error here: the text is dropped, not kept for
    // a later session, and the answer is still Success.
    PostLogMessage(LOG_TYPE_TRACE, "CHalbrinFns: Connection message, not in seq loop");
  } else {
    PostToSession(Fill("<ConnectionStatus>\n    %s\n</ConnectionStatus>", text.value_or("")));
  }
  return Bstr("Success");
}

void CHalbrinFns::OnFinalRelease() {
  // Must precede the base call, which deletes this object.
  if (m_pSessionDrop) ThePuddle().ReleaseDrop(&m_pSessionDrop);
  CLevel1ClientFnsBase::OnFinalRelease();
}

HRESULT CHalbrinFns::Invoke(DISPID id, WORD, DISPPARAMS* params, VARIANT* result) {
  // Arguments are read in call order, text first and flag second, not reversed as in COM's own
  // DISPPARAMS; CallHalbrinFns fills them to match. A missing or non-string text becomes null and
  // a missing flag means synchronous.
  auto text = [&]() -> Bstr {
    return params && !params->args.empty() && params->args[0].vt == VT_BSTR ? params->args[0].bstrVal : Bstr();
  };
  auto async = [&]() { return params && params->args.size() > 1 && params->args[1].lVal != 0; };
  Bstr answer;
  switch (id) {
    case DISPID_StartUp:
      answer = StartUp(text(), async());
      break;
    case DISPID_ShutDown:
      answer = ShutDown(text(), async());
      break;
    case DISPID_HandleReceive:
      answer = HandleReceive(text(), async());
      break;
    case DISPID_PostMsg:
      PostMsg(text());
      return S_OK;
    case DISPID_HandleConnect:
      answer = HandleConnect(text(), async());
      break;
    case DISPID_GetL2Connect: {
      IUnknown* l2 = GetL2Connect();
      if (result) {
        *result = VARIANT::Unknown(l2);
        result->iid = IID_IL2InterfaceP;
      }
      if (l2) l2->Release();
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  if (result) *result = VARIANT::Text(std::move(answer));
  return S_OK;
}

COleObjectMTAFactory& HalbrinFnsFactory() {
  static const bool described = [] {
    RegisterDispInterface(DIID_IHalbrinPFns, "IHalbrinPFns");
    RegisterDispInterface(DIID_IHalbrinClientApplication, "IHalbrinClientP");
    return true;
  }();
  (void)described;
  // Created on first use and never deleted, so it is still there while other statics are destroyed
  // at exit.
  static auto* f = new COleObjectMTAFactory(CLSID_HalbrinFns, &kHalbrinFnsClass, false, kHalbrinFnsProgId);
  return *f;
}

Bstr CallHalbrinFns(IDispatch* fns, DISPID id, const Bstr& text, bool async) {
  if (!fns) return Bstr();
  DISPPARAMS params;
  params.args.push_back(VARIANT::Text(text));
  // PostMsg takes the text alone and leaves the result unset, which gives the null answer below. A
  // null object or a failed Invoke also gives null, so callers cannot tell these apart.
  if (id != DISPID_PostMsg) params.args.push_back(VARIANT::I4(async ? 1 : 0));
  VARIANT result;
  if (FAILED(fns->Invoke(id, DISPATCH_METHOD, &params, &result))) return Bstr();
  return result.vt == VT_BSTR ? result.bstrVal : Bstr();
}
