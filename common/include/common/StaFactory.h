// The class factory behind every served class: owns an apartment thread on which it creates every
// object of its class, and offers eight callback slots that run code on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/objlink.h"
#include "platform/thread.h"

// Creates one object of a served class: its IDispatch with one reference, or null.
struct CRuntimeClass {
  const char* m_lpszClassName;
  win::IDispatch* (*m_pfnCreateObject)();
};

// callback(record, discard): discard is true when the record is handed over only to be released.
using StaCallback = void (*)(void* record, bool discard);

constexpr win::UINT TMU_STA_CREATE_OBJECT = 0x600;
constexpr win::UINT TMU_STA_REGISTER_CALLBACK = 0x601;
constexpr win::UINT TMU_STA_CALLBACK_SLOT = 0x610;
constexpr int kStaCallbackSlots = 8;
constexpr std::uint32_t kStaCreateRequestTag = 0xEA3232EA;
constexpr std::uint32_t kStaCallbackRequestTag = 0xABBADCCD;
// How long the destructor waits for the factory thread to end.
constexpr win::DWORD kStaThreadEndTimeoutMs = 2000;

struct StaCreateRequest {
  std::uint32_t tag;
  win::HANDLE event;
  win::IStream* stream;
  const CRuntimeClass* objectClass;
  std::uint64_t position;
  win::IDispatch* result;
};

struct StaCallbackRequest {
  std::uint32_t tag;
  win::HANDLE event;
  win::UINT slotMessage;
  StaCallback callback;
  bool result;
};

class COleObjectSTAFactory {
 public:
  COleObjectSTAFactory(const win::CLSID& clsid, const CRuntimeClass* objectClass, bool singleUse, const char* progId);
  virtual ~COleObjectSTAFactory();
  COleObjectSTAFactory(const COleObjectSTAFactory&) = delete;
  COleObjectSTAFactory& operator=(const COleObjectSTAFactory&) = delete;

  virtual bool Register();
  virtual bool UpdateRegistry(bool reg);
  void RegisterServerClass(const char* progId);
  void Revoke();
  // Ends the factory thread (as the destructor does): its callbacks run no more.
  void EndThread();
  bool RegisterCallback(StaCallback callback, win::UINT* message);
  bool AllocCallbackSlot(StaCallback callback, win::UINT* message);
  win::IDispatch* CreateObjectOnThread();

  bool IsRegistered() const { return m_bRegistered; }
  // The factory thread's id; 0 when it has no thread.
  win::DWORD GetThreadId() const { return m_threadId; }
  win::IClassFactory* GetClassFactory() { return &m_xClassFactory; }

  class XClassFactory : public win::IClassFactory {
   public:
    explicit XClassFactory(COleObjectSTAFactory* outer) : m_pOuter(outer) {}
    win::HRESULT QueryInterface(win::REFIID iid, void** out) override;
    win::ULONG AddRef() override;
    win::ULONG Release() override;
    win::HRESULT CreateInstance(win::IUnknown* outer, win::REFIID iid, void** out) override;
    win::HRESULT LockServer(bool lock) override;

   private:
    COleObjectSTAFactory* m_pOuter;
  };

  // What the factory thread uses; shared with it, so that a thread that outlives its factory
  // still finds its slots.
  struct ThreadData {
    const CRuntimeClass* objectClass = nullptr;
    StaCallback slots[kStaCallbackSlots] = {};
  };

 private:
  // Waits for an event set by the factory thread; false when the thread ended first.
  bool WaitForFactoryThread(win::HANDLE event);

  win::DWORD m_dwRegister = 0;
  win::CLSID m_clsid;
  const CRuntimeClass* m_pObjectClass;
  bool m_bSingleUse;
  std::string m_progId;
  bool m_hasProgId;
  bool m_bRegistered = false;
  win::HANDLE m_thread = nullptr;
  win::DWORD m_threadId = 0;
  std::shared_ptr<ThreadData> m_data;
  std::atomic<win::LONG> m_refs{0};
  XClassFactory m_xClassFactory{this};
};
