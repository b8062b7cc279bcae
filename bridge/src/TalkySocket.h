// The UI's link to the bridge: listeners on the loopback interface and the session's one
// accepted connection, which cuts client-request frames out of what it reads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "RequestFramer.h"
#include "platform/net.h"

constexpr int kFixedUiPort = 50000;
constexpr std::size_t kReceiveBufferBytes = 16384;

// What the sockets need of the application.
class ISocketHost {
 public:
  virtual ~ISocketHost() = default;
  virtual void StartSession() = 0;
  virtual void EndSession() = 0;
  virtual void OnSocketText(const std::string& frame) = 0;
  // Connections are refused (accepted and closed at once) while this is false.
  virtual bool AcceptsSessions() = 0;
};

// The state the listeners share: the session's connection, once one was accepted.
class CSessionLink {
 public:
  enum class State { Waiting, Open, Ended };
  State GetState() const { return m_state; }
  // Sends a machine message (declaration in front, no terminator) to the session's connection.
  // Any thread; the main thread sets and resets the connection.
  bool SendToUi(const std::string& message);

 private:
  friend class CServerSocket;
  friend class CTalkySocket;
  void SetChannel(std::shared_ptr<net::Channel> channel);
  std::shared_ptr<net::Channel> Channel();

  State m_state = State::Waiting;
  std::mutex m_lock;  // guards m_channel
  std::shared_ptr<net::Channel> m_channel;
};

class CTalkySocket : public net::CAsyncSocket {
 public:
  CTalkySocket(ISocketHost* host, CSessionLink* link) : m_pHost(host), m_pLink(link) {}
  // Queues one message for the UI; false when the connection is gone.
  bool Send(const std::string& text);

 protected:
  void OnReceive(int error) override;
  void OnClose(int error) override;

 private:
  void EndOfConnection();

  ISocketHost* m_pHost;
  CSessionLink* m_pLink;
  RequestFramerState m_framer;
  bool m_bEnded = false;
};

class CServerSocket : public net::CAsyncSocket {
 public:
  CServerSocket(ISocketHost* host, CSessionLink* link) : m_pHost(host), m_pLink(link) {}
  ~CServerSocket() override;
  CTalkySocket* GetTalky() const { return m_pTalky.get(); }

 protected:
  void OnAccept(int error) override;

 private:
  ISocketHost* m_pHost;
  CSessionLink* m_pLink;
  std::unique_ptr<CTalkySocket> m_pTalky;
};
