/*
 * Carries a sequence's traffic with the rest of the bridge. Outgoing text is wrapped, stamped with
 * routing information and posted to the comm pump's thread; answers come back as messages on the
 * sequence's own thread and are collected by WaitForAnyMsg. Interface pointers reach a worker
 * through streams: the owning thread marshals, then the worker unmarshals before it uses
 * m_pConnInfo or m_pL2.
 */
#include "SequenceBase.h"

#include <cstdio>
#include <cstdlib>

#include "BridgeLog.h"
#include "BridgeMessages.h"
#include "PostedText.h"
#include "common/LogWanted.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

using namespace win;

namespace {

std::string ThreadText(const char* format) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, GetCurrentThreadId());
  return buf;
}

// Leaves *stream either null or holding one freshly marshalled interface; an older stream is
// released first, even when the new object is null.
template <class I>
bool MarshalInto(IStream** stream, I* object, REFIID iid) {
  if (*stream) ReleaseStream(*stream);
  *stream = nullptr;
  if (!object) return false;
  IStream* s = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, true, &s))) return false;
  if (FAILED(CoMarshalInterface(s, iid, object))) {
    ReleaseStream(s);
    return false;
  }
  *stream = s;
  return true;
}

// The stream is used up whether or not this works, so a second call without new marshalling
// returns false. On failure *held keeps its earlier pointer.
template <class I>
bool UnmarshalFrom(IStream** stream, ComPtr<I>* held, REFIID iid) {
  if (!*stream) return false;
  ComPtr<I> got;
  const bool ok = SUCCEEDED(CoUnmarshalInterface(*stream, iid, got.OutVoid()));
  if (ok) *held = std::move(got);
  ReleaseStream(*stream);
  *stream = nullptr;
  return ok;
}

}  // namespace

void CLogException::Log(const char* function) const {
  std::string info = std::string("Exception! - ") + (function ? function : "") + " - " + (m_pszWhere ? m_pszWhere : "");
  if (m_detail && !m_detail->empty()) {
    LogText(LOG_TYPE_ERROR, info, *m_detail);
  } else {
    PostLogMessage(LOG_TYPE_ERROR, info);
  }
}

CSequenceBase::CSequenceBase() { RegisterLevel1Interfaces(); }

CSequenceBase::~CSequenceBase() {
  if (m_pConnInfoStream) ReleaseStream(m_pConnInfoStream);
  if (m_pL2Stream) ReleaseStream(m_pL2Stream);
}

Bstr CSequenceBase::Main(const Bstr&) { return Bstr("No Main function available\n"); }

bool CSequenceBase::SendToLvl2(const std::string& text) {
  Bstr b(text);
  return SendToLvl2(&b);
}

bool CSequenceBase::SendToLvl2(const char* text) {
  Bstr b = text ? Bstr(text) : Bstr();
  return SendToLvl2(&b);
}

bool CSequenceBase::SendToLvl2(Bstr* text) {
  if (!text || !*text) return false;
  LONG l2Id = 0;
  // Without a level-2 connection, or when the call fails, the id stays 0 and the text is still
  // sent.
  if (m_pL2) m_pL2->GetL2Id(&l2Id);
  Bstr doc = InsertXmlAtPath(Bstr("<AsyncMsgDoc>\n\t<data>\n\t</data>\n</AsyncMsgDoc>\n"), *text, "/AsyncMsgDoc/data/^");
  // If the wrapper can't take the text, the bare text goes out instead.
  if (!doc) doc = *text;
  // From here the caller's text is gone, even if a later step returns false.
  text->reset();
  if (!AddLvl2Info(doc, static_cast<std::uint32_t>(l2Id), m_nTransaction)) return false;
  if (IsLogWanted()) LogText(LOG_TYPE_MESSAGE, ThreadText("From thread[%08x], bound for lvl2"), *doc);
  return PostText(m_dwCommPumpThreadId, TMU_PUMP_TO_LVL2, std::move(*doc));
}

bool CSequenceBase::SendRequest(const char* requestType, const Bstr& params, bool asArray) {
  Bstr envelope = NewTarnelDoc();
  if (!envelope) return false;
  const std::string type = requestType ? requestType : "";
  bool ok;
  // The two notify requests have their own envelope form and take parameters only when there are
  // some; other types always go through AddRequestParams, even with empty ones.
  if (type == "RegisterForNotify" || type == "UnregisterForNotify") {
    ok = AddNotifyRequest(envelope, type.c_str()) && (!params || params->empty() || AddNotifyRequestParam(envelope, params));
  } else {
    ok = AddRequest(envelope, type.c_str()) && AddRequestParams(envelope, params, asArray);
  }
  if (!ok) return false;
  return SendToClientLib(&envelope);
}

bool CSequenceBase::SendToClientLib(Bstr* envelope) {
  if (!envelope || !*envelope) return false;
  // The envelope is taken over before it is stamped, so after a false result the caller must build
  // a new one to try again.
  Bstr env = std::move(*envelope);
  envelope->reset();
  if (!AddLvl1Info(env, GetCurrentThreadId(), m_nTransaction)) return false;
  AddClientLibMachId(env, static_cast<std::uint32_t>(MachId()));
  if (IsLogWanted()) LogText(LOG_TYPE_MESSAGE, ThreadText("From thread[%08x], bound for ClientLib"), *env);
  return PostText(m_dwCommPumpThreadId, TMU_PUMP_TO_CLIENTLIB, std::move(*env));
}

LONG CSequenceBase::MachId() {
  // Only a non-zero id counts as known, and only for the connection it came from. An answer of 0
  // is asked for again at the next request.
  if (m_nMachId != 0 && m_pMachIdOf == m_pConnInfo.get()) return m_nMachId;
  LONG machId = 0;
  if (m_pConnInfo) m_pConnInfo->GetMachineId(&machId);
  m_pMachIdOf = m_pConnInfo.get();
  m_nMachId = machId;
  return machId;
}

// Returns at the first text message or quit; other messages are logged and dispatched, and the
// wait goes on. The queue is emptied before the time is checked, so a timeout of 0 still picks up
// a message already there.
int CSequenceBase::WaitForAnyMsg(Bstr* message, DWORD timeoutMs, int* kind) {
  const DWORD start = GetTickCount();
  if (message) message->reset();
  for (;;) {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == TMU_DROP_MACHINE_MSG || msg.message == TMU_DROP_POSTED_MSG) {
        auto text = TakePostedText(msg.lParam);
        const bool machine = msg.message == TMU_DROP_MACHINE_MSG;
        if (IsLogWanted()) {
          LogText(LOG_TYPE_TRACE,
                  ThreadText(machine ? "Thread[%08x] has just received a machine message"
                                     : "Thread[%08x] has just received a posted message"),
                  text ? *text : std::string());
        }
        if (message) *message = text ? Bstr(std::move(*text)) : Bstr();
        if (kind) *kind = machine ? kMsgKindMachine : kMsgKindPosted;
        return kWaitMessage;
      }
      if (msg.message == WM_QUIT) {
        PostLogMessage(LOG_TYPE_TRACE, ThreadText("Thread[%08x] has just received a quit message"));
        return kWaitQuit;
      }
      char buf[64];
      std::snprintf(buf, sizeof buf, "unexpected msg type [%08x] in WaitForAnyMsg", msg.message);
      PostLogMessage(LOG_TYPE_TRACE_ERROR, buf);
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFF00 to 0x100 gives 0x200,
    // 512 ms.
    const DWORD passed = GetTickCount() - start;
    if (timeoutMs != INFINITE && passed >= timeoutMs) return kWaitTimeout;
    // Unrelated messages don't restart the wait: of 1000 ms with 300 passed, 700 remain.
    const DWORD remaining = timeoutMs == INFINITE ? INFINITE : timeoutMs - passed;
    if (MsgWaitForMultipleObjects(0, nullptr, false, remaining, QS_ALLINPUT) == WAIT_TIMEOUT) return kWaitTimeout;
  }
}

bool CSequenceBase::CopyContext(CSequenceBase* child) {
  if (!child) return false;
  child->m_dwCommPumpThreadId = m_dwCommPumpThreadId;
  child->m_nTransaction = m_nTransaction;
  // The pointers are copied without marshalling, so the child must run on the same thread as its
  // parent.
  child->m_pL2 = m_pL2;
  child->m_pConnInfo = m_pConnInfo;
  child->m_pMachIdOf = m_pMachIdOf;
  child->m_nMachId = m_nMachId;
  child->m_bAsync = m_bAsync;
  // A leftover stream would let a later UnmarshalConnectionInfo replace the pointer just copied.
  if (child->m_pConnInfoStream) ReleaseStream(child->m_pConnInfoStream);
  child->m_pConnInfoStream = nullptr;
  return true;
}

bool CSequenceBase::MarshalConnectionInfo(IConnectionInfoP* info) {
  return MarshalInto(&m_pConnInfoStream, info, IID_IConnectionInfoP);
}
bool CSequenceBase::MarshalL2Interface(IL2InterfaceP* l2) { return MarshalInto(&m_pL2Stream, l2, IID_IL2InterfaceP); }
bool CSequenceBase::UnmarshalConnectionInfo() {
  // A new proxy may land at the old one's address, which the pointer comparison in MachId would
  // not notice, so the kept id is cleared here.
  m_pMachIdOf = nullptr;
  m_nMachId = 0;
  return UnmarshalFrom(&m_pConnInfoStream, &m_pConnInfo, IID_IConnectionInfoP);
}
bool CSequenceBase::UnmarshalL2Interface() { return UnmarshalFrom(&m_pL2Stream, &m_pL2, IID_IL2InterfaceP); }

int BstrToInt(const Bstr& text) { return text ? std::atoi(text->c_str()) : 0; }
int BstrLength(const Bstr& text) { return text ? static_cast<int>(text->size()) : 0; }
