// A small interface, its object and its marshalling description, for the tests.
#pragma once

#include <atomic>
#include <string>

#include "platform/objlink.h"

namespace testobj {

using namespace win;

extern const IID IID_ITestObj;
extern const IID DIID_ITestEvents;  // dispatch id 1 OnText(text)
extern const CLSID CLSID_TestMulti;
extern const CLSID CLSID_TestSingle;

struct ITestObj : IUnknown {
  virtual HRESULT Echo(const Bstr& text, Bstr* out) = 0;          // 3
  virtual HRESULT Add(std::int32_t a, std::int32_t b, std::int32_t* sum) = 0;  // 4
  virtual HRESULT GetPid(std::int32_t* pid) = 0;                // 5
  virtual HRESULT SetPeer(IUnknown* peer) = 0;                  // 6
  virtual HRESULT CallPeer(const Bstr& text, Bstr* out) = 0;           // 7: the peer's Echo
  virtual HRESULT Fire(const Bstr& text) = 0;                          // 8: OnText to every sink
  virtual HRESULT GetThread(std::int32_t* id) = 0;              // 9
  virtual HRESULT IsNull(const Bstr& text, bool* isNull) = 0;          // 10
  virtual HRESULT SinkCount(std::int32_t* n) = 0;               // 11
  virtual HRESULT CallPeerPeer(const Bstr& text, Bstr* out) = 0;  // 12: the peer's CallPeer
  virtual HRESULT Busy(std::int32_t ms) = 0;                      // 13: keeps its thread running

 protected:
  ~ITestObj() = default;
};

// Makes the interfaces known to the marshaller.
void RegisterTestInterfaces();

// Objects alive in this process.
extern std::atomic<int> g_liveObjects;

// The object: ITestObj, IConnectionPointContainer with DIID_ITestEvents. Calls onLast when the
// last object of the process goes.
ITestObj* NewTestObj();
void SetOnLastObject(void (*fn)());
void SetOnObjectDestroyed(void (*fn)(ITestObj*));

// A sink that records OnText calls (dispatch interface DIID_ITestEvents).
class Sink : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT Invoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) override;

  std::mutex lock;
  std::vector<std::string> texts;
  std::atomic<int> threadOfLastCall{0};

 protected:
  virtual ~Sink() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace testobj
