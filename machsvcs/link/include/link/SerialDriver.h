// The network driver of the device link: turns routed packets into ELT packets for the driver box
// and gives them back up the stack when the link driver reports them sent or failed. Also the
// assembly of the protocol stack.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "link/Network.h"
#include "link/RpcApmtLink.h"
#include "link/Transport.h"

namespace devlink {

inline constexpr const char* kSerialDriverName = "KivoDriver";
inline constexpr int32_t kSerialDriverId = 1;
inline constexpr uint16_t kDefaultMaxPacketSize = 600;
inline constexpr uint16_t kSerialFrameSize = 604;  // the largest ELT packet the driver assembles

// Connection types of a session (the session controller keeps one).
enum ConnectionType : int32_t {
  kConnectionTypeSerial = 0,
  kConnectionTypeRemote = 1,
  kConnectionTypeSimulation = 2,
  kConnectionTypeUsb = 3,
  kConnectionTypeNone = 4,  // before the first session
};

// Hands one frame with its message id to the driver box (CDriverBox::Transmit, which copies it);
// false when the driver box did not take it.
using FrameTransmit = std::function<bool(const uint8_t* frame, uint16_t length, int32_t messageId)>;

class SerialDriver : public NetworkDriver {
 public:
  // session: where a frame the driver box refused is reported as a failed transmission.
  SerialDriver(const char* name, int32_t driverId, uint16_t maxPacketSize, FrameTransmit transmit,
               IRpcApmtLink* session, NetworkDriverList* list = &NetworkDriverList::Process());
  // Deletes the packets still waiting for their status.
  ~SerialDriver() override;

  void Send(NetworkDataPacket* packet) override;
  void SetNetwork(Network* network) override;
  // sent: 1 sent, 0 failed. False when no packet waits under that message id.
  bool TxStatus(int32_t sent, int32_t messageId);

  size_t PendingCount();
  int32_t LastMessageId();
  // Deletes the packets still waiting for their status (their link is gone); no status is given.
  void DropPending();
  // Reports every packet still waiting for its status failed, so their senders go on (the link
  // driver that had them was replaced and will report none of them).
  void FailPending();

 private:
  struct PacketTxInfo {
    NetworkDataPacket* packet;  // owned here until its status
    int32_t messageId;
  };

  std::atomic<Network*> network_{nullptr};
  FrameTransmit transmit_;
  IRpcApmtLink* session_;
  std::mutex sendLock_;  // serialises Send
  uint8_t frame_[kSerialFrameSize] = {};
  std::mutex mapLock_;  // guards pending_ and messageCounter_ between Send and TxStatus
  std::map<uint16_t, PacketTxInfo> pending_;
  int32_t messageCounter_ = 0;
};

// "MaxPacketSize" of section "KIVOCORE" in the settings file (default 600), at most the frame size.
uint16_t ReadMaxPacketSize(const std::string& settingsFile);
// kivosetup32.ini beside the running program.
std::string DefaultKivoSettingsFile();

// The stack that the session controller keeps. Deleting it deletes the driver (and the packets it
// still holds), the network and the transport, in that order.
struct ProtocolLayers {
  std::unique_ptr<HadraTransport> transport;
  std::unique_ptr<KorvinNetwork> network;
  std::unique_ptr<SerialDriver> driver;  // none in a simulation connection
};

// Builds network (address 4 on a remote connection, else 3), transport and, unless the connection
// is a simulation, the serial network driver; routes 1, 0 and 2 to driver 1.
std::unique_ptr<ProtocolLayers> CreateProtocolLayers(int32_t connectionType, FrameTransmit transmit,
                                                     IRpcApmtLink* session,
                                                     const std::string& settingsFile = DefaultKivoSettingsFile(),
                                                     NetworkDriverList* drivers = &NetworkDriverList::Process());

}  // namespace devlink
