/*
 * Carries calls on the router's interfaces across apartments and processes. On the caller's side a
 * proxy packs a call into a slot number and a list of variants; on the object's side the matching
 * entry of an interface description unpacks them and calls the real object. Both halves must agree
 * on slots, argument order and kinds, so a changed method needs its proxy and its description
 * changed together. RegisterTarnelInterfaces makes the descriptions known and has to run before
 * the first call. Events take another way, through IDispatch.
 */
#include "clientlib/TarnelClientLibP.h"

#include <mutex>

namespace tarnel {

using win::Args;
using win::ArgKind;
using win::InterfaceDesc;
using win::ProxyCore;
using win::ProxyOf;
using win::VARIANT;

namespace {

// Slot 3 is the first after IUnknown's three methods, 0 to 2.
class XmlNotifyProxy : public ProxyOf<IKivoXmlNotifyP> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT XmlNotify(const Bstr& message, std::int32_t magic) override {
    // The stub reads these by position, the text as in[0] and the number as in[1].
    return Call(3, {VARIANT::Text(message), VARIANT::I4(magic)});
  }
};

// An out interface pointer from a call's results (a new reference for the caller).
HRESULT TakeInterface(HRESULT hr, Args& out, IUnknown** iFace) {
  *iFace = nullptr;
  // Detach hands over the reference without releasing it, so it outlives the result list. A call
  // may succeed and still bring no pointer, so callers have to check *iFace as well as the result.
  if (win::SUCCEEDED(hr) && !out.empty() && out[0].punkVal) *iFace = out[0].punkVal.Detach();
  return hr;
}

// The four getters differ only in their slot, so they share Get.
class XmlServiceProxy : public ProxyOf<IKivoXmlServiceP> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT GetClientInterface(IUnknown** iFace) override { return Get(3, iFace); }
  HRESULT GetMachineInterface(IUnknown** iFace) override { return Get(4, iFace); }
  HRESULT GetBasicInterface(IUnknown** iFace) override { return Get(5, iFace); }
  HRESULT GetConnMgrInterface(IUnknown** iFace) override { return Get(6, iFace); }

 private:
  HRESULT Get(std::uint32_t slot, IUnknown** iFace) {
    // Refused before the call is sent, as the other side would otherwise make an object that
    // nobody could receive.
    if (iFace == nullptr) return win::E_INVALIDARG;
    Args out;
    // The call is an argument here, so it has finished and filled out before TakeInterface starts
    // to read it.
    return TakeInterface(Call(slot, {}, &out), out, iFace);
  }
};

class MachConnMgrProxy : public ProxyOf<IMachConnMgrP> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT OpenMachConnection(const Bstr& connInfo, Bstr* ret) override { return WithText(3, connInfo, ret); }
  HRESULT CloseMachConnection(const Bstr& connectID) override { return Call(4, {VARIANT::Text(connectID)}); }
  HRESULT Reconnect(const Bstr& connInfo, Bstr* ret) override { return WithText(5, connInfo, ret); }

 private:
  // Shared by the two methods that send one text and get one back.
  HRESULT WithText(std::uint32_t slot, const Bstr& in, Bstr* ret) {
    if (ret == nullptr) return win::E_POINTER;
    Args out;
    // Whatever the outcome, *ret is overwritten: a failed call or one without results leaves a
    // default Bstr, so no old text is mistaken for an answer. A text that comes with a failure is
    // dropped.
    HRESULT hr = Call(slot, {VARIANT::Text(in)}, &out);
    *ret = win::SUCCEEDED(hr) && !out.empty() ? out[0].bstrVal : Bstr();
    return hr;
  }
};

const InterfaceDesc& XmlNotifyDesc();
const InterfaceDesc& XmlServiceDesc();
const InterfaceDesc& MachConnMgrDesc();

// The static is built once, on first use, and lives until the program ends, so its address can be
// kept by the marshaller and by proxies. The factory lambda calls this function again only when a
// proxy is made, after the static is complete.
const InterfaceDesc& XmlNotifyDesc() {
  static const InterfaceDesc d{
      IID_IKivoXmlNotifyP,
      "IKivoXmlNotifyP",
      {{3, "XmlNotify", {ArgKind::Text, ArgKind::I4}, {},
        [](IUnknown* o, Args& in, Args&) -> HRESULT {
          // The cast does no lookup, so o must already be the object's pointer for this very
          // interface.
          return static_cast<IKivoXmlNotifyP*>(o)->XmlNotify(in[0].bstrVal, in[1].lVal);
        }}},
      [](ProxyCore* c) { return win::MakeProxy<XmlNotifyProxy>(c, &XmlNotifyDesc()); }};
  return d;
}

// The method is a template argument, so each getter gets a plain function of its own that fits the
// description's table.
template <HRESULT (IKivoXmlServiceP::*Get)(IUnknown**)>
HRESULT ServiceStub(IUnknown* o, Args&, Args& out) {
  IUnknown* made = nullptr;
  HRESULT hr = (static_cast<IKivoXmlServiceP*>(o)->*Get)(&made);
  // A result is added even when the getter failed, as a null pointer, so the list has the one
  // value that the description declares. The getter's own reference is given back next, which
  // relies on the variant holding one itself.
  out.push_back(VARIANT::Unknown(made));
  if (made != nullptr) made->Release();
  return hr;
}

const InterfaceDesc& XmlServiceDesc() {
  static const InterfaceDesc d{
      IID_IKivoXmlServiceP,
      "IKivoXmlServiceP",
      {{3, "GetClientInterface", {}, {ArgKind::Unknown}, ServiceStub<&IKivoXmlServiceP::GetClientInterface>},
       {4, "GetMachineInterface", {}, {ArgKind::Unknown}, ServiceStub<&IKivoXmlServiceP::GetMachineInterface>},
       {5, "GetBasicInterface", {}, {ArgKind::Unknown}, ServiceStub<&IKivoXmlServiceP::GetBasicInterface>},
       {6, "GetConnMgrInterface", {}, {ArgKind::Unknown}, ServiceStub<&IKivoXmlServiceP::GetConnMgrInterface>}},
      [](ProxyCore* c) { return win::MakeProxy<XmlServiceProxy>(c, &XmlServiceDesc()); }};
  return d;
}

// Serves OpenMachConnection and Reconnect, which have the same signature. CloseMachConnection
// returns no text and has its own lambda below.
template <HRESULT (IMachConnMgrP::*Fn)(const Bstr&, Bstr*)>
HRESULT MgrTextStub(IUnknown* o, Args& in, Args& out) {
  Bstr ret;
  HRESULT hr = (static_cast<IMachConnMgrP*>(o)->*Fn)(in[0].bstrVal, &ret);
  out.push_back(VARIANT::Text(ret));
  return hr;
}

// The slots 3, 4 and 5 repeat those in MachConnMgrProxy; a mismatch would reach the wrong method.
const InterfaceDesc& MachConnMgrDesc() {
  static const InterfaceDesc d{
      IID_IMachConnMgrP,
      "IMachConnMgrP",
      {{3, "OpenMachConnection", {ArgKind::Text}, {ArgKind::Text}, MgrTextStub<&IMachConnMgrP::OpenMachConnection>},
       {4, "CloseMachConnection", {ArgKind::Text}, {},
        [](IUnknown* o, Args& in, Args&) -> HRESULT {
          return static_cast<IMachConnMgrP*>(o)->CloseMachConnection(in[0].bstrVal);
        }},
       {5, "Reconnect", {ArgKind::Text}, {ArgKind::Text}, MgrTextStub<&IMachConnMgrP::Reconnect>}},
      [](ProxyCore* c) { return win::MakeProxy<MachConnMgrProxy>(c, &MachConnMgrDesc()); }};
  return d;
}

}  // namespace

void RegisterTarnelInterfaces() {
  static std::once_flag once;
  // A thread that comes while another is registering waits until all are done, so on return the
  // interfaces are ready for whoever called.
  std::call_once(once, [] {
    win::RegisterInterface(&XmlNotifyDesc());
    win::RegisterInterface(&XmlServiceDesc());
    win::RegisterInterface(&MachConnMgrDesc());
    // Dispatch interfaces need only an id and a name: their calls go through Invoke, so there are
    // no slots to describe.
    win::RegisterDispInterface(DIID_IMachConnMgrNotifyP, "IMachConnMgrNotifyP");
    win::RegisterDispInterface(DIID_ITarnelClientLibP, "ITarnelClientLibP");
    win::RegisterDispInterface(DIID_IBasicInterfaceP, "IBasicInterfaceP");
    win::RegisterDispInterface(DIID_IL2NotifyInterfaceP, "IL2NotifyInterfaceP");
  });
}

HRESULT FireConnStatusChange(IUnknown* sink, const Bstr& connectID, const Bstr& status) {
  if (sink == nullptr) return win::E_POINTER;
  win::DISPPARAMS params;
  // The arguments stand in declared order, connectID and then status, and both are texts, so
  // swapping them would give no type error.
  params.args.push_back(VARIANT::Text(connectID));
  params.args.push_back(VARIANT::Text(status));
  // No QueryInterface is made, so the sink passed in must already be its IDispatch pointer. A null
  // result pointer is given because the event has no return value.
  return static_cast<win::IDispatch*>(sink)->Invoke(DISPID_ConnStatusChange, win::DISPATCH_METHOD, &params, nullptr);
}

}  // namespace tarnel
