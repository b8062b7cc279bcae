/*
 * Counts the references and answers the interface queries of a whole object, asking the derived
 * class's overrides for the interfaces and connection points it doesn't know itself.
 */
#include "CmdTarget.h"

using namespace win;

HRESULT CCmdTarget::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IDispatch) {
    *out = static_cast<IDispatch*>(this);
  } else if (iid == IID_IConnectionPointContainer) {
    *out = static_cast<IConnectionPointContainer*>(this);
  } else {
    *out = GetInterface(iid);
  }
  if (*out == nullptr) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG CCmdTarget::Release() {
  // The new count is kept in a local because OnFinalRelease may delete the object, and refs_ with
  // it.
  const ULONG n = --refs_;
  if (n == 0) OnFinalRelease();
  return n;
}

HRESULT CCmdTarget::FindConnectionPoint(REFIID iid, IConnectionPoint** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ConnectionPoint* cp = GetConnectionPoint(iid);
  if (cp == nullptr) return CONNECT_E_NOCONNECTION;
  cp->AddRef();
  *out = cp;
  return S_OK;
}
