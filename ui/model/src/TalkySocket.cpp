/*
 * Carries messages over a Qt TCP socket in both directions. Received bytes go from OnReceive into
 * the splitter's buffer, which cuts them at each "<?xml" and hands the pieces through Deliver to
 * the owner's callback. Two flags steer the end: closed_ lets OnClose do its work once per
 * connection, and dropped_ stops further deliveries after the owner's own Close. Connect resets
 * both flags, so it has to come before anything is received on a reused socket.
 */
#include "ui/TalkySocket.h"

#include <QHostAddress>

#include <cctype>

#include "common/Logger.h"
#include "platform/xml.h"

namespace ui {

namespace {
constexpr const char* kXmlStart = "<?xml";

bool LoadsWhole(const std::string& text) {
  xml::Document doc = xml::Document::Create();
  return doc.loadXML(text);
}
}  // namespace

// Skips an XML declaration if there is one, then compares what is left after trimming. The answer
// needs its own test because '!' is not allowed in an XML name, so a parser cannot load it.
bool IsPingAnswer(const std::string& message) {
  constexpr const char* kPingAnswer = "<Ping!/>";
  constexpr const char* kBlank = " \t\r\n";
  size_t b = 0;
  if (message.compare(0, 5, kXmlStart) == 0) {
    b = message.find("?>");
    if (b == std::string::npos) return false;
    b += 2;
  }
  b = message.find_first_not_of(kBlank, b);
  if (b == std::string::npos) return false;
  // The sender's terminating zero counts as trailing blank here.
  size_t e = message.find_last_not_of(std::string(kBlank) + '\0');
  return message.compare(b, e + 1 - b, kPingAnswer) == 0;
}

void CMessageSplitter::Add(const std::string& bytes,
                           const std::function<void(const std::string&)>& deliver) {
  buffer_ += bytes;
  // Every piece that the next "<?xml" closes is whole; the first piece begins wherever the
  // buffer begins.
  size_t start = 0;
  for (;;) {
    // Searching from start + 1 keeps the piece's own "<?xml" from being found again.
    size_t next = buffer_.find(kXmlStart, start + 1);
    if (next == std::string::npos) break;
    // A one-byte piece is dropped, such as the terminating zero of a message delivered before its
    // zero arrived.
    if (next - start > 1) deliver(buffer_.substr(start, next - start));
    start = next;
  }
  buffer_.erase(0, start);
  // The last piece goes when it loads whole or is the Ping's answer; otherwise it waits for more.
  if (buffer_.size() > 1 && buffer_.compare(0, 5, kXmlStart) == 0 && (IsPingAnswer(buffer_) || LoadsWhole(buffer_))) {
    deliver(buffer_);
    buffer_.clear();
  } else if (buffer_.size() > kMaxPending) {
    PostLogMessage(LOG_TYPE_ERROR, "Received message over " + std::to_string(kMaxPending) +
                                       " bytes without its end; dropped",
                   buffer_.substr(0, 256));
    buffer_.clear();
  }
}

// Used at the end of a connection: no more bytes can complete the rest, so it is delivered without
// the whole-document test.
void CMessageSplitter::Flush(const std::function<void(const std::string&)>& deliver) {
  if (buffer_.size() > 1) deliver(buffer_);
  buffer_.clear();
}

// pin='123456' becomes pin='****'; the fixed four stars hide the length too. A value without its
// closing quote is masked to the end of the text.
std::string MaskPin(const std::string& text) {
  std::string out = text;
  for (const char* attr : {"pin='", "pin=\""}) {
    size_t pos = 0;
    while ((pos = out.find(attr, pos)) != std::string::npos) {
      // Only a whole attribute name.
      if (pos > 0 && !std::isspace(static_cast<unsigned char>(out[pos - 1]))) {
        pos += 4;
        continue;
      }
      size_t v = pos + 5;
      size_t end = out.find(attr[4], v);
      if (end == std::string::npos) end = out.size();
      out.replace(v, end - v, "****");
      pos = v + 4;
    }
  }
  return out;
}

CTalkySocket::CTalkySocket(std::function<void(const std::string&)> onMessage,
                           std::function<void()> onClose)
    : onMessage_(std::move(onMessage)), onClose_(std::move(onClose)) {
  socket_.setReadBufferSize(kReceiveBuffer);
  QObject::connect(&socket_, &QTcpSocket::readyRead, this, [this] { OnReceive(); });
  QObject::connect(&socket_, &QTcpSocket::connected, this, [this] {
    if (auto done = std::move(onConnectDone_)) done(true);
  });
  QObject::connect(&socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
    if (onConnectDone_) {
      auto done = std::move(onConnectDone_);
      // Emptied before done runs, so that a Connect made inside done can store a new callback.
      onConnectDone_ = nullptr;
      done(false);
      return;
    }
    if (e != QAbstractSocket::RemoteHostClosedError)
      PostLogMessage(LOG_TYPE_ERROR, "Winsock error occurred in Receive",
                     socket_.errorString().toStdString());
    OnClose();
  });
  QObject::connect(&socket_, &QTcpSocket::disconnected, this, [this] { OnClose(); });
}

CTalkySocket::~CTalkySocket() {
  // Must precede abort(), whose disconnected signal would otherwise run OnClose on an object being
  // destroyed.
  QObject::disconnect(&socket_, nullptr, this, nullptr);
  socket_.abort();
}

void CTalkySocket::Connect(const std::string& host, int port, std::function<void(bool)> onDone) {
  closed_ = false;
  dropped_ = false;
  onConnectDone_ = std::move(onDone);
  // The host must be a numeric address; QHostAddress does no name lookup.
  socket_.connectToHost(QHostAddress(QString::fromStdString(host)), static_cast<quint16>(port));
}

bool CTalkySocket::IsConnected() const { return socket_.state() == QAbstractSocket::ConnectedState; }

long long CTalkySocket::SendText(const std::string& text) {
  PostLogMessage(LOG_TYPE_TRACE, "Sent", MaskPin(text));
  if (!IsConnected()) return -1;
  // The extra byte sends the terminating zero, so ten characters written in full return 11.
  qint64 n = socket_.write(text.c_str(), static_cast<qint64>(text.size() + 1));
  socket_.flush();
  return n;
}

void CTalkySocket::Close() {
  // Set before abort(), so the disconnected signal finds OnClose already done and onClose_ is not
  // called for the owner's own close.
  closed_ = true;
  dropped_ = true;
  socket_.abort();
}

void CTalkySocket::Deliver(const std::string& message) {
  // The owner may close the socket on a message: the rest of that read is not handled.
  if (!dropped_) onMessage_(message);
}

void CTalkySocket::OnReceive() {
  const auto deliver = [this](const std::string& m) { Deliver(m); };
  while (!dropped_) {
    QByteArray chunk = socket_.read(kReceiveBuffer);
    if (chunk.isEmpty()) break;
    std::string text(chunk.constData(), static_cast<size_t>(chunk.size()));
    PostLogMessage(LOG_TYPE_TRACE, "Received", text);
    splitter_.Add(text, deliver);
  }
}

// Bytes still in the socket are read and the buffer flushed before onClose_, so the owner gets the
// last messages first.
void CTalkySocket::OnClose() {
  if (closed_) return;
  closed_ = true;
  OnReceive();
  splitter_.Flush([this](const std::string& m) { Deliver(m); });
  PostLogMessage(LOG_TYPE_TRACE, "Connection Closed");
  if (onClose_) onClose_();
}

}  // namespace ui
