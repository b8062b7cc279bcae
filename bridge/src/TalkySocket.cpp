/*
 * Carries the UI's session over one accepted connection. CServerSocket keeps a connection only
 * while the shared CSessionLink is Waiting and the host takes sessions, checks that the peer is
 * the same user, starts the session and then puts the channel in the link. From there CTalkySocket
 * cuts the incoming bytes into frames for the host, while SendToUi lets other threads write
 * through the link. The state goes from Waiting to Open to Ended and is not set back, so the link
 * serves one session.
 */
#include "TalkySocket.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "BridgeLog.h"
#include "BridgeProtocol.h"
#include "common/LogWanted.h"
#include "common/Logger.h"

void CSessionLink::SetChannel(std::shared_ptr<net::Channel> channel) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_channel = std::move(channel);
}

std::shared_ptr<net::Channel> CSessionLink::Channel() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_channel;
}

bool CSessionLink::SendToUi(const std::string& message) {
  // A copy: the connection may be reset on the main thread while this one sends.
  const std::shared_ptr<net::Channel> channel = Channel();
  // The channel is null before a connection is accepted and after it has ended; the message is
  // then dropped, not kept for later.
  if (!channel) return false;
  const std::string text = kOutboundDeclaration + message;
  if (IsLogWanted()) LogText(LOG_TYPE_TRACE, "TalkySocket: Sending message", "<Outbound>" + text + "</Outbound>");
  return channel->Send(text);
}

bool CTalkySocket::Send(const std::string& text) {
  if (IsLogWanted()) LogText(LOG_TYPE_TRACE, "TalkySocket: Sending message", "<Outbound>" + text + "</Outbound>");
  return net::CAsyncSocket::Send(text);
}

void CTalkySocket::OnReceive(int) {
  char buffer[kReceiveBufferBytes];
  const int n = Receive(buffer, sizeof buffer);
  if (n < 0) {
    // Nothing to read at the moment is no failure: the connection stays open.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    PostLogMessage(LOG_TYPE_ERROR, "TalkySocket: Winsock error occurred in Receive");
    EndOfConnection();
    Close();
    return;
  }
  // Zero bytes mean that the peer has closed its side.
  if (n == 0) {
    EndOfConnection();
    Close();
    return;
  }
  const std::string_view bytes(buffer, static_cast<std::size_t>(n));
  // m_framer lives as long as the socket, so a request may be spread over several reads.
  FramedReads out = FrameClientRequests(m_framer, bytes);
  // A read that only feeds a frame being dropped is not logged: the drop is, once.
  if (IsLogWanted() && !(out.frames.empty() && m_framer.discarding)) {
    // The log text stops at the first NUL: a read of "abc", NUL, "def" logs "abc", and a read
    // without a NUL is logged whole.
    LogText(LOG_TYPE_TRACE, "TalkySocket: Received Message", std::string(bytes.substr(0, bytes.find('\0'))));
  }
  for (int i = 0; i < out.dropped; ++i) {
    PostLogMessage(LOG_TYPE_ERROR, "TalkySocket: Request longer than " + std::to_string(kMaxFrameChars) +
                                       " characters dropped");
  }
  for (const std::string& frame : out.frames) {
    LogText(LOG_TYPE_TRACE, "TCP/IP passing to App", frame);
    m_pHost->OnSocketText(frame);
  }
}

void CTalkySocket::OnClose(int error) {
  if (error == ENOBUFS) PostLogMessage(LOG_TYPE_ERROR, "TalkySocket: The UI does not read its messages; closing");
  PostLogMessage(LOG_TYPE_TRACE, "TalkySocket: Connection Closed");
  EndOfConnection();
}

// Both OnReceive and OnClose can report the end; m_bEnded lets only the first through, so the
// host's EndSession is called once from here. The channel is cleared first, so a SendToUi that
// starts afterwards returns false.
void CTalkySocket::EndOfConnection() {
  if (m_bEnded) return;
  m_bEnded = true;
  m_pLink->m_state = CSessionLink::State::Ended;
  m_pLink->SetChannel(nullptr);
  m_pHost->EndSession();
}

CServerSocket::~CServerSocket() { m_pTalky.reset(); }

void CServerSocket::OnAccept(int) {
  // Only one UI session per process, and only for this user.
  if (m_pLink->m_state != CSessionLink::State::Waiting || !m_pHost->AcceptsSessions()) {
    // The waiting connection is accepted into a local socket, which goes away at the return and
    // closes it.
    net::CAsyncSocket refused;
    if (Accept(refused)) {
      PostLogMessage(LOG_TYPE_ERROR, m_pLink->m_state != CSessionLink::State::Waiting
                                         ? "ServerSocket: Connection refused, the session's connection is open"
                                         : "ServerSocket: Connection refused, no session is served");
    }
    return;
  }
  auto talky = std::make_unique<CTalkySocket>(m_pHost, m_pLink);
  if (!Accept(*talky)) {
    PostLogMessage(LOG_TYPE_TRACE, "ServerSocket: Connection failed");
    return;
  }
  uid_t peer = 0;
  // Cleared so that a nonzero errno afterwards comes from PeerUid; if it stays zero, the log line
  // carries no reason.
  errno = 0;
  if (!talky->PeerUid(&peer)) {
    const int why = errno;
    PostLogMessage(LOG_TYPE_ERROR, std::string("ServerSocket: Connection refused, its peer's user cannot be found") +
                                       (why != 0 ? std::string(": ") + std::strerror(why) : std::string()));
    return;  // closed with the socket
  }
  if (peer != getuid()) {
    PostLogMessage(LOG_TYPE_ERROR, "ServerSocket: Connection refused, the peer is another user (uid " +
                                       std::to_string(static_cast<long>(peer)) + ")");
    return;
  }
  // The host's session starts before the link has a channel; until SetChannel below, SendToUi
  // returns false.
  m_pHost->StartSession();
  PostLogMessage(LOG_TYPE_TRACE, "ServerSocket: Connection accepted");
  m_pLink->m_state = CSessionLink::State::Open;
  m_pLink->SetChannel(talky->GetChannel());
  m_pTalky = std::move(talky);
}
