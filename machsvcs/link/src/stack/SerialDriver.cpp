/*
 * Numbers outgoing packets, flattens each into one frame for a transmit callback, and keeps the
 * packet until a status with its id comes back. Send registers the packet as pending; TxStatus
 * takes it out again and passes it to the network layer, or deletes it when there is none.
 * sendLock_ serialises use of the shared frame buffer, while mapLock_ guards the pending map and
 * the id counter and is released before the callback or the network layer is called. The remaining
 * functions read the packet size limit from the settings and wire the protocol layers together.
 */
#include "link/SerialDriver.h"

#include <cstring>
#include <vector>

#include "common/Logger.h"
#include "link/Diag.h"
#include "link/Network.h"
#include "link/Transport.h"
#include "platform/module_path.h"
#include "platform/profile.h"

namespace devlink {

SerialDriver::SerialDriver(const char* name, int32_t driverId, uint16_t maxPacketSize, FrameTransmit transmit,
                           IRpcApmtLink* session, NetworkDriverList* list)
    : NetworkDriver(name, maxPacketSize, driverId, list), transmit_(std::move(transmit)), session_(session) {}

SerialDriver::~SerialDriver() { DropPending(); }

// Frees the packets without any status, so the network layer does not hear of them; FailPending is
// the variant that reports.
void SerialDriver::DropPending() {
  std::lock_guard<std::mutex> hold(mapLock_);
  for (auto& [key, info] : pending_) delete info.packet;
  pending_.clear();
}

void SerialDriver::FailPending() {
  // The ids are collected first because TxStatus locks mapLock_ itself, which is not recursive,
  // and erases from the map being walked. A packet answered between the two steps is simply not
  // found again.
  std::vector<int32_t> ids;
  {
    std::lock_guard<std::mutex> hold(mapLock_);
    for (auto& [key, info] : pending_) ids.push_back(info.messageId);
  }
  for (int32_t id : ids) TxStatus(0, id);
}

void SerialDriver::SetNetwork(Network* network) { network_ = network; }

size_t SerialDriver::PendingCount() {
  std::lock_guard<std::mutex> hold(mapLock_);
  return pending_.size();
}

int32_t SerialDriver::LastMessageId() {
  std::lock_guard<std::mutex> hold(mapLock_);
  return messageCounter_;
}

void SerialDriver::Send(NetworkDataPacket* p) {
  if (p == nullptr) return;
  // Held until transmit_ has returned, since the callback reads frame_ and the next sender would
  // overwrite it. Where both locks are needed, this one is taken before mapLock_.
  std::lock_guard<std::mutex> sending(sendLock_);
  const size_t total = size_t{p->networkHeaderLength} + p->transportHeaderLength + p->payloadLength;
  int32_t id;
  {
    std::lock_guard<std::mutex> hold(mapLock_);
    // Wraps from the largest id to the smallest instead of overflowing.
    id = static_cast<int32_t>(static_cast<uint32_t>(messageCounter_) + 1u);
    messageCounter_ = id;
    // Registered before the frame goes out, so that a status arriving while transmit_ still runs
    // finds its packet. The key is the low 16 bits of the id: 5 and 65541 both give key 5.
    auto [it, fresh] = pending_.try_emplace(static_cast<uint16_t>(id), PacketTxInfo{p, id});
    if (!fresh) {
      // 65536 packets later its status can no longer be told apart: the older packet goes.
      Diag("SerialDriver : packet without status replaced under its key");
      delete it->second.packet;
      it->second = PacketTxInfo{p, id};
    }
  }
  bool taken = false;
  if (total <= sizeof frame_ && (p->networkHeaderLength == 0 || p->networkHeader != nullptr) &&
      (p->transportHeaderLength == 0 || p->transportHeader != nullptr) &&
      (p->payloadLength == 0 || p->payload != nullptr)) {
    uint8_t* at = frame_;
    if (p->networkHeaderLength != 0) std::memcpy(at, p->networkHeader, p->networkHeaderLength);
    at += p->networkHeaderLength;
    if (p->transportHeaderLength != 0) std::memcpy(at, p->transportHeader, p->transportHeaderLength);
    at += p->transportHeaderLength;
    if (p->payloadLength != 0) std::memcpy(at, p->payload, p->payloadLength);
    // An empty callback counts as a frame that was not taken and ends in the failure branch below.
    taken = transmit_ && transmit_(frame_, static_cast<uint16_t>(total), id);
  } else {
    PostLogMessage(LOG_TYPE_ERROR, "SerialDriver : Send : packet larger than the frame - not sent", nullptr);
  }
  if (!taken) {
    // The frame never reached a link driver: its sender hears of it as a failed transmission, on
    // the session controller's thread like every other status.
    PostLogMessage(LOG_TYPE_ERROR, "SerialDriver : Send : driver box did not take the frame", nullptr);
    // The packet is not freed here: it stays in pending_ so that a TxStatus call with this id can
    // still find it and pass it on.
    if (session_ != nullptr) session_->PostDriverStatus(kDriverStatusTxFailed, id);
  }
}

// Returns false when no packet waits under exactly this id. If 65541 has replaced 5 under key 5, a
// late status for 5 is refused and 65541 stays pending.
bool SerialDriver::TxStatus(int32_t sent, int32_t messageId) {
  NetworkDataPacket* p = nullptr;
  {
    std::lock_guard<std::mutex> hold(mapLock_);
    auto it = pending_.find(static_cast<uint16_t>(messageId));
    // A key shared with a newer packet is not that packet's status.
    if (it == pending_.end() || it->second.messageId != messageId) return false;
    p = it->second.packet;
    pending_.erase(it);
  }
  // The entry is already erased, so a second status for the same id finds nothing, and mapLock_ is
  // free should the network layer send again from Status.
  p->status = sent;
  Network* network = network_.load();
  if (network != nullptr) {
    network->Status(p);
  } else {
    delete p;
  }
  return true;
}

uint16_t ReadMaxPacketSize(const std::string& settingsFile) {
  // Read whole: a value cut to 16 bits (65536 is 0) would drop every packet as too large.
  const win::UINT size =
      win::GetPrivateProfileInt("KIVOCORE", "MaxPacketSize", kDefaultMaxPacketSize, settingsFile.c_str());
  // Both limits are themselves allowed; a value outside them is logged and replaced by the
  // default, not clamped to the nearer limit.
  if (size < kNetworkHeaderSize + kTransportHeaderSize || size > kSerialFrameSize) {
    const std::string text = "SerialDriver : MaxPacketSize " + std::to_string(size) + " outside " +
                             std::to_string(kNetworkHeaderSize + kTransportHeaderSize) + ".." +
                             std::to_string(kSerialFrameSize) + " - " + std::to_string(kDefaultMaxPacketSize) +
                             " used";
    PostLogMessage(LOG_TYPE_ERROR, text.c_str(), nullptr);
    return kDefaultMaxPacketSize;
  }
  return static_cast<uint16_t>(size);
}

std::string DefaultKivoSettingsFile() { return win::ModuleDirectory() + "/kivosetup32.ini"; }

std::unique_ptr<ProtocolLayers> CreateProtocolLayers(int32_t connectionType, FrameTransmit transmit,
                                                     IRpcApmtLink* session, const std::string& settingsFile,
                                                     NetworkDriverList* drivers) {
  auto layers = std::make_unique<ProtocolLayers>();
  layers->network = std::make_unique<KorvinNetwork>(
      connectionType == kConnectionTypeRemote ? NET_ADDR_PC_REMOTE : NET_ADDR_PC, drivers);
  layers->transport = std::make_unique<HadraTransport>();
  layers->transport->SetNetwork(layers->network.get());
  // A simulation gets no driver, and transmit and session then go unused. The routes below are
  // added all the same, because they name the driver by id and not by pointer.
  if (connectionType != kConnectionTypeSimulation) {
    layers->driver = std::make_unique<SerialDriver>(kSerialDriverName, kSerialDriverId,
                                                    ReadMaxPacketSize(settingsFile), std::move(transmit),
                                                    session, drivers);
    layers->driver->SetNetwork(layers->network.get());
  }
  layers->network->SetTransport(layers->transport.get());
  for (uint16_t destination : {NET_ADDR_COPY_CONTROLLER, NET_ADDR_NETWORK_CONTROLLER, NET_ADDR_UI_CLIENT})
    layers->network->AddRoute(destination, kSerialDriverId);
  return layers;
}

}  // namespace devlink
