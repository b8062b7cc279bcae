/*
 * Finds or starts the router's COM service object, takes its client channel and advises a sink
 * there, so that documents flow both ways: SendToClientLib calls out through the channel, and the
 * sink hands what comes in to CCommPump::OnRouterText. Connect must succeed before SendInit, and
 * sending works only once the advise has left a nonzero cookie. Disconnect undoes the advise, or
 * just drops the references when the link is already cut.
 */
#include "ClientLibConn.h"

#include <cstdio>

#include "BridgeLog.h"

using namespace win;
using tarnel::IKivoXmlNotifyP;
using tarnel::IKivoXmlServiceP;

namespace {

// The router's deliveries arrive here, on the comm-pump thread.
class XXmlEntryPt : public ComObject<IKivoXmlNotifyP, tarnel::IID_IKivoXmlNotifyP> {
 public:
  // The flag is shared with the link, which can therefore still read it after the sink is deleted;
  // it turns true when the sink's last reference goes.
  explicit XXmlEntryPt(std::shared_ptr<std::atomic<bool>> gone) : m_gone(std::move(gone)) { *m_gone = false; }
  ~XXmlEntryPt() override { *m_gone = true; }
  HRESULT XmlNotify(const Bstr& message, std::int32_t) override {
    if (message) CCommPump::OnRouterText(message);
    return S_OK;
  }

 private:
  std::shared_ptr<std::atomic<bool>> m_gone;
};

}  // namespace

ComPtr<IKivoXmlServiceP> GetRouterService(std::string* problem, bool* refused) {
  if (refused) *refused = false;
  tarnel::RegisterTarnelInterfaces();
  ComPtr<IKivoXmlServiceP> service;
  ComPtr<IUnknown> unk;
  if (SUCCEEDED(GetActiveObject(tarnel::kServiceProgId, unk.Out())) && unk &&
      SUCCEEDED(unk.As(tarnel::IID_IKivoXmlServiceP, &service))) {
    return service;
  }
  unk.Reset();
  const auto fail = [problem](const std::string& why) {
    if (problem) *problem = why;
    return nullptr;
  };
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(tarnel::kServiceProgId, &clsid))) return fail(ActivationProblem());
  constexpr DWORD kContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
  HRESULT hr = CoCreateInstance(clsid, nullptr, kContext, IID_IUnknown, unk.OutVoid());
  // Set before the failure return, so a caller can tell a closed connection from any other
  // activation failure.
  if (refused) *refused = hr == RPC_E_DISCONNECTED;
  if (FAILED(hr)) return fail(ActivationProblem());
  if (FAILED(hr = OleRun(unk.get())) || FAILED(hr = unk.As(tarnel::IID_IKivoXmlServiceP, &service))) {
    char text[96];
    std::snprintf(text, sizeof text, "its service object is not usable (0x%08x)", static_cast<unsigned>(hr));
    return fail(text);
  }
  return service;
}

CClientLibConn::CClientLibConn() = default;

CClientLibConn::~CClientLibConn() { Disconnect(); }

bool CClientLibConn::Connect() {
  m_pService = GetRouterService();
  return static_cast<bool>(m_pService);
}

bool CClientLibConn::SendInit() {
  if (!m_pService) return false;
  m_pSink = ComPtr<IUnknown>::Adopt(static_cast<IKivoXmlNotifyP*>(new XXmlEntryPt(m_pSinkGone)));
  ComPtr<IUnknown> channel;
  if (FAILED(m_pService->GetClientInterface(channel.Out())) || !channel ||
      FAILED(channel.As(tarnel::IID_IKivoXmlNotifyP, &m_pClientChannel))) {
    m_pSink.Reset();
    return false;
  }
  if (!AfxConnectionAdvise(m_pClientChannel.get(), tarnel::IID_IKivoXmlNotifyP, m_pSink.get(), true, &m_dwCookie)) {
    m_pSink.Reset();
    m_dwCookie = 0;
    return false;
  }
  // Init goes last because SendToClientLib refuses a text while the cookie is 0.
  SendToClientLib(Bstr("<ClientReq>\n\t<type>Init</type>\n\t<data/>\n</ClientReq>\n"));
  return true;
}

bool CClientLibConn::SendToClientLib(const Bstr& text) {
  if (!text || m_dwCookie == 0 || !m_pClientChannel) return false;
  LogText(LOG_TYPE_MESSAGE_IO, "Out To ClientLib", *text);
  return SUCCEEDED(m_pClientChannel->XmlNotify(text, static_cast<std::int32_t>(m_dwCookie)));
}

// Without a channel this is false; a link that could not be made is noted as cut by
// CCommPump::LinkUp instead.
bool CClientLibConn::IsCut() { return m_pClientChannel && !IsObjectConnected(m_pClientChannel.get()); }

void CClientLibConn::Disconnect() {
  if (IsCut()) {
    // Nothing can be asked of a router that let go of this link: its references only go.
    m_dwCookie = 0;
    m_pSink.Reset();
    m_pClientChannel.Reset();
    m_pService.Reset();
    return;
  }
  // The references go only when the unadvise succeeds. Otherwise cookie and pointers stay, and a
  // later Disconnect, such as the destructor's, tries again.
  if (m_dwCookie != 0 && m_pSink && m_pClientChannel &&
      AfxConnectionUnadvise(m_pClientChannel.get(), tarnel::IID_IKivoXmlNotifyP, m_pSink.get(), true, m_dwCookie)) {
    m_dwCookie = 0;
    m_pSink.Reset();
    m_pClientChannel.Reset();
    m_pService.Reset();
  }
}
