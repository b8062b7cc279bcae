// The UI's client socket to the bridge: sends requests (each with its terminating NUL) and
// gathers received bytes into whole machine messages.
#pragma once

#include <QObject>
#include <QTcpSocket>

#include <functional>
#include <string>

namespace ui {

// The bridge's answer to a Ping: no XML document (its element's name is none), a whole message
// all the same.
bool IsPingAnswer(const std::string& message);

// Cuts a stream of machine messages at each "<?xml". A message whose end has not arrived yet
// waits for the next message or for its own remaining bytes, up to kMaxPending bytes.
class CMessageSplitter {
 public:
  static constexpr size_t kMaxPending = 1 << 20;

  // Appends bytes; calls deliver for every complete message, in order.
  void Add(const std::string& bytes, const std::function<void(const std::string&)>& deliver);
  // Hands over what is still waiting (at the end of the stream).
  void Flush(const std::function<void(const std::string&)>& deliver);
  size_t Pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

class CTalkySocket : public QObject {
 public:
  static constexpr size_t kReceiveBuffer = 16384;

  // onMessage gets each whole message, onClose the end of the connection (peer close or error).
  CTalkySocket(std::function<void(const std::string&)> onMessage, std::function<void()> onClose);
  ~CTalkySocket() override;

  // Starts connecting; onDone(true) once connected, onDone(false) when it failed.
  void Connect(const std::string& host, int port, std::function<void(bool)> onDone);
  bool IsConnected() const;
  // Sends the text and its NUL; the byte count, or -1 when it could not be sent.
  long long SendText(const std::string& text);
  // Closes it; no message received is handled after this, not even the rest of the current read.
  void Close();

  QTcpSocket& Socket() { return socket_; }

 private:
  void OnReceive();
  void OnClose();
  void Deliver(const std::string& message);

  QTcpSocket socket_;
  CMessageSplitter splitter_;
  std::function<void(const std::string&)> onMessage_;
  std::function<void()> onClose_;
  std::function<void(bool)> onConnectDone_;
  bool closed_ = false;
  bool dropped_ = false;  // closed by its owner
};

// The request text with every pin attribute's value masked, for logs.
std::string MaskPin(const std::string& text);

}  // namespace ui
