// File transfers with the copier over the device link (TFTP on transport port 69).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/Channel.h"
#include "link/Clock.h"
#include "link/Kernel.h"
#include "link/Transport.h"

namespace devlink {

enum : uint16_t {
  TFTP_RRQ = 1,
  TFTP_WRQ = 2,
  TFTP_DATA = 3,
  TFTP_ACK = 4,
  TFTP_ERROR = 5,
};
inline constexpr uint16_t kTftpBlockSize = 512;
inline constexpr uint16_t kTftpChannelDepth = 10;
inline constexpr size_t kTftpMaxLines = 1000;

enum FtpCommand : int32_t { kFtpGet = 0, kFtpPut = 1 };
enum FtpRole : int32_t { kFtpRoleClient = 0, kFtpRoleServer = 1 };

struct FtpRequest {
  int32_t command = kFtpGet;
  std::string source;
  std::string destination;
  std::string mode;
  uint16_t peerAddress = 0;
};

// Packet building and reading.
std::vector<uint8_t> TftpRequestPacket(uint16_t opcode, const std::string& file, const std::string& mode);
std::vector<uint8_t> TftpDataPacket(uint16_t block, const uint8_t* data, size_t length);
std::vector<uint8_t> TftpAckPacket(uint16_t block);
std::vector<uint8_t> TftpErrorPacket(uint16_t code, const std::string& message);
// A read or write request: false when a text lacks its terminating zero within the packet.
bool ParseTftpRequest(const uint8_t* payload, size_t length, uint16_t* kind, std::string* file, std::string* mode);
// A file name usable inside the transfer folder: a plain name, nothing that leaves the folder.
bool IsPlainFileName(const std::string& name);

// What transfers need of machine services.
class TftpHost {
 public:
  virtual ~TftpHost() = default;
  // The answer of a client-role transfer (the request text with its FtpReturnStatus).
  virtual void PostOutFromCore(const std::string& text) = 0;
  // A transfer of either role has ended (called inside its trigger): time to Reap.
  virtual void TransferEnded() {}
};

class TftpService;

class CTFtpClient : public ReactiveTask {
 public:
  enum State : int32_t { kNotStarted = 0, kTransferring = 1, kDone = 2, kClosing = 3, kClosed = 4 };

  CTFtpClient(TftpService* service, const FtpRequest& request, const std::string& requestText, FtpRole role,
              uint16_t peerPort);
  ~CTFtpClient() override;

  // Starts the transfer (what the status window does when it opens).
  void Begin();
  int OnTrigger(int32_t triggerId, int32_t flag) override;

  State GetState();
  bool Incomplete();
  std::vector<std::string> Lines();
  uint16_t LocalPort() const { return localPort_; }

 private:
  void AddLine(const std::string& line);
  void StartGet();
  void StartPut();
  bool OpenDestination();
  bool OpenSource();
  void Refuse(uint16_t code, const char* message);
  void DropPartialFile();
  bool KeepReceivedFile();
  void WriteFailed();
  bool SendData();
  void SendAck(uint16_t block);
  void Send(const std::vector<uint8_t>& payload, uint16_t port);
  void HandlePacket(NetworkDataPacket* packet);
  void HandleTimer();
  void Complete();
  void Finish();
  std::string RoleName() const { return role_ == kFtpRoleServer ? "Server" : "Client"; }

  TftpService* service_;
  HadraTransport* transport_;
  TransportEndpoint* endpoint_ = nullptr;
  uint16_t localPort_ = 0;
  Channel rxChannel_{"ftpRx", kTftpChannelDepth};
  Channel statusChannel_{"ftpStatus", kTftpChannelDepth};
  std::unique_ptr<Timer> timer_;
  FtpRequest request_;
  std::string requestText_;
  FtpRole role_;
  uint16_t peerPort_;
  bool peerPortLearned_;
  std::FILE* file_ = nullptr;
  // A received file is written under a temporary name and renamed into place when complete.
  std::string partialPath_, finalPath_;
  uint16_t block_ = 0;
  int32_t direction_ = 0;  // 0 receiving, 1 sending, 2 finished
  State state_ = kNotStarted;
  uint32_t elapsed_ = 0;
  uint32_t limit_ = 0;
  uint16_t problems_ = 0;
  bool incomplete_ = true;
  bool lastBlockSent_ = false;
  std::vector<std::string> lines_;
  std::mutex linesLock_;
};

class FtpParent : public ReactiveTask {
 public:
  explicit FtpParent(TftpService* service);
  ~FtpParent() override;
  int OnTrigger(int32_t triggerId, int32_t flag) override;

 private:
  TftpService* service_;
  Channel rxChannel_{"ftpParentRx", kTftpChannelDepth};
  Channel statusChannel_{"ftpParentStatus", kTftpChannelDepth};
  TransportEndpoint* endpoint_ = nullptr;
};

// The transfer folder, the single transfer and the listener on port 69.
class TftpService {
 public:
  TftpService(HadraTransport* transport, ReferenceClock* clock, const std::string& folder, TftpHost* host);
  ~TftpService();

  void StartListener();
  void StopListener();
  // The transfer, or the running one when there is one (the new request is then ignored;
  // created, when given, tells which).
  CTFtpClient* CreateFtpClient(const FtpRequest& request, const std::string& requestText, FtpRole role,
                               uint16_t peerPort, bool* created = nullptr);
  CTFtpClient* Current();
  // Deletes finished transfers; called from outside any trigger (never under the transport lock).
  void Reap();
  // Deletes every transfer, running or not, without a word to its peer or an answer (the same
  // calling rule as Reap).
  void Abandon();
  size_t FinishedCount();

  HadraTransport* Transport() const { return transport_; }
  ReferenceClock* Clock() const { return clock_; }
  TftpHost* Host() const { return host_; }
  // The path of a plain name inside the folder, or empty.
  std::string PathOf(const std::string& name) const;

 private:
  friend class CTFtpClient;
  void Finished(CTFtpClient* transfer);

  HadraTransport* transport_;
  ReferenceClock* clock_;
  std::string folder_;
  TftpHost* host_;
  std::unique_ptr<FtpParent> parent_;
  std::mutex lock_;
  CTFtpClient* current_ = nullptr;
  std::vector<CTFtpClient*> finished_;
  std::vector<CTFtpClient*> all_;
};

}  // namespace devlink
