#include "common/StaFactory.h"

#include "common/AppLock.h"

using namespace win;

namespace {

bool AllocSlot(COleObjectSTAFactory::ThreadData& data, StaCallback callback, UINT* message) {
  *message = 0;
  for (int i = 0; i < kStaCallbackSlots; ++i) {
    if (data.slots[i] == nullptr) {
      data.slots[i] = callback;
      *message = TMU_STA_CALLBACK_SLOT + static_cast<UINT>(i);
      return true;
    }
  }
  return false;
}

void CreateObject(const StaCreateRequest& req) {
  IDispatch* disp = nullptr;
  try {
    if (req.objectClass && req.objectClass->m_pfnCreateObject) disp = req.objectClass->m_pfnCreateObject();
  } catch (...) {
    disp = nullptr;
  }
  if (disp == nullptr) return;
  req.stream->position = 0;
  CoMarshalInterface(req.stream, IID_IDispatch, disp);  // the marshalled form keeps the object
  disp->Release();
}

// The slots of the factory whose thread this is (none on other threads).
thread_local std::shared_ptr<COleObjectSTAFactory::ThreadData> t_slotsOfThisThread;

// A record left unread in the queue when the factory thread ends (queued behind the quit, or
// posted while the thread ends) is handed back to its slot's callback to be released.
void HandBackUnreadRecord(const MSG& msg) {
  const auto& data = t_slotsOfThisThread;
  if (!data || msg.lParam == 0) return;
  if (StaCallback cb = data->slots[msg.message - TMU_STA_CALLBACK_SLOT])
    cb(reinterpret_cast<void*>(msg.lParam), true);
}

DWORD objectSTAFactoryThreadMain(const std::shared_ptr<COleObjectSTAFactory::ThreadData>& data, HANDLE queued) {
  static const bool handingBack = [] {
    for (int i = 0; i < kStaCallbackSlots; ++i)
      SetUnreadMessageDisposer(TMU_STA_CALLBACK_SLOT + static_cast<UINT>(i), HandBackUnreadRecord);
    return true;
  }();
  (void)handingBack;
  // Kept to the thread's very end, where its unread records are handed back.
  t_slotsOfThisThread = data;
  CoInitialize();
  MSG msg;
  PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  SetEvent(queued);  // the queue exists: posts from now on reach it
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd != nullptr) {
      DispatchMessage(&msg);
      continue;
    }
    if (msg.message == TMU_STA_CREATE_OBJECT) {
      auto* req = reinterpret_cast<StaCreateRequest*>(msg.lParam);
      if (req != nullptr && req->tag == kStaCreateRequestTag) {
        CreateObject(*req);
        SetEvent(req->event);  // also when nothing was created: the requester never waits in vain
      }
    } else if (msg.message == TMU_STA_REGISTER_CALLBACK) {
      auto* req = reinterpret_cast<StaCallbackRequest*>(msg.lParam);
      if (req != nullptr && req->tag == kStaCallbackRequestTag) {
        req->result = AllocSlot(*data, req->callback, &req->slotMessage);
        SetEvent(req->event);
      }
    } else if (msg.message >= TMU_STA_CALLBACK_SLOT && msg.message < TMU_STA_CALLBACK_SLOT + kStaCallbackSlots) {
      if (StaCallback cb = data->slots[msg.message - TMU_STA_CALLBACK_SLOT]) {
        cb(reinterpret_cast<void*>(msg.lParam), false);
      } else {
        OutputDebugString("objectSTAFactory : unregistered message received!!!\n");
      }
    } else {
      DispatchMessage(&msg);
    }
  }
  // Requests still queued are answered: no object, no slot.
  while (PeekMessage(&msg, nullptr, TMU_STA_CREATE_OBJECT, TMU_STA_REGISTER_CALLBACK, PM_REMOVE)) {
    if (msg.message == TMU_STA_CREATE_OBJECT) {
      auto* req = reinterpret_cast<StaCreateRequest*>(msg.lParam);
      if (req != nullptr && req->tag == kStaCreateRequestTag) SetEvent(req->event);
    } else if (msg.message == TMU_STA_REGISTER_CALLBACK) {
      auto* req = reinterpret_cast<StaCallbackRequest*>(msg.lParam);
      if (req != nullptr && req->tag == kStaCallbackRequestTag) {
        req->result = false;
        SetEvent(req->event);
      }
    }
  }
  // Calls and releases queued for objects of this apartment still run.
  while (PeekMessage(&msg, nullptr, WM_OBJLINK_CALL, WM_OBJLINK_CALL, PM_REMOVE)) {
    if (msg.message != WM_QUIT) DispatchMessage(&msg);
  }
  CoUninitialize();
  return static_cast<DWORD>(-1);
}

}  // namespace

COleObjectSTAFactory::COleObjectSTAFactory(const CLSID& clsid, const CRuntimeClass* objectClass, bool singleUse,
                                           const char* progId)
    : m_clsid(clsid),
      m_pObjectClass(objectClass),
      m_bSingleUse(singleUse),
      m_progId(progId ? progId : ""),
      m_hasProgId(progId != nullptr),
      m_data(std::make_shared<ThreadData>()) {
  m_data->objectClass = objectClass;
  DWORD id = 0;
  HANDLE queued = CreateEvent(true, false);
  m_thread = CreateThread([data = m_data, queued] { return objectSTAFactoryThreadMain(data, queued); }, 0, &id,
                          THREAD_PRIORITY_NORMAL);
  if (m_thread != nullptr) {
    m_threadId = id;
    // Requests posted before the thread has its queue would fail.
    HANDLE both[2] = {queued, m_thread};
    WaitForMultipleObjects(2, both, false, INFINITE);
  }
  CloseHandle(queued);
}

COleObjectSTAFactory::~COleObjectSTAFactory() {
  if (m_bRegistered) Revoke();
  EndThread();
}

void COleObjectSTAFactory::EndThread() {
  if (m_thread != nullptr) {
    PostThreadMessage(m_threadId, WM_QUIT, 0, 0);
    // A thread that has not ended in time keeps running on its shared data; only the handle
    // goes (the process is ending).
    WaitForSingleObject(m_thread, kStaThreadEndTimeoutMs);
    CloseHandle(m_thread);
    m_thread = nullptr;
  }
}

bool COleObjectSTAFactory::Register() {
  DWORD cookie = 0;
  HRESULT hr = CoRegisterClassObject(m_clsid, &m_xClassFactory, CLSCTX_LOCAL_SERVER,
                                     m_bSingleUse ? REGCLS_SINGLEUSE : REGCLS_MULTIPLEUSE, &cookie);
  if (hr != S_OK) return false;
  m_dwRegister = cookie;
  m_bRegistered = true;
  return true;
}

// Classes are found through the class table installed with the programs; there is nothing to
// write at run time.
bool COleObjectSTAFactory::UpdateRegistry(bool) { return true; }

void COleObjectSTAFactory::RegisterServerClass(const char*) {}

void COleObjectSTAFactory::Revoke() {
  if (!m_bRegistered) return;
  if (m_dwRegister != 0) CoRevokeClassObject(m_dwRegister);
  m_dwRegister = 0;
  m_bRegistered = false;
}

bool COleObjectSTAFactory::AllocCallbackSlot(StaCallback callback, UINT* message) {
  return AllocSlot(*m_data, callback, message);
}

bool COleObjectSTAFactory::WaitForFactoryThread(HANDLE event) {
  for (;;) {
    if (CoWaitForEvent(event, 250) == WAIT_OBJECT_0) return true;
    if (WaitForSingleObject(m_thread, 0) == WAIT_OBJECT_0) return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  }
}

bool COleObjectSTAFactory::RegisterCallback(StaCallback callback, UINT* message) {
  if (message == nullptr) return false;
  if (callback == nullptr || m_thread == nullptr) return false;
  if (GetCurrentThreadId() == m_threadId) return AllocCallbackSlot(callback, message);
  StaCallbackRequest req{kStaCallbackRequestTag, CreateEvent(false, false), 0, callback, false};
  bool ok = false;
  if (PostThreadMessage(m_threadId, TMU_STA_REGISTER_CALLBACK, 0, reinterpret_cast<LPARAM>(&req)) &&
      WaitForFactoryThread(req.event)) {
    ok = req.result;
    if (ok) *message = req.slotMessage;
  }
  req.tag = 0;
  req.slotMessage = 0;
  req.callback = nullptr;
  CloseHandle(req.event);
  return ok;
}

IDispatch* COleObjectSTAFactory::CreateObjectOnThread() {
  StaCreateRequest req{kStaCreateRequestTag, CreateEvent(false, false), nullptr, m_pObjectClass, 0, nullptr};
  CreateStreamOnHGlobal(nullptr, true, &req.stream);
  if (m_thread != nullptr) {
    if (GetCurrentThreadId() == m_threadId) {
      // On the factory thread itself a posted request would wait on itself.
      CreateObject(req);
      req.stream->position = req.position;
      CoUnmarshalInterface(req.stream, IID_IDispatch, reinterpret_cast<void**>(&req.result));
    } else if (PostThreadMessage(m_threadId, TMU_STA_CREATE_OBJECT, 0, reinterpret_cast<LPARAM>(&req)) &&
               WaitForFactoryThread(req.event)) {
      req.stream->position = req.position;
      CoUnmarshalInterface(req.stream, IID_IDispatch, reinterpret_cast<void**>(&req.result));
    }
  }
  req.tag = 0;
  CloseHandle(req.event);
  ReleaseStream(req.stream);
  return req.result;
}

HRESULT COleObjectSTAFactory::XClassFactory::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IClassFactory) {
    AddRef();
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG COleObjectSTAFactory::XClassFactory::AddRef() { return static_cast<ULONG>(++m_pOuter->m_refs); }
ULONG COleObjectSTAFactory::XClassFactory::Release() { return static_cast<ULONG>(--m_pOuter->m_refs); }

HRESULT COleObjectSTAFactory::XClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  IDispatch* disp = nullptr;
  try {
    disp = m_pOuter->CreateObjectOnThread();
  } catch (...) {
    disp = nullptr;
  }
  if (disp == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = disp->QueryInterface(iid, out);
  // The caller holds the only reference; a refused interface leaves none.
  disp->Release();
  return hr;
}

HRESULT COleObjectSTAFactory::XClassFactory::LockServer(bool lock) {
  try {
    if (lock) {
      CAppLock::LockApp();
    } else {
      CAppLock::UnlockApp();
    }
  } catch (...) {
    return E_UNEXPECTED;
  }
  return S_OK;
}
