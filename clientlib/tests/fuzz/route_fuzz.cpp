// Documents from anywhere through the router's envelope handling: ids read and written, the
// notification element, the parameter walk, the registry (register, dispatch, unregister), the
// connection status text and the masking of secrets. Nothing may crash or read out of bounds, and
// a client channel's mark on a document is the one read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MachConnMgr.h"
#include "NotifyRegistry.h"
#include "Router.h"
#include "xmlutil/SecretMask.h"
#include "xmlutil/XmlScanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bstr doc(std::string(reinterpret_cast<const char*>(data), size));
  MaskSecrets(std::string_view(*doc));
  GetClientIdFromDoc(doc);
  GetMachIdFromDoc(doc);
  GetMachConnIdFromDoc(doc);
  Bstr copy = doc;
  AddClientIdToDoc(copy, 0x10000001);
  AddMachIdToDoc(copy, 0x50000001);
  AddMachConnIdToDoc(copy, 0x70000001);
  InsertMachIdBlock(copy, 0x50000002);
  // A client channel's document reads back as that channel's, whatever its sender wrote.
  Bstr sent = doc;
  if (GetRootName(doc) == Bstr("TarnelDoc") && SetSenderClientId(sent, 0x10000001) &&
      GetClientIdFromDoc(sent) != 0x10000001) {
    __builtin_trap();
  }
  Bstr notify = doc;
  AppendNotifyResponse(notify, "RegisterForNotifyResp");
  InsertReturnValue(notify, Bstr("<Status>Ok</Status>"));
  ParameterCursor cursor;
  for (Bstr v = FindFirstParameterValue(doc, "/TarnelDoc/TarnelNotifyRequest/kivoreq:ParameterList/", "value", cursor); v;
       v = NextParameterValue(doc, cursor)) {
  }
  for (int code = 0; code <= 6; ++code) BuildConnectionStatusDoc(code, doc);
  // Deliveries find no router thread here and are dropped with a record.
  CNotifyRegistry registry(0xFFFFFFFE);
  const std::uint32_t id = registry.RegisterForNotify(doc);
  registry.DispatchNotifyResponse(doc);
  registry.DropClient(GetClientIdFromDoc(doc));
  registry.UnregisterForNotify(id);
  return 0;
}
