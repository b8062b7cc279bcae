// What the driver box and the link drivers call in machine services' session controller.
#pragma once

#include <cstdint>

namespace devlink {

// Comm states reported with driver status kind 0.
enum CommunicationStatus : int32_t {
  dataReceived = 0,
  dataTransmitted = 1,
  commLoss = 2,
  commOK = 3,
  commError = 4,
};

// Kinds of CRPCApmt::PostDriverStatus.
enum DriverStatusKind : int32_t {
  kDriverStatusComm = 0,
  kDriverStatusTxDone = 1,
  kDriverStatusTxFailed = 2,
};

// Driver-box status codes of CRPCApmt::CheckDBStatus.
enum DriverBoxStatus : int32_t {
  DBUnknown = 0,
  DBDriverFailure = 1,
  DBUnexpectedClose = 2,
  DBReconnectAttempt = 3,
  DBReconnectSuccess = 4,
  DBReconnectsExhausted = 5,
};

// The session controller (CRPCApmt) as the link side sees it. Every call only posts to the
// session controller's thread and may come from any thread.
class IRpcApmtLink {
 public:
  virtual ~IRpcApmtLink() = default;
  // Copies the block for the session controller; false when it could not be posted.
  virtual bool PostBlockInFromDriver(const uint8_t* bytes, uint32_t length) = 0;
  virtual bool PostDriverStatus(int32_t kind, int32_t value) = 0;
  virtual bool CheckDBStatus(int32_t code) = 0;
};

}  // namespace devlink
