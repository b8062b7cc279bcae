// TarnelMachSvcs: machine services, one process per machine connection, started by the router
// with "/Embedding" (its document class is single use).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <QApplication>

#include "CLibConn.h"
#include "MachSvcsDlg.h"
#include "apixdr/XdrLookup.h"
#include "common/App.h"
#include "common/AppLock.h"
#include "common/Logger.h"
#include "common/XmlConfig.h"
#include "link/RpcNotify.h"
#include "link/UsbLinkDriver.h"
#include "platform/module_path.h"
#include "platform/qtloop.h"
#include "platform/registry.h"
#include "platform/serial.h"
#include "service/CallData.h"
#include "service/RpcApmt.h"

using namespace win;

namespace {

// A settings folder named by the environment (tests): config.xml through the registry value,
// ports.ini and the driver extension's settings (MorvKivoSetup32.ini, used by a private copy of
// the extension); otherwise all are found beside the program.
std::optional<devlink::DriverExtension> UseSettingsFolder() {
  const char* dir = std::getenv("COPIER_SETTINGS_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  std::string folder = dir;
  SetRegistryFile(folder + "/registry.ini");
  SetCommPortSettingsFile(folder + "/ports.ini");
  const std::string extensionSettings = folder + "/MorvKivoSetup32.ini";
  if (!std::filesystem::exists(extensionSettings)) return std::nullopt;
  std::string error;
  std::optional<devlink::DriverExtension> extension =
      devlink::DriverExtension::LoadCopy(folder + "/extension", extensionSettings, &error);
  if (!extension) PostLogMessage(LOG_TYPE_ERROR, "TarnelMachSvcs : the driver extension's settings are not used", error.c_str());
  return extension;
}

// Started by COM: the main thread runs until the router lets go of the document.
void RunEmbedded(CRPCApmt& apmt) {
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_UNLOCKED_AND_OUT) {
      // The router let go of the document: the session ends with the process.
      apmt.Shutdown(false);
      break;
    }
    DispatchMessage(&msg);
  }
}

// Started by hand: one document object of its own (so the process attaches to the router itself)
// and the manual dialog, served with the main thread's queue inside Qt's loop; the program ends
// when the dialog closes.
void RunByHand(int argc, char** argv, CRPCApmt& apmt, COleObjectSTAFactory& factory) {
  qtloop::UseOffscreenWithoutDisplay();
  QApplication qapp(argc, argv);
  qtloop::MessagePump pump;
  ComPtr<IUnknown> document;
  if (FAILED(factory.GetClassFactory()->CreateInstance(nullptr, IID_IUnknown, document.OutVoid())))
    PostLogMessage(LOG_TYPE_ERROR, "TarnelMachSvcs : the document object could not be made");
  // Every object released: the session is shut down; the dialog stays until it is closed.
  SetThreadMessageHandler([&apmt](const MSG& m) -> LRESULT {
    if (m.message == WM_UNLOCKED_AND_OUT) apmt.Shutdown(false);
    return 0;
  });
  {
    CTarnelMachSvcsDlg dialog({[&apmt](const std::string& text) { return apmt.StartSession(text, false); },
                               [&apmt] { return apmt.StopSession(false, false); },
                               [&apmt] { return apmt.RestartSession(std::nullopt, false); },
                               [&apmt] { return apmt.Shutdown(false); }});
    dialog.show();
    dialog.exec();
  }
  SetThreadMessageHandler(nullptr);
  document.Reset();
}

}  // namespace

int main(int argc, char** argv) {
  bool embedding = false;
  for (int i = 1; i < argc; ++i)
    embedding = embedding || std::strcmp(argv[i], "/Embedding") == 0 || std::strcmp(argv[i], "-Embedding") == 0;
  if (!RuntimeFolderServes("TarnelMachSvcs")) return 1;
  CWinApp app;
  CoInitialize();
  tarnel::RegisterTarnelInterfaces();
  SetLogAppName("TarnelMachSvcs");
  RegisterWithLogServer();
  const std::optional<devlink::DriverExtension> extension = UseSettingsFolder();

  XmlConfig config;
  const std::string apiPath = config.GetString("PathSettings", "APIPath", ModuleDirectory());
  CCallData::LoadCatalogue(apiPath);
  CReturnData::LoadCatalogue(apiPath);
  XdrCodecLibrary codecs;
  if (!codecs.Load(apiPath + "/Support/libYarroApiXdr.so"))
    PostLogMessage(LOG_TYPE_ERROR, "TarnelMachSvcs : the codec library is missing", codecs.Error());
  devlink::SetCodecResolver([&codecs](const std::string& name) { return codecs.Find(name); });
  PostLogMessage(LOG_TYPE_TRACE, "Special Comm Error tracking build V10");

  int status = 0;
  {
    CRPCApmt apmt(&PostOutFromCore, [&extension](devlink::DriverKind kind, devlink::CDriverBoxSupport* support)
                                        -> std::unique_ptr<devlink::CDriverBaseClass> {
      if (kind == devlink::DriverKind::usb && extension)
        return std::make_unique<devlink::CVoskUsbDriver>(support, *extension);
      return devlink::CDriverBox::MakeDriver(kind, support);
    });
    apmt.disconnect = [] { return CCLibConn::Disconnect(false); };
    CConvertFromXml converter(&apmt, apiPath);
    SetProcessConverter(&converter);
    COleObjectSTAFactory factory(tarnel::CLSID_TarnelMachSvcsDoc, &CCLibConn::kAttachedClass, true,
                                 tarnel::kMachSvcsDocProgId);
    CCLibConn::SetFactory(&factory);
    if (!factory.Register()) {
      PostLogMessage(LOG_TYPE_ERROR, "TarnelMachSvcs : the document class could not be registered");
      status = 1;
    } else if (embedding) {
      RunEmbedded(apmt);
    } else {
      RunByHand(argc, argv, apmt, factory);
    }
    SetProcessConverter(nullptr);
    factory.Revoke();
    CCLibConn::SetFactory(nullptr);
  }
  devlink::SetCodecResolver(nullptr);
  CCallData::UnloadCatalogue();
  CReturnData::UnloadCatalogue();
  ShutdownLogging();
  return status;
}
