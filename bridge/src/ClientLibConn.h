// The comm pump's link to the router's client channel: the router's service object, the client
// channel, and the sink through which the router delivers its documents.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "CommPump.h"
#include "clientlib/TarnelClientLibP.h"

// Obtains the router's service object: the running one, else a new one (started on demand).
// Without one, *problem (when given) says why, and *refused whether a running router was reached
// and closed the connection unanswered (it serves no more of them: a program of this PC that does
// not answer, not a router that could not be started).
win::ComPtr<tarnel::IKivoXmlServiceP> GetRouterService(std::string* problem = nullptr, bool* refused = nullptr);

class CClientLibConn : public IRouterLink {
 public:
  CClientLibConn();
  ~CClientLibConn() override;

  bool Connect() override;
  bool SendInit() override;
  bool SendToClientLib(const Bstr& text) override;
  void Disconnect() override;
  bool SinkReleased() override { return *m_pSinkGone; }
  bool IsCut() override;

 private:
  std::uint32_t m_dwCookie = 0;
  win::ComPtr<tarnel::IKivoXmlServiceP> m_pService;
  win::ComPtr<tarnel::IKivoXmlNotifyP> m_pClientChannel;
  win::ComPtr<win::IUnknown> m_pSink;
  std::shared_ptr<std::atomic<bool>> m_pSinkGone = std::make_shared<std::atomic<bool>>(true);
};
