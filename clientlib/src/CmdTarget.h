// Base of the router's objects: one reference count and one identity for every interface of the
// object, an automation face (IDispatch) and its connection points.
#pragma once

#include <atomic>

#include "platform/objlink.h"

class CCmdTarget : public win::IDispatch, public win::IConnectionPointContainer {
 public:
  CCmdTarget(const CCmdTarget&) = delete;
  CCmdTarget& operator=(const CCmdTarget&) = delete;

  win::HRESULT QueryInterface(win::REFIID iid, void** out) override;
  win::ULONG AddRef() override { return ++refs_; }
  win::ULONG Release() override;
  // A reference taken only while the object still has one: a walk of a list of objects may meet
  // one whose last reference is going on another thread.
  bool TryAddRef() {
    win::ULONG n = refs_.load();
    while (n != 0 && !refs_.compare_exchange_weak(n, n + 1)) {
    }
    return n != 0;
  }
  win::HRESULT Invoke(win::DISPID, win::WORD, win::DISPPARAMS*, win::VARIANT*) override {
    return win::DISP_E_MEMBERNOTFOUND;
  }
  win::HRESULT FindConnectionPoint(win::REFIID iid, win::IConnectionPoint** out) override;

  // The object's identity, as the connection points' owner.
  win::IUnknown* Identity() { return static_cast<win::IDispatch*>(this); }

 protected:
  CCmdTarget() = default;
  virtual ~CCmdTarget() = default;
  // The object's own interfaces (not yet referenced), or null.
  virtual void* GetInterface(win::REFIID) { return nullptr; }
  virtual win::ConnectionPoint* GetConnectionPoint(win::REFIID) { return nullptr; }
  // Runs when the count reaches zero; deletes the object.
  virtual void OnFinalRelease() { delete this; }

 private:
  std::atomic<win::ULONG> refs_{1};
};

// IUnknown of a further interface base, forwarded to the object's one count and identity.
#define CMDTARGET_FORWARD_IUNKNOWN                                                                       \
  win::HRESULT QueryInterface(win::REFIID iid, void** out) override { return CCmdTarget::QueryInterface(iid, out); } \
  win::ULONG AddRef() override { return CCmdTarget::AddRef(); }                                          \
  win::ULONG Release() override { return CCmdTarget::Release(); }
