/*
 * Joins a serial network driver to a packet carrier, in both directions. Frames from the driver go
 * through session_ to carrier_, and received packets go through it to the network. carrier_ is
 * read and replaced only in work posted there.
 */
#include "sim/PacketLink.h"

namespace sim {

PacketLinkEnd::PacketLinkEnd(devlink::NetworkDriverList* list)
    : net_(devlink::kSerialDriverName, devlink::kSerialDriverId, devlink::kSerialFrameSize,
           [this](const uint8_t* frame, uint16_t length, int32_t id) {
             // The frame is copied so that the posted work owns its bytes. Its status is reported
             // even when no carrier is set.
             session_.Post([this, id, f = std::vector<uint8_t>(frame, frame + length)]() mutable {
               if (carrier_) carrier_(std::move(f));
               net_.TxStatus(1, id);
             });
             return true;
           },
           nullptr, list) {}

PacketLinkEnd::~PacketLinkEnd() { Close(); }

void PacketLinkEnd::SetCarrier(Carrier carrier) {
  session_.Post([this, c = std::move(carrier)]() mutable { carrier_ = std::move(c); });
  session_.Drain();
}

void PacketLinkEnd::SetNetwork(devlink::Network* network) {
  network_ = network;
  net_.SetNetwork(network);
}

void PacketLinkEnd::Received(std::vector<uint8_t> packet) {
  if (packet.empty()) return;
  session_.Post([this, p = std::move(packet)] {
    // Looked up when the work runs, so a packet is dropped if no network is set by then.
    if (devlink::Network* network = network_.load())
      network->Notify(devlink::NetworkDataPacket::FromBlock(p.data(), p.size()));
  });
}

void PacketLinkEnd::Close() {
  session_.Drain();
  net_.DropPending();
}

}  // namespace sim
