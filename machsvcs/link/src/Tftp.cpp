/*
 * Transfers files by TFTP as client or as server, one transfer at a time. FtpParent turns incoming
 * requests into transfers, while TftpService creates them, knows the current one and owns them
 * all. A CTFtpClient opens its file in Begin, is driven by packets and timer ticks, and passes
 * through its closing states to Finish. Finish runs inside the transfer itself, so the object is
 * only put on a list there and is deleted later by Reap or Abandon. Where both are needed, the
 * transport lock is taken before the service's lock_.
 */
#include "link/Tftp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Logger.h"
#include "link/CriticalSectionObj.h"
#include "link/Diag.h"
#include "link/Timing.h"

namespace devlink {

// ---------------------------------------------------------------------------------------------
// Packets

std::vector<uint8_t> TftpRequestPacket(uint16_t opcode, const std::string& file, const std::string& mode) {
  // Made at its whole size: the opcode, the file and the mode, each text ended by a zero.
  std::vector<uint8_t> p(2 + file.size() + 1 + mode.size() + 1, 0);
  PutBE16(p.data(), opcode);
  std::copy(file.begin(), file.end(), p.begin() + 2);
  // The mode starts after the opcode, the name and the zero behind it: for "a.txt" at 2 + 5 + 1 =
  // 8. Both terminating zeros are left over from the fill.
  std::copy(mode.begin(), mode.end(), p.begin() + 3 + static_cast<std::ptrdiff_t>(file.size()));
  return p;
}

// A length of 0 is valid and gives a packet of 4 bytes, which ends a file whose size is a multiple
// of the block size.
std::vector<uint8_t> TftpDataPacket(uint16_t block, const uint8_t* data, size_t length) {
  std::vector<uint8_t> p(4 + length);
  PutBE16(p.data(), TFTP_DATA);
  PutBE16(p.data() + 2, block);
  if (length != 0) std::copy(data, data + length, p.begin() + 4);
  return p;
}

std::vector<uint8_t> TftpAckPacket(uint16_t block) {
  std::vector<uint8_t> p(4);
  PutBE16(p.data(), TFTP_ACK);
  PutBE16(p.data() + 2, block);
  return p;
}

std::vector<uint8_t> TftpErrorPacket(uint16_t code, const std::string& message) {
  std::vector<uint8_t> p(4 + message.size() + 1, 0);
  PutBE16(p.data(), TFTP_ERROR);
  PutBE16(p.data() + 2, code);
  std::copy(message.begin(), message.end(), p.begin() + 4);
  return p;
}

// Both texts must end with a zero inside the payload, so the searches are bounded by the bytes
// that remain. Whatever follows the second zero is ignored. On failure kind may already be set,
// while file and mode are untouched.
bool ParseTftpRequest(const uint8_t* payload, size_t length, uint16_t* kind, std::string* file, std::string* mode) {
  if (payload == nullptr || length < 2) return false;
  *kind = payload[1];  // the first byte is not examined
  const char* text = reinterpret_cast<const char*>(payload + 2);
  size_t rest = length - 2;
  const void* end1 = std::memchr(text, 0, rest);
  if (end1 == nullptr) return false;
  size_t nameLength = static_cast<size_t>(static_cast<const char*>(end1) - text);
  const char* modeText = text + nameLength + 1;
  // This may be 0 when the packet ends right after the name; the search then finds nothing and the
  // request is refused.
  size_t modeRest = rest - nameLength - 1;
  const void* end2 = std::memchr(modeText, 0, modeRest);
  if (end2 == nullptr) return false;
  file->assign(text, nameLength);
  mode->assign(modeText, static_cast<size_t>(static_cast<const char*>(end2) - modeText));
  return true;
}

// Accepts a single path component only, so that PathOf yields an entry directly in its folder.
// Separators of both styles, colons, control characters and the two dot names are refused.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (char c : name) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative and count as a
    // control character.
    if (c == '/' || c == '\\' || c == '\0' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

namespace {
bool ValidMode(const std::string& mode) { return mode == "netascii" || mode == "octet"; }
}  // namespace

// ---------------------------------------------------------------------------------------------
// One transfer

CTFtpClient::CTFtpClient(TftpService* service, const FtpRequest& request, const std::string& requestText,
                         FtpRole role, uint16_t peerPort)
    : ReactiveTask("ftp_client", 30),
      service_(service),
      transport_(service->Transport()),
      request_(request),
      requestText_(requestText),
      role_(role),
      peerPort_(peerPort),
      peerPortLearned_(role == kFtpRoleServer) {
  timer_ = std::make_unique<Timer>("timeoutTimer", service->Clock(), false);
  endpoint_ = transport_->CreateChannelEndpoint(&rxChannel_, &statusChannel_, kEndpointClassHadraV2, 5000, 30);
  // The port that Bind returns becomes the source port of every packet of this transfer.
  localPort_ = transport_->Bind(endpoint_, 0);
  // The numbers 0, 1 and 2 are the trigger ids that OnTrigger switches on.
  Attach(statusChannel_.MessageAvailable(), 0);
  Attach(rxChannel_.MessageAvailable(), 1);
  Attach(timer_->Expired(), 2);
  CCriticalSectionObj lock(transport_->Lock(), "m_gTransportLock", true);
  Start();
}

// The clock's fire lock is taken before the transport lock and held until the timer is gone. The
// task is shut down before its endpoint is closed, and a file that was not completed is removed
// last.
CTFtpClient::~CTFtpClient() {
  std::lock_guard<std::recursive_mutex> fire(service_->Clock()->FireLock());
  {
    CCriticalSectionObj lock(transport_->Lock(), "m_gTransportLock", true);
    Shutdown();
    timer_->Start(0);
    transport_->UnBind(endpoint_);
    transport_->Close(endpoint_);
    endpoint_ = nullptr;
  }
  timer_.reset();
  DropPartialFile();
}

CTFtpClient::State CTFtpClient::GetState() {
  CCriticalSectionObj lock(transport_->Lock(), "m_gTransportLock", true);
  return state_;
}

bool CTFtpClient::Incomplete() {
  CCriticalSectionObj lock(transport_->Lock(), "m_gTransportLock", true);
  return incomplete_;
}

std::vector<std::string> CTFtpClient::Lines() {
  std::lock_guard<std::mutex> l(linesLock_);
  return lines_;
}

void CTFtpClient::AddLine(const std::string& line) {
  std::lock_guard<std::mutex> l(linesLock_);
  // A full list is emptied rather than trimmed, so it then starts again with the newest line.
  if (lines_.size() >= kTftpMaxLines) lines_.clear();
  lines_.push_back(line);
}

// The port is a parameter because a client's first request goes to kTftpPort, while everything
// later goes to the port of the peer.
void CTFtpClient::Send(const std::vector<uint8_t>& payload, uint16_t port) {
  endpoint_->Send(new NetworkDataPacket(request_.peerAddress, localPort_, port, payload.data(),
                                        static_cast<uint16_t>(payload.size())));
}

void CTFtpClient::SendAck(uint16_t block) { Send(TftpAckPacket(block), peerPort_); }

// Separate from the constructor because a transfer can end at once: StartGet may call Finish,
// which takes the service's lock_, and that lock is held during construction.
void CTFtpClient::Begin() {
  CCriticalSectionObj lock(transport_->Lock(), "m_gTransportLock", true);
  if (request_.command == kFtpGet) StartGet(); else StartPut();
}

// Receives a file in either role. A client asks for it with a read request, while a server answers
// the peer's write request by acknowledging block 0. In both cases block_ is the next data block
// expected, starting with 1.
void CTFtpClient::StartGet() {
  if (request_.source.empty() || request_.destination.empty()) {
    AddLine(request_.source.empty() ? "Must Enter a Source Filename" : "Must Enter a Destination Filename");
    Finish();  // nobody to ask: the transfer ends unstarted
    return;
  }
  // direction_ is 0 while receiving, 1 while sending and 2 once the transfer has completed or a
  // write has failed.
  direction_ = 0;
  state_ = kTransferring;
  elapsed_ = 0;
  limit_ = timing::Scaled(timing::kTftpProgressLimitMs);
  if (!OpenDestination()) {
    AddLine(">> Unable to create destination File");
    // A failed open still goes through the closing states, as the timer is started below.
    // incomplete_ is not cleared, so the end is not reported as a success.
    state_ = kDone;
    if (role_ == kFtpRoleServer) Refuse(2, "Access violation");
  } else if (role_ == kFtpRoleServer) {
    AddLine(">> Server TFTP Put Request");
    SendAck(0);
    block_ = 1;
  } else {
    AddLine(">> Sending TFTP Get Request");
    block_ = 1;
    Send(TftpRequestPacket(TFTP_RRQ, request_.source, request_.mode), kTftpPort);
  }
  timer_->Start(timing::Scaled(timing::kTftpTickMs));
}

// Sends a file in either role. A server answers the read request directly with block 1. A client
// first sends a write request and waits for the acknowledgement of block 0, so block_ starts at 0
// and the usual ACK path then sends block 1.
void CTFtpClient::StartPut() {
  direction_ = 1;
  state_ = kTransferring;
  elapsed_ = 0;
  limit_ = timing::Scaled(timing::kTftpProgressLimitMs);
  // errno must be read straight after the failure, before AddLine or Send can change it.
  const int opened = OpenSource() ? 0 : errno;
  if (opened != 0) {
    AddLine(">> Unable to open source File");
    state_ = kDone;
    // Only a missing file is reported as code 1; every other failure, a refused name or mode
    // included, goes out as code 2.
    if (role_ == kFtpRoleServer) Refuse(opened == ENOENT ? 1 : 2, opened == ENOENT ? "File not found" : "Access violation");
  } else if (role_ == kFtpRoleServer) {
    AddLine(">> Server TFTP Get Request");
    block_ = 1;
    SendData();
  } else {
    AddLine(">> Sending TFTP Put Request");
    block_ = 0;
    Send(TftpRequestPacket(TFTP_WRQ, request_.destination, request_.mode), kTftpPort);
  }
  timer_->Start(timing::Scaled(timing::kTftpTickMs));
}

bool CTFtpClient::OpenDestination() {
  // The local file: the destination of a get.
  std::string path = service_->PathOf(request_.destination);
  if (path.empty() || !ValidMode(request_.mode)) {
    AddLine("Unable to create file");
    return false;
  }
  // The check is needed because the final rename depends on rights to the folder, not to the file,
  // and would replace a read-only file.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
    AddLine("Unable to create file");  // an existing read-only file is never overwritten
    return false;
  }
  // Until the last block is in, the file has a temporary name: never a partial file under its own.
  const std::string partial = path + ".tmp" + std::to_string(::getpid());
  file_ = std::fopen(partial.c_str(), "wb");
  if (file_ == nullptr) {
    AddLine("Unable to create file");
    return false;
  }
  // Set only after the open succeeded, so that DropPartialFile does not unlink a name this
  // transfer failed to open.
  partialPath_ = partial;
  finalPath_ = path;
  return true;
}

// false with errno set (EINVAL for a name or mode that is refused).
bool CTFtpClient::OpenSource() {
  std::string path = service_->PathOf(request_.source);
  if (path.empty() || !ValidMode(request_.mode)) {
    AddLine("Unable to open file");
    errno = EINVAL;
    return false;
  }
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    // Kept across AddLine, which may change errno, because StartPut picks the error code from it.
    const int error = errno;
    AddLine("Unable to open file");
    errno = error;
  }
  return file_ != nullptr;
}

// A request of the copier that cannot be served: it hears why at once.
void CTFtpClient::Refuse(uint16_t code, const char* message) {
  Send(TftpErrorPacket(code, message), peerPort_);
}

// Can be called repeatedly, as both members are cleared. After KeepReceivedFile the partial path
// is empty, so a finished file is not touched.
void CTFtpClient::DropPartialFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!partialPath_.empty()) ::unlink(partialPath_.c_str());
  partialPath_.clear();
}

// The last block is in: the file gets its own name. False (nothing kept) when it cannot.
bool CTFtpClient::KeepReceivedFile() {
  // The result of fclose counts, because buffered data may fail to be written only then. The
  // stream is gone either way, so file_ is cleared before the test. If closing or renaming fails,
  // partialPath_ stays set and WriteFailed removes the file.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!closed || std::rename(partialPath_.c_str(), finalPath_.c_str()) != 0) return false;
  partialPath_.clear();
  return true;
}

// A received block that cannot be stored ends the transfer: the peer is told, nothing is kept.
void CTFtpClient::WriteFailed() {
  AddLine("Unable to write to file");
  Send(TftpErrorPacket(3, "Disk full or allocation exceeded"), peerPort_);
  DropPartialFile();
  // The transfer closes by the same states as a good one, but incomplete_ stays uncleared. block_
  // has not moved on, so a repeat of the failed block is not acknowledged.
  state_ = kDone;
  direction_ = 2;
  elapsed_ = 0;
  limit_ = timing::Scaled(timing::kTftpProgressLimitMs);
}

// Reads and sends the block numbered block_. A block shorter than the full size marks the end:
// with blocks of 512 bytes, a file of 1024 goes out as 512, 512 and 0.
bool CTFtpClient::SendData() {
  if (state_ != kTransferring || file_ == nullptr) return false;
  uint8_t data[kTftpBlockSize];
  size_t n = std::fread(data, 1, sizeof data, file_);
  lastBlockSent_ = n < kTftpBlockSize;
  Send(TftpDataPacket(block_, data, n), peerPort_);
  return true;
}

// After a put the file is still open and is closed here; after a get KeepReceivedFile has already
// closed it. The state stays kDone for a while, so that late repeats can still be answered.
void CTFtpClient::Complete() {
  AddLine(">> " + RoleName() + " Transfer Complete");
  incomplete_ = false;
  state_ = kDone;
  direction_ = 2;
  elapsed_ = 0;
  limit_ = timing::Scaled(timing::kTftpProgressLimitMs);
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

int CTFtpClient::OnTrigger(int32_t triggerId, int32_t) {
  switch (triggerId) {
    case 0:  // transmit statuses: nothing to do with them
      while (Message* m = statusChannel_.Receive(false)) delete m;
      break;
    case 1:
      while (Message* m = rxChannel_.Receive(false)) HandlePacket(static_cast<NetworkDataPacket*>(m));
      break;
    case 2: {
      CCriticalSectionObj lock(transport_->Lock(), "m_gTransportLock", true);
      // The destructor shuts the task down under this same lock, so the test finds out whether
      // that happened while we waited for it.
      if (IsAlive()) HandleTimer();
      break;
    }
    default:
      AddLine(">> Invalid Client Handle Message");
  }
  return 0;
}

// Takes ownership of the packet. The payload is copied and the packet deleted early, so the
// branches below can leave at any point.
void CTFtpClient::HandlePacket(NetworkDataPacket* p) {
  if (p->sourceAddress != request_.peerAddress || (peerPortLearned_ && p->sourcePort != peerPort_)) {
    // Not from the peer of this transfer: ignored.
    PostLogMessage(LOG_TYPE_ERROR, "CTFtpClient : packet from an unknown peer dropped", nullptr);
    delete p;
    return;
  }
  // A TFTP server answers a request from a new port of its own, not from the one the request was
  // sent to. The client takes that port from the first answer and holds the peer to it afterwards.
  if (!peerPortLearned_) {
    peerPort_ = p->sourcePort;
    peerPortLearned_ = true;
  }
  std::vector<uint8_t> payload(p->payload, p->payload + p->payloadLength);
  delete p;
  if (payload.size() < 4) {
    AddLine(">> Invalid TFTP Opcode");
    return;
  }
  uint16_t opcode = GetBE16(payload.data());
  uint16_t number = GetBE16(payload.data() + 2);
  switch (opcode) {
    case TFTP_DATA: {
      size_t dataLength = payload.size() - 4;
      if (direction_ != 0 || state_ != kTransferring) {
        // Completion still advances block_, so block_ - 1 is the last block received: after a
        // final block 7 it is 8, and a repeated 7 is acknowledged again. The cast keeps the
        // comparison within 16 bits.
        if (direction_ == 2 && number == static_cast<uint16_t>(block_ - 1)) {
          SendAck(number);  // the peer missed our last acknowledgement
          break;
        }
        ++problems_;
        break;
      }
      // Block 1 is the first data block, so while it is awaited there is no earlier one to
      // acknowledge again.
      if (number == static_cast<uint16_t>(block_ - 1) && block_ > 1) {
        SendAck(number);  // our acknowledgement was lost: the peer sent the block again
        break;
      }
      // A block out of order or too long is neither stored nor acknowledged, and the expected
      // number stays the same.
      if (number != block_ || dataLength > kTftpBlockSize || file_ == nullptr) {
        AddLine("<TFTP " + RoleName() + "> Invalid Rcvd Block(" + std::to_string(number) + ")");
        ++problems_;
        break;
      }
      const bool last = dataLength < kTftpBlockSize;
      // The data is written and flushed, and a last block gets the file its final name, before the
      // acknowledgement is sent. The peer is thus not told that a block arrived which could not be
      // stored.
      if ((dataLength != 0 && (std::fwrite(payload.data() + 4, 1, dataLength, file_) != dataLength ||
                               std::fflush(file_) != 0)) ||
          (last && !KeepReceivedFile())) {
        WriteFailed();
        break;
      }
      SendAck(block_);
      if (last) Complete();
      ++block_;
      elapsed_ = 0;
      problems_ = 0;
      break;
    }
    case TFTP_ACK:
      // Answering a duplicate acknowledgement with data would make both sides send each following
      // packet twice.
      if (direction_ != 1 || state_ != kTransferring || number != block_) {
        ++problems_;  // a duplicate or unexpected acknowledgement moves nothing
        break;
      }
      // The number has just matched block_, so the flag speaks of exactly the block now
      // acknowledged.
      if (lastBlockSent_) {
        Complete();  // the last block is acknowledged
        break;
      }
      ++block_;
      if (SendData()) {
        elapsed_ = 0;
        limit_ = timing::Scaled(timing::kTftpProgressLimitMs);
        problems_ = 0;
      }
      break;
    // The error is only recorded and the state stays as it is. If nothing more arrives, the timer
    // brings the transfer to its end.
    case TFTP_ERROR: {
      std::string text;
      if (payload.size() > 4) {
        const char* m = reinterpret_cast<const char*>(payload.data() + 4);
        // The length is bounded because the message may come without its terminating zero.
        text.assign(m, strnlen(m, payload.size() - 4));
      }
      AddLine(">> " + RoleName() + " Error Code=" + std::to_string(number) + ", Error=" + text);
      break;
    }
    default:
      AddLine(">> Invalid TFTP Opcode");
  }
}

// Adds up ticks until limit_ is reached and then moves the state one step on. Each successful
// block resets elapsed_, so limit_ measures time without progress.
void CTFtpClient::HandleTimer() {
  const uint32_t tick = timing::Scaled(timing::kTftpTickMs);
  elapsed_ += tick;
  timer_->Start(tick);
  if (elapsed_ < limit_) return;
  switch (state_) {
    case kNotStarted:
    case kTransferring:
      // With problems_ at 0, two silent periods are let pass and the third aborts: the counter
      // goes 1, 2, 3. Unexpected packets raise the same counter and so shorten the wait.
      if (state_ == kTransferring && ++problems_ < 3) {
        elapsed_ = 0;
        break;
      }
      elapsed_ = 0;
      limit_ = timing::Scaled(timing::kTftpCloseLimitMs);
      state_ = kClosing;
      AddLine(">> Aborting Transfer");
      break;
    // A full period passes in this state before closing, which leaves the peer time to repeat a
    // last block whose acknowledgement was lost.
    case kDone:
      AddLine(">> Closing TFTP " + RoleName());
      elapsed_ = 0;
      limit_ = timing::Scaled(timing::kTftpCloseLimitMs);
      state_ = kClosing;
      break;
    case kClosing:
      elapsed_ = 0;
      limit_ = timing::Scaled(timing::kTftpWindowTimerMs);
      state_ = kClosed;
      break;
    case kClosed:
      timer_->Start(0);
      Finish();
      break;
  }
}

// Ends the transfer for good: removes an unfinished file, logs the outcome and, for the client
// role, sends the host a response. A transfer that was refused before it started comes here
// directly from StartGet.
void CTFtpClient::Finish() {
  state_ = kClosed;
  // An aborted transfer still has its temporary file here; after a completed one there is nothing
  // left to drop.
  DropPartialFile();
  {
    std::string lines;
    for (const std::string& line : Lines()) lines += (lines.empty() ? "" : "; ") + line;
    const std::string what = "CTFtpClient : " + RoleName() + (request_.command == kFtpGet ? " get of " : " put of ") +
                             request_.source + (incomplete_ ? " failed" : " done");
    PostLogMessage(incomplete_ ? LOG_TYPE_ERROR : LOG_TYPE_TRACE, what, lines);
  }
  if (role_ == kFtpRoleClient && service_->Host() != nullptr) {
    std::string answer =
        "\r\n\t<TarnelResponse xmlns:kivores = \"FtpReturnStatus.xsd\" ver = \"1.0\">\r\n\t\t<kivores:ResponseType>"
        "FtpReturnStatus</kivores:ResponseType>\r\n\t\t<kivores:ReturnValueList>" +
        std::string(incomplete_ ? "ftp_failure" : "ftp_success") +
        "</kivores:ReturnValueList>\r\n\t</TarnelResponse>\r\n";
    static const char kEnd[] = "</TarnelRequest>";
    std::string text = requestText_;
    size_t at = text.find(kEnd);
    if (at == std::string::npos) {
      text = answer;
    } else {
      // Puts the answer directly behind the closing tag; sizeof counts the terminating zero, hence
      // the - 1. The tag has 16 characters, so one found at 100 puts the answer at 116. A request
      // text without the tag is replaced by the answer alone.
      text.insert(at + sizeof kEnd - 1, answer);
    }
    service_->Host()->PostOutFromCore(text);
  }
  // Must stay the last step: from here on the object is on the finished list, and Reap may delete
  // it.
  service_->Finished(this);
}

// ---------------------------------------------------------------------------------------------
// The listener on port 69

FtpParent::FtpParent(TftpService* service) : ReactiveTask("ftp_parent", 30), service_(service) {
  HadraTransport* t = service_->Transport();
  endpoint_ = t->CreateChannelEndpoint(&rxChannel_, &statusChannel_, kEndpointClassHadraV2, 5000, 30);
  Attach(statusChannel_.MessageAvailable(), 0);
  Attach(rxChannel_.MessageAvailable(), 1);
  CCriticalSectionObj lock(t->Lock(), "m_gTransportLock", true);
  Start();
  // The port is bound last, when the triggers are attached and the task is started, so the first
  // request already finds a working listener.
  t->Bind(endpoint_, kTftpPort);
}

FtpParent::~FtpParent() {
  HadraTransport* t = service_->Transport();
  CCriticalSectionObj lock(t->Lock(), "m_gTransportLock", true);
  Shutdown();
  t->UnBind(endpoint_);
  t->Close(endpoint_);
}

int FtpParent::OnTrigger(int32_t triggerId, int32_t) {
  if (triggerId == 0) {
    while (Message* m = statusChannel_.Receive(false)) delete m;
    return 0;
  }
  while (Message* m = rxChannel_.Receive(false)) {
    auto* p = static_cast<NetworkDataPacket*>(m);
    // Saved before the packet is deleted, because a refusal or a new transfer still needs them.
    uint16_t address = p->sourceAddress, port = p->sourcePort;
    uint16_t kind = 0;
    std::string file, mode;
    bool ok = ParseTftpRequest(p->payload, p->payloadLength, &kind, &file, &mode);
    delete p;
    if (!ok || (kind != TFTP_RRQ && kind != TFTP_WRQ)) {
      PostLogMessage(LOG_TYPE_ERROR, "FtpParent : malformed request dropped", nullptr);
      continue;
    }
    if (!IsPlainFileName(file)) {
      PostLogMessage(LOG_TYPE_ERROR, "FtpParent : request for a file outside the transfer folder refused",
                     nullptr);
      std::vector<uint8_t> err = TftpErrorPacket(2, "Access violation");
      // No transfer exists for a refused name, so the error leaves from the listener's own
      // endpoint and port.
      endpoint_->Send(new NetworkDataPacket(address, kTftpPort, port, err.data(), static_cast<uint16_t>(err.size())));
      continue;
    }
    FtpRequest r;
    r.command = kind == TFTP_WRQ ? kFtpGet : kFtpPut;  // the copier writes: we receive
    // Each direction uses one of the names for the local file, but StartGet insists that both are
    // filled.
    r.source = r.destination = file;
    r.mode = mode;
    r.peerAddress = address;
    service_->CreateFtpClient(r, std::string(), kFtpRoleServer, port);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------

TftpService::TftpService(HadraTransport* transport, ReferenceClock* clock, const std::string& folder, TftpHost* host)
    : transport_(transport), clock_(clock), folder_(folder), host_(host) {}

// The listener goes first, so that it cannot create a new transfer while Abandon deletes the
// existing ones.
TftpService::~TftpService() {
  StopListener();
  Abandon();
}

// Deletes all transfers, running or finished. The pointers are swapped out under lock_ and deleted
// after its release, because the destructor of a transfer takes the transport lock, which has to
// come before lock_. Clearing finished_ loses nothing, as its entries are also in all_.
void TftpService::Abandon() {
  std::vector<CTFtpClient*> all;
  {
    std::lock_guard<std::mutex> l(lock_);
    all.swap(all_);
    finished_.clear();
    current_ = nullptr;
  }
  for (CTFtpClient* t : all) delete t;
}

void TftpService::StartListener() {
  if (!parent_) parent_ = std::make_unique<FtpParent>(this);
}

void TftpService::StopListener() { parent_.reset(); }

// An empty result means the name was refused; both open functions treat it as a failure.
std::string TftpService::PathOf(const std::string& name) const {
  if (!IsPlainFileName(name)) return std::string();
  return folder_ + "/" + name;
}

// Returns the running transfer if there is one, with created set to false and the new request
// unused. Otherwise it makes a transfer and starts it. The service keeps ownership, so the caller
// must not delete the result.
CTFtpClient* TftpService::CreateFtpClient(const FtpRequest& request, const std::string& requestText, FtpRole role,
                                          uint16_t peerPort, bool* created) {
  // The transport lock first, as on every path that ends a transfer.
  CCriticalSectionObj transportLock(transport_->Lock(), "m_gTransportLock", true);
  CTFtpClient* t;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (created != nullptr) *created = current_ == nullptr;
    if (current_ != nullptr) return current_;
    t = new CTFtpClient(this, request, requestText, role, peerPort);
    current_ = t;
    all_.push_back(t);
  }
  // Begin runs after lock_ is released, because a transfer that ends at once calls Finished, which
  // takes that lock.
  t->Begin();
  return t;
}

CTFtpClient* TftpService::Current() {
  std::lock_guard<std::mutex> l(lock_);
  return current_;
}

// The transfer stays in all_ and alive. current_ is cleared and lock_ released before the host is
// told, so the host can already start the next transfer from TransferEnded.
void TftpService::Finished(CTFtpClient* transfer) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (current_ == transfer) current_ = nullptr;
    finished_.push_back(transfer);
  }
  if (host_ != nullptr) host_->TransferEnded();
}

size_t TftpService::FinishedCount() {
  std::lock_guard<std::mutex> l(lock_);
  return finished_.size();
}

// Deletes the finished transfers, and so must not be called from inside a method of one of them.
// They leave all_ under the lock, so Abandon cannot delete them again, and are destroyed after its
// release to keep the lock order.
void TftpService::Reap() {
  std::vector<CTFtpClient*> done;
  {
    std::lock_guard<std::mutex> l(lock_);
    done.swap(finished_);
    for (CTFtpClient* t : done) std::erase(all_, t);
  }
  for (CTFtpClient* t : done) delete t;
}

}  // namespace devlink
