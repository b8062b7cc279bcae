// The session automation object "HalbrinClientP.HalbrinFns": starts and ends the session loop and
// hands it the UI's frames and connection texts. Its base runs a sequence on a worker drop for a
// caller, synchronously with a time-out or asynchronously with a transaction number.
#pragma once

#include <functional>
#include <string>

#include "SequenceBase.h"
#include "ThreadPuddle.h"
#include "common/StaFactory.h"
#include "platform/objlink.h"

inline constexpr win::CLSID CLSID_HalbrinFns = win::MakeGuid("{3DB2BFAB-9A0B-4B9C-B959-7430FE32C905}");
inline constexpr win::IID DIID_IHalbrinPFns = win::MakeGuid("{2CCFB68A-31E6-4936-9532-2D72DCE589FF}");
inline constexpr win::CLSID CLSID_HalbrinClientApplication = win::MakeGuid("{44D3EB2D-8E09-43B9-8ECA-45B67458BE98}");
inline constexpr win::IID DIID_IHalbrinClientApplication = win::MakeGuid("{A66523E0-2FFE-42C5-86A0-67C64E0AE916}");
constexpr const char* kHalbrinFnsProgId = "HalbrinClientP.HalbrinFns";
constexpr const char* kHalbrinApplicationProgId = "HalbrinClient.Application";

// Dispatch ids of IHalbrinPFns.
constexpr win::DISPID DISPID_StartUp = 1;
constexpr win::DISPID DISPID_ShutDown = 2;
constexpr win::DISPID DISPID_HandleReceive = 3;
constexpr win::DISPID DISPID_PostMsg = 4;
constexpr win::DISPID DISPID_HandleConnect = 5;
constexpr win::DISPID DISPID_GetL2Connect = 0x10001;

constexpr win::DWORD kStartUpTimeoutMs = 120000;
constexpr win::UINT TMU_MTA_CREATE_OBJECT = 0x600;
constexpr std::uint32_t kMtaCreateRequestTag = 0xEA4242EA;

// The factory of the session objects: an apartment thread of its own on which every object of
// the class is created and served.
class COleObjectMTAFactory : public COleObjectSTAFactory {
 public:
  using COleObjectSTAFactory::COleObjectSTAFactory;
};

std::string FormatAsyncTransactionInfo(const char* status, int transaction);

class CLevel1ClientFnsBase : public win::IDispatch {
 public:
  CLevel1ClientFnsBase();
  CLevel1ClientFnsBase(const CLevel1ClientFnsBase&) = delete;
  CLevel1ClientFnsBase& operator=(const CLevel1ClientFnsBase&) = delete;

  win::HRESULT QueryInterface(win::REFIID iid, void** out) override;
  win::ULONG AddRef() override { return ++m_refs; }
  win::ULONG Release() override;

  // The answer: the run's result, an AsyncTransactionInfo, or an error element (9000-9007).
  Bstr RunSequence(const Bstr& params, bool async, CSequenceBase* sequence, CThreadDrop** dropOut, win::DWORD timeoutMs);
  win::IUnknown* GetL2Connect();

  static int LiveObjects();

 protected:
  virtual ~CLevel1ClientFnsBase();
  virtual const char* ClassName() const { return nullptr; }
  virtual void OnFinalRelease();
  virtual bool AnswersInterface(win::REFIID) const { return false; }

  win::ComPtr<IL2InterfaceP> m_pL2;
  win::ComPtr<IConnectionInfoP> m_pConnInfo;

 private:
  std::atomic<win::ULONG> m_refs{1};
};

class CHalbrinFns : public CLevel1ClientFnsBase {
 public:
  // Makes the session sequence that StartUp runs.
  static void SetSessionFactory(std::function<CSequenceBase*()> make);

  Bstr StartUp(const Bstr& params, bool async);
  Bstr ShutDown(const Bstr& params, bool async);
  Bstr HandleReceive(const Bstr& text, bool async);
  void PostMsg(const Bstr& text);
  Bstr HandleConnect(const Bstr& text, bool async);

  win::HRESULT Invoke(win::DISPID id, win::WORD flags, win::DISPPARAMS* params, win::VARIANT* result) override;

 protected:
  const char* ClassName() const override { return "CHalbrinFns"; }
  void OnFinalRelease() override;
  bool AnswersInterface(win::REFIID iid) const override { return iid == DIID_IHalbrinPFns; }

 private:
  bool PostToSession(std::string text);
  CThreadDrop* m_pSessionDrop = nullptr;
};

// The class factory of "HalbrinClientP.HalbrinFns" and the runtime class it creates.
COleObjectMTAFactory& HalbrinFnsFactory();

// Calls one IHalbrinPFns method through IDispatch; the BSTR answer (null for PostMsg).
Bstr CallHalbrinFns(win::IDispatch* fns, win::DISPID id, const Bstr& text, bool async = true);
