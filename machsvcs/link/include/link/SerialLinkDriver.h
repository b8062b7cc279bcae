// The serial link driver: network packets in ELT frames over a COM port.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "link/DriverBase.h"
#include "platform/serial.h"

namespace devlink {

// ELT framing.
namespace elt {
inline constexpr uint8_t kTypeMask = 0x03;
inline constexpr uint8_t kTypeData = 0;
inline constexpr uint8_t kTypeAck = 1;
inline constexpr uint8_t kTypeNack = 2;
inline constexpr uint8_t kTypePing = 3;
inline constexpr uint8_t kRetransmit = 0x04;
inline constexpr uint8_t kSequence = 0x08;
inline constexpr uint8_t kPingAnswerBit = 0x10;
inline constexpr uint8_t kLengthHigh = 0x30;
inline constexpr uint8_t kGSync = 0x40;
inline constexpr uint8_t kSync = 0x80;
inline constexpr uint8_t kPingRequest = 0x03;
inline constexpr uint8_t kPingAnswer = 0x13;
inline constexpr int kMinRxPacket = 8;
inline constexpr int kMaxRxPacket = 600;
inline constexpr int kMaxTxPacket = 1023;  // the largest the 10-bit length field can carry
inline constexpr int kFrameBufferSize = 1040;

inline uint8_t AckFor(uint8_t flag) { return static_cast<uint8_t>((flag & 0xCD) | kTypeAck); }
inline uint8_t NackFor(uint8_t flag) { return static_cast<uint8_t>((flag & 0x0C) | kTypeNack); }
inline int PacketLength(uint8_t flag, uint8_t lengthByte) { return ((flag & kLengthHigh) << 4) + lengthByte; }
uint8_t CheckByte(const uint8_t* bytes, std::size_t n);
// The log dump of a frame; payload bytes past the RPC header are counted, never shown.
std::string FrameDump(const uint8_t* frame, std::size_t n);
}  // namespace elt

// Time-outs and periods of the serial link (ms), used through win::ScaledTimeout.
inline constexpr win::DWORD kEltResendIntervalMs = 1500;
inline constexpr win::DWORD kEltPingIntervalMs = 4000;
inline constexpr win::DWORD kEltPingRetryIntervalMs = 1500;
inline constexpr win::DWORD kEltFrameBudgetMs = 1500;  // rest of a frame after its flag byte
inline constexpr win::DWORD kEltSequenceLockWaitMs = 3000;
inline constexpr win::DWORD kEltThreadStopWaitMs = 5000;
inline constexpr win::DWORD kEltWriteBudgetMs = 4000;
inline constexpr win::DWORD kEltWriteLimitMs = 1000;
inline constexpr win::DWORD kEltDequeueWaitMs = 1000;
inline constexpr win::DWORD kEltPostWritePauseMs = 2;
inline constexpr uint32_t kEltMaxMissedPings = 3;
inline constexpr uint32_t kEltMaxResends = 5;
inline constexpr win::DWORD kEltPortQueueSize = 4096;

class CVoskSerialDriver : public CDriverBaseClass {
 public:
  explicit CVoskSerialDriver(CDriverBoxSupport* support);
  ~CVoskSerialDriver() override;

  bool Open(const std::string* connectionInfo) override;
  bool StopDriver() override;
  bool RestartDriver(const std::string* connectionInfo) override;
  bool ShutDownDriver() override;
  std::string GetDriverInfo() override;
  bool Send(const uint8_t* lengthPrefixed, int32_t id) override;
  bool Send(const uint8_t* packet, uint16_t length, int32_t id) override;
  bool IsAlive() override;

  int32_t PortNumber() const { return portNumber; }

 private:
  enum class ReadResult { ok, timeout, failed };

  void ParseSerialInfo(const std::string& text);
  bool OpenPort();
  bool Close();
  bool StopThread(DriverThread& thread, const char* timedOutText, const char* terminatedText);
  bool TakeEndedThreads(const char* refusedText);
  bool QueuePacket(const uint8_t* packet, uint16_t length, int32_t id, const char* failText);
  void CountQueued(int delta);

  win::DWORD ReceiveThread();
  ReadResult ReadBlock(uint8_t* buffer, win::DWORD size, win::DWORD timeoutMs);
  bool ReadEltPacket(uint8_t* frame, int& length);
  void HandleRxPacket(const uint8_t* frame, int length);
  bool AdjustRXSequence(const uint8_t* frame, int length);
  bool ValidateAck(uint8_t flag);
  void Reply(uint8_t byte);

  win::DWORD SendThread();
  bool SendWaitForData();
  bool SendWaitForAck();
  bool SendBlock(const uint8_t* bytes, win::DWORD n, win::DWORD& limit);
  bool HandleLineSignal(win::DWORD index);  // reply and ping signals of both waits
  bool PingIfDue(const char* pingedOutText);
  bool Resend();
  win::DWORD PingWait();
  void LinkAlive();
  void ClearOutstanding();
  void CountReceiveFailure();

  int32_t portNumber = 1;
  std::string portPath;
  std::atomic<win::HCOMM> port{nullptr};
  uint8_t frame[elt::kFrameBufferSize] = {};
  int frameLength = 0;
  std::recursive_mutex sequenceLock;
  bool outstanding = false;      // under sequenceLock
  uint8_t outstandingFlag = 0;   // under sequenceLock
  bool outstandingStale = false; // under sequenceLock: the peer started again meanwhile
  win::DWORD sentTick = 0;
  uint32_t resendCount = 0;
  int32_t outstandingId = 0;
  win::DWORD lastPingTick = 0;
  bool pingDueNow = true;
  uint32_t missedPings = 0;
  win::DWORD writeBudget = 0;
  win::HANDLE ackSignal;
  std::atomic<bool> firstContact{false};
  std::atomic<bool> nack{false};
  win::HANDLE replySignal;
  std::atomic<uint8_t> replyByte{0};
  win::HANDLE pingAnswerSignal;
  win::HANDLE pingRequestSignal;
  // Set exactly while packets wait in the packet queue (queuedPackets under queuedLock).
  win::HANDLE packetSignal;
  std::mutex queuedLock;
  int queuedPackets = 0;
  uint8_t rxSequence = 0;  // under sequenceLock
  uint8_t txSequence = 0;  // under sequenceLock
  bool gsyncPending = false;  // under sequenceLock
  // The last frame passed up (flag without retransmission and Sync bits, then the packet), so a
  // retransmitted Sync or GSync frame is not passed up twice.
  std::vector<uint8_t> lastDelivered;
};

}  // namespace devlink
