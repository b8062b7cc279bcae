/*
 * Lets two bridge interfaces be called from a thread other than the one that owns the object. On
 * the calling side a proxy turns each method into a numbered call with typed values; on the owning
 * side the stub listed under that number calls the real method and packs its result. Numbers and
 * value kinds must therefore agree between the proxy, the description table and the interface.
 * RegisterLevel1Interfaces hands both tables to the marshaller and belongs before any marshalling
 * of these interfaces.
 */
#include "Level1Interfaces.h"

using namespace win;

namespace {

// Method numbers start at 3 because slots 0 to 2 belong to IUnknown's own methods.
class ConnectionInfoProxy : public ProxyOf<IConnectionInfoP> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT GetMachineId(LONG* v) override { return GetLong(3, v); }
  HRESULT GetClientId(LONG* v) override { return GetLong(4, v); }
  HRESULT GetSessionKey(LONG* v) override { return GetLong(5, v); }
  HRESULT GetErrorInfo(Bstr* v) override { return GetText(6, v); }
  HRESULT GetSWVersion(Bstr* v) override { return GetText(7, v); }
  HRESULT GetSerialNumber(Bstr* v) override { return GetText(8, v); }

 private:
  // Writes *v only when the call succeeded and brought a value back. Otherwise the caller's
  // variable keeps its old content, so a caller that ignores the result should set a default
  // first, as MachId does with 0.
  HRESULT GetLong(std::uint32_t m, LONG* v) {
    if (!v) return E_INVALIDARG;
    Args out;
    HRESULT hr = Call(m, {}, &out);
    if (SUCCEEDED(hr) && !out.empty()) *v = out[0].lVal;
    return hr;
  }
  HRESULT GetText(std::uint32_t m, Bstr* v) {
    if (!v) return E_INVALIDARG;
    Args out;
    HRESULT hr = Call(m, {}, &out);
    if (SUCCEEDED(hr) && !out.empty()) *v = out[0].bstrVal;
    return hr;
  }
};

IConnectionInfoP* AsInfo(IUnknown* o) { return static_cast<IConnectionInfoP*>(o); }

template <HRESULT (IConnectionInfoP::*Get)(LONG*)>
HRESULT LongStub(IUnknown* o, Args&, Args& out) {
  // The value is packed even when the getter fails: the reply then holds 0 and the failure travels
  // in hr.
  LONG v = 0;
  HRESULT hr = (AsInfo(o)->*Get)(&v);
  out = {VARIANT::I4(v)};
  return hr;
}
template <HRESULT (IConnectionInfoP::*Get)(Bstr*)>
HRESULT TextStub(IUnknown* o, Args&, Args& out) {
  Bstr v;
  HRESULT hr = (AsInfo(o)->*Get)(&v);
  out = {VARIANT::Text(std::move(v))};
  return hr;
}

const InterfaceDesc kConnectionInfoDesc{
    IID_IConnectionInfoP,
    "IConnectionInfoP",
    {{3, "GetMachineId", {}, {ArgKind::I4}, LongStub<&IConnectionInfoP::GetMachineId>},
     {4, "GetClientId", {}, {ArgKind::I4}, LongStub<&IConnectionInfoP::GetClientId>},
     {5, "GetSessionKey", {}, {ArgKind::I4}, LongStub<&IConnectionInfoP::GetSessionKey>},
     {6, "GetErrorInfo", {}, {ArgKind::Text}, TextStub<&IConnectionInfoP::GetErrorInfo>},
     {7, "GetSWVersion", {}, {ArgKind::Text}, TextStub<&IConnectionInfoP::GetSWVersion>},
     {8, "GetSerialNumber", {}, {ArgKind::Text}, TextStub<&IConnectionInfoP::GetSerialNumber>}},
    [](ProxyCore* c) { return MakeProxy<ConnectionInfoProxy>(c, &kConnectionInfoDesc); }};

class L2Proxy : public ProxyOf<IL2InterfaceP> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT XmlNotify(const Bstr& text) override { return Call(3, {VARIANT::Text(text)}); }
  HRESULT GetL2Id(LONG* id) override {
    if (!id) return E_INVALIDARG;
    Args out;
    HRESULT hr = Call(4, {}, &out);
    if (SUCCEEDED(hr) && !out.empty()) *id = out[0].lVal;
    return hr;
  }
};

const InterfaceDesc kL2Desc{
    IID_IL2InterfaceP,
    "IL2InterfaceP",
    {{3, "XmlNotify", {ArgKind::Text}, {},
      [](IUnknown* o, Args& in, Args&) { return static_cast<IL2InterfaceP*>(o)->XmlNotify(in[0].bstrVal); }},
     {4, "GetL2Id", {}, {ArgKind::I4},
      [](IUnknown* o, Args&, Args& out) {
        LONG id = 0;
        HRESULT hr = static_cast<IL2InterfaceP*>(o)->GetL2Id(&id);
        out = {VARIANT::I4(id)};
        return hr;
      }}},
    [](ProxyCore* c) { return MakeProxy<L2Proxy>(c, &kL2Desc); }};

}  // namespace

void RegisterLevel1Interfaces() {
  // The static's initializer runs once, even when several threads get here together, so each
  // description is registered a single time.
  static const bool done = [] {
    RegisterInterface(&kConnectionInfoDesc);
    RegisterInterface(&kL2Desc);
    RegisterDispInterface(DIID_IL2NotifyInterfaceP, "IL2NotifyInterfaceP");
    return true;
  }();
  (void)done;
}
