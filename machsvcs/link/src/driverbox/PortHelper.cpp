/*
 * Reaches the port helper, a COM object, through its dispatch interface. ConnectToZindle takes the
 * active helper if there is one and otherwise has COM create it; WakePortHelper then initializes
 * it and has it list the communication ports. The calling thread must have COM initialized.
 */
#include "link/PortHelper.h"

#include <cstdio>

#include "common/Logger.h"
#include "platform/objlink.h"
#include "porthelper/ZindleP.h"

using namespace win;

namespace devlink {

namespace {

// IZindleP over the helper's dispatch interface. A failed call (a helper that is gone or refuses
// the call) is logged and counts as false.
class ZindleDispatch : public IZindleP {
 public:
  explicit ZindleDispatch(ComPtr<IDispatch> disp) : disp_(std::move(disp)) {}

  bool InitializeServer() override {
    VARIANT result;
    if (!Call(DISPID_InitializeServer, "InitializeServer", &result)) return false;
    // An answer of another type counts as a refusal.
    return result.vt == VT_BOOL && result.boolVal;
  }
  void EnumCommunicationPorts() override {
    VARIANT result;
    Call(DISPID_EnumCommunicationPorts, "EnumCommunicationPorts", &result);
  }

 private:
  bool Call(DISPID id, const char* name, VARIANT* result) {
    DISPPARAMS none;
    const HRESULT hr = disp_->Invoke(id, DISPATCH_METHOD, &none, result);
    if (SUCCEEDED(hr)) return true;
    char text[96];
    std::snprintf(text, sizeof text, "Zindle : %s failed 0x%08x", name, static_cast<unsigned>(hr));
    PostLogMessage(LOG_TYPE_ERROR, text);
    return false;
  }
  ComPtr<IDispatch> disp_;
};

std::shared_ptr<IZindleP> Wrap(const ComPtr<IUnknown>& unk) {
  ComPtr<IDispatch> disp;
  // Without an object, or without the helper's own interface on it, there is no helper.
  if (!unk || FAILED(unk.As(DIID_IZindleP, &disp))) return nullptr;
  return std::make_shared<ZindleDispatch>(std::move(disp));
}

}  // namespace

std::shared_ptr<IZindleP> ConnectToZindle() {
  RegisterZindleInterfaces();
  ComPtr<IUnknown> unk;
  if (SUCCEEDED(GetActiveObject(CLSID_ZindleP, nullptr, unk.Out()))) {
    // An active object that lacks the interface is passed over, and a new one is created below.
    if (auto helper = Wrap(unk)) return helper;
  }
  if (FAILED(CoCreateInstance(CLSID_ZindleP, nullptr, CLSCTX_ALL, IID_IUnknown, unk.OutVoid()))) return nullptr;
  OleRun(unk.get());
  return Wrap(unk);
}

bool WakePortHelper(IZindleP& helper) {
  // The ports are listed only on an initialized server. A failed listing is logged but does not
  // change the result.
  if (!helper.InitializeServer()) return false;
  helper.EnumCommunicationPorts();
  return true;
}

}  // namespace devlink
