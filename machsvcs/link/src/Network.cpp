/*
 * Carries packets between a transport above and drivers below, choosing the driver by destination
 * address. A packet stores its data in one of two forms: separate buffers for network header,
 * transport header and payload, or one merged block that the pointers point into; mergedBuffer
 * tells which, and the destructor relies on it. Send adds a header and loops the packet back or
 * routes it, while Notify checks a received block and passes it up or routes it on. A packet given
 * to Send, Notify or Status belongs to the network, which hands it on or deletes it.
 */
#include "link/Network.h"

#include <cstring>

#include "link/Diag.h"
#include "link/Transport.h"

namespace devlink {

NetworkDataPacket::NetworkDataPacket(uint16_t destination, uint16_t srcPort, uint16_t dstPort,
                                     const uint8_t* bytes, uint16_t length)
    : destinationAddress(destination), sourcePort(srcPort), destinationPort(dstPort) {
  if (length != 0 && bytes != nullptr) {
    payload = new uint8_t[length];
    std::memcpy(payload, bytes, length);
    payloadLength = length;
  }
}

NetworkDataPacket* NetworkDataPacket::FromBlock(const uint8_t* block, size_t length) {
  if (block == nullptr || length == 0) return nullptr;
  auto* p = new NetworkDataPacket;
  p->mergedBuffer = new uint8_t[length];
  std::memcpy(p->mergedBuffer, block, length);
  p->mergedLength = length;
  p->networkHeader = p->mergedBuffer;
  return p;
}

// A null shareCount means this packet is the sole owner. Otherwise the buffers and the counter go
// with the last holder. payloadStart, when set, is the start of the allocation that payload points
// into, so it is the one to free.
void NetworkDataPacket::ReleaseShared() {
  if (shareCount != nullptr) {
    if (--*shareCount == 0) {
      delete[] transportHeader;
      delete[] (payloadStart != nullptr ? payloadStart : payload);
      delete shareCount;
    }
  } else {
    delete[] transportHeader;
    delete[] (payloadStart != nullptr ? payloadStart : payload);
  }
  shareCount = nullptr;
  transportHeader = nullptr;
  payload = nullptr;
  payloadStart = nullptr;
}

NetworkDataPacket::~NetworkDataPacket() {
  if (mergedBuffer != nullptr) {
    delete[] mergedBuffer;
    return;
  }
  delete[] networkHeader;
  ReleaseShared();
}

// The copy shares the transport header and payload instead of duplicating them: the first copy
// creates the counter at 1 for the source and raises it to 2. Old pointers are overwritten
// unfreed, so the target must hold no buffers, and the source must be in the separate form, as
// parts of a merged block cannot be freed on their own.
void NetworkDataPacket::Copy(NetworkDataPacket& o) {
  status = o.status;
  sourceAddress = o.sourceAddress;
  destinationAddress = o.destinationAddress;
  networkHeaderLength = 0;  // the copy writes its own network header
  networkHeader = nullptr;
  transportHeaderLength = o.transportHeaderLength;
  messageId = o.messageId;
  transportHeader = o.transportHeader;
  if (o.shareCount == nullptr) o.shareCount = new uint8_t(1);
  shareCount = o.shareCount;
  ++*shareCount;
  sourcePort = o.sourcePort;
  destinationPort = o.destinationPort;
  payloadLength = o.payloadLength;
  payload = o.payload;
  payloadStart = o.payloadStart;
  mergedBuffer = nullptr;
  mergedLength = 0;
}

size_t NetworkDataPacket::TransportBytesAvailable() const {
  if (mergedBuffer == nullptr || transportHeader == nullptr) return 0;
  // A header 12 bytes into a 40-byte block leaves 28 bytes.
  size_t offset = static_cast<size_t>(transportHeader - mergedBuffer);
  return offset <= mergedLength ? mergedLength - offset : 0;
}

// Must be called on the first fragment. On success this packet holds the joined payload in merged
// form and the others are deleted; when the total is too long they are deleted too, and this one
// keeps its own payload.
bool NetworkDataPacket::MergeFragments() {
  size_t total = 0;
  for (NetworkDataPacket* p = this; p != nullptr; p = p->nextFragment) total += p->payloadLength;
  auto deleteRest = [this] {
    NetworkDataPacket* last = this;
    while (last->nextFragment != nullptr) last = last->nextFragment;
    while (last != this) {
      // Deleting from the tail needs previousFragment to be set in each fragment after the first.
      NetworkDataPacket* prev = last->previousFragment;
      delete last;
      last = prev;
    }
    nextFragment = nullptr;
  };
  // payloadLength has 16 bits, so a longer total could not be recorded.
  if (total > 65535) {
    Diag("Low On Memory Resource");
    deleteRest();
    return false;
  }
  auto* buffer = new uint8_t[total == 0 ? 1 : total];
  size_t at = 0;
  for (NetworkDataPacket* p = this; p != nullptr; p = p->nextFragment) {
    if (p->payloadLength != 0) std::memcpy(buffer + at, p->payload, p->payloadLength);
    at += p->payloadLength;
  }
  deleteRest();
  // The old buffers go only now, after this packet's own payload has been copied out of them.
  if (mergedBuffer != nullptr) {
    delete[] mergedBuffer;
  } else {
    delete[] networkHeader;
    ReleaseShared();
  }
  networkHeader = nullptr;
  transportHeader = nullptr;
  mergedBuffer = buffer;
  mergedLength = total;
  payload = buffer;
  payloadLength = static_cast<uint16_t>(total);
  return true;
}

// Turns an outgoing packet into a single block with the transport header first; a 16-byte header
// and 4 data bytes make a block of 20. Ports and part lengths are cleared, so afterwards only
// mergedLength tells how much data there is.
void NetworkDataPacket::MergeForLoopback() {
  size_t total = size_t{transportHeaderLength} + payloadLength;
  auto* buffer = new uint8_t[total == 0 ? 1 : total];
  if (transportHeaderLength != 0) std::memcpy(buffer, transportHeader, transportHeaderLength);
  if (payloadLength != 0) std::memcpy(buffer + transportHeaderLength, payload, payloadLength);
  delete[] networkHeader;
  networkHeader = nullptr;
  ReleaseShared();
  sourcePort = destinationPort = 0;
  networkHeaderLength = transportHeaderLength = payloadLength = 0;
  mergedBuffer = buffer;
  mergedLength = total;
  transportHeader = buffer;
}

NetworkDriverList& NetworkDriverList::Process() {
  static NetworkDriverList list;
  return list;
}

NetworkDriver* NetworkDriverList::Find(int32_t driverId) const {
  for (NetworkDriver* d = head_; d != nullptr; d = d->next_) {
    if (d->driverId_ == driverId) return d;
  }
  return nullptr;
}

NetworkDriver::NetworkDriver(const char* name, int32_t maxPacketSize, int32_t driverId,
                             NetworkDriverList* list)
    : maxPacketSize_(maxPacketSize), name_(name), driverId_(driverId), list_(list) {
  if (list_ != nullptr) {
    // New drivers go in at the head, so of two with the same id Find returns the later one.
    next_ = list_->head_;
    list_->head_ = this;
  }
}

NetworkDriver::~NetworkDriver() {
  if (list_ == nullptr) return;
  for (NetworkDriver** pp = &list_->head_; *pp != nullptr; pp = &(*pp)->next_) {
    if (*pp == this) {
      *pp = next_;
      break;
    }
  }
}

KorvinNetwork::KorvinNetwork(int32_t address, NetworkDriverList* drivers)
    : Network("KorvinNetwork", address), drivers_(drivers) {}

KorvinNetwork::~KorvinNetwork() {
  while (routes_ != nullptr) {
    Route* r = routes_;
    routes_ = r->next;
    delete r;
  }
}

void KorvinNetwork::AddRoute(uint16_t destination, uint16_t driverId) {
  // An earlier route to the same destination stays in the list but is hidden, as the search takes
  // the first match.
  auto* r = new Route{destination, driverId, routes_, nullptr};
  if (routes_ != nullptr) routes_->prev = r;
  routes_ = r;
}

void KorvinNetwork::WriteHeader(NetworkDataPacket* p) {
  p->networkHeaderLength = kNetworkHeaderSize;
  p->sourceAddress = p->destinationAddress == NET_ADDR_LOOPBACK ? uint16_t{NET_ADDR_LOOPBACK}
                                                                : static_cast<uint16_t>(address_);
  // A header left from an earlier send is freed first.
  delete[] p->networkHeader;
  p->networkHeader = new uint8_t[kNetworkHeaderSize];
  uint8_t* h = p->networkHeader;
  PutBE16(h + 0, p->sourceAddress);
  PutBE16(h + 2, p->destinationAddress);
  PutBE16(h + 4, static_cast<uint16_t>(kNetworkHeaderSize + p->transportHeaderLength + p->payloadLength));
  PutBE16(h + 6, sequence_);
  PutBE16(h + 8, 0);
  h[10] = kNetworkVersion;
  h[11] = 4;
  ++sequence_;
}

void KorvinNetwork::Send(NetworkDataPacket* p) {
  WriteHeader(p);
  if (p->destinationAddress == NET_ADDR_LOOPBACK) {
    p->MergeForLoopback();
    if (transport_ != nullptr) {
      transport_->Notify(p);
    } else {
      delete p;
    }
    return;
  }
  RoutePacket(p, Path::kTransmit);
}

void KorvinNetwork::Notify(NetworkDataPacket* p) {
  if (p == nullptr) return;
  if (p->networkHeader == nullptr || p->mergedLength < kNetworkHeaderSize) {
    DropLog("KorvinNetwork : received block shorter than the network header - dropped");
    delete p;
    return;
  }
  const uint8_t* h = p->networkHeader;
  p->sourceAddress = GetBE16(h);
  p->destinationAddress = GetBE16(h + 2);
  // Here the field holds the whole packet length from the wire, not the header size alone as in
  // WriteHeader.
  p->networkHeaderLength = GetBE16(h + 4);
  if (p->networkHeaderLength < kNetworkHeaderSize || p->networkHeaderLength > p->mergedLength) {
    DropLog("KorvinNetwork : network length beyond the received block - dropped");
    delete p;
    return;
  }
  // Bytes past the header's total length are not part of the packet.
  p->mergedLength = p->networkHeaderLength;
  // A version mismatch is reported, but the packet goes on.
  if (h[10] != kNetworkVersion) Diag("KorvinNetwork Version Mismatch");
  if (p->destinationAddress == static_cast<uint16_t>(address_)) {
    p->transportHeader = p->networkHeader + kNetworkHeaderSize;
    if (transport_ != nullptr) {
      transport_->Notify(p);
    } else {
      DropLog("KorvinNetwork : no transport - dropped");
      delete p;
    }
    return;
  }
  RoutePacket(p, Path::kReceive);
}

void KorvinNetwork::Status(NetworkDataPacket* p) {
  if (transport_ != nullptr) {
    transport_->Status(p);
    return;
  }
  Diag("Undefined transport in KorvinNetwork::Status member");
  delete p;
}

void KorvinNetwork::RoutePacket(NetworkDataPacket* p, Path path) {
  bool tx = path == Path::kTransmit;
  Route* r = routes_;
  while (r != nullptr && r->destination != p->destinationAddress) r = r->next;
  if (r == nullptr) {
    if (tx) Diag("No entry in KorvinNetwork routing table - transmit path");
    else DropLog("No entry in KorvinNetwork routing table - receive path");
    delete p;
    return;
  }
  NetworkDriver* d = drivers_ != nullptr ? drivers_->Find(r->driverId) : nullptr;
  if (d == nullptr) {
    if (tx) Diag("Undefined tx destAddress in KorvinNetwork");
    else DropLog("Undefined routing destAddress in KorvinNetwork");
    delete p;
    return;
  }
  uint16_t total = static_cast<uint16_t>(p->payloadLength + p->transportHeaderLength + p->networkHeaderLength);
  // A packet of exactly the driver's maximum still passes.
  if (total > static_cast<uint16_t>(d->MaxPacketSize())) {
    if (tx) Diag("KorvinNetwork unable to send packet too large for driver");
    else DropLog("KorvinNetwork unable to route packet too large for driver");
    delete p;
    return;
  }
  d->Send(p);
}

}  // namespace devlink
