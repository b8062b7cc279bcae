// The document object through which the router talks to the process, the converter thread that
// takes each incoming text, and the one road out of the process.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "clientlib/TarnelClientLibP.h"
#include "common/StaFactory.h"
#include "common/TurnQueue.h"
#include "platform/thread.h"
#include "service/XmlRequest.h"

inline constexpr win::UINT TMU_CONVERT_REQUEST = 0x701;
inline constexpr win::UINT TMU_CONVERT_RELOAD_SCHEMAS = 0x702;
inline constexpr win::DWORD kReloadSchemasWaitMs = 10000;
inline constexpr win::DWORD kDisconnectWaitMs = 10000;
inline constexpr win::DWORD kConverterStopWaitMs = 3000;

// The only way out of the process for any text: handed to the document factory's thread, which
// calls the router. False when there is no road (the text is dropped).
bool PostOutFromCore(const std::string& text);

class CCLibConn final : public win::IDispatch, public tarnel::IKivoXmlNotifyP {
 public:
  // Made on the document factory's thread; attaches to the router's application object.
  CCLibConn();
  static const CRuntimeClass kClass;
  // The class the program serves: no object when it could not attach to the router.
  static const CRuntimeClass kAttachedClass;
  // The factory whose thread runs the output and disconnect slots (set once by the program).
  static void SetFactory(COleObjectSTAFactory* factory);
  // Sends ConnectionStatus "shutdown_complete" and removes the advise, on the factory's thread.
  static bool Disconnect(bool async);

  win::HRESULT QueryInterface(win::REFIID iid, void** out) override;
  win::ULONG AddRef() override { return ++refs_; }
  win::ULONG Release() override;
  win::HRESULT Invoke(win::DISPID, win::WORD, win::DISPPARAMS*, win::VARIANT*) override {
    return win::DISP_E_MEMBERNOTFOUND;
  }
  win::HRESULT XmlNotify(const Bstr& message, std::int32_t magic) override;

 private:
  ~CCLibConn();
  bool SendToRouter(const std::string& text);
  bool Unadvise();
  static void OnOutputSlot(void* record, bool discard);
  static void OnDisconnectSlot(void* record, bool discard);

  std::atomic<win::ULONG> refs_{1};
  win::ComPtr<tarnel::IKivoXmlServiceP> service_;
  win::ComPtr<win::IUnknown> machineUnknown_;
  win::ComPtr<tarnel::IKivoXmlNotifyP> machine_;
  std::uint32_t cookie_ = 0;
};

// The converter thread: one request at a time, the next from each waiting client in turn, each
// client's in its order, so that a client with many waiting holds up only its own. A client's text
// that would take what it has waiting in the process past its bound (the host's ClientBytes) is
// refused at once; the router's word that a client has gone drops what it has waiting.
class CConvertFromXml {
 public:
  CConvertFromXml(ConverterHost* host, std::string apiPath);
  ~CConvertFromXml();
  // Hands the text to the converter thread, or refuses it (answered with 9007, without its
  // parameters), or drops it (its client has gone); false (text dropped) when it cannot.
  bool PostInFromCore(const std::string& text);
  // Has the converter thread build its schema cache again, between two requests; true once it
  // has, false when it could not, or did not within kReloadSchemasWaitMs.
  bool ReloadSchemas();

 private:
  struct Text {
    std::string client;
    std::string text;
  };
  win::DWORD ThreadMain();
  bool Admit(const std::string& client, const std::string& text);
  void ClientGone(const std::string& client);
  ConverterHost* host_;
  std::string apiPath_;
  win::HANDLE thread_ = nullptr;
  win::HANDLE ready_ = nullptr;
  std::atomic<win::DWORD> threadId_{0};
  common::TurnQueue<std::string, Text> waiting_;  // one posted message for each text in it
};

// The converter of the process (set by the program before any document object exists).
void SetProcessConverter(CConvertFromXml* converter);
