/*
 * Carries messages between numbered ports over a network. Outgoing packets wait in an endpoint's
 * transmit channel until its task takes one, splits it into fragments if it is too long, and
 * passes the pieces through the transport to the network. Incoming packets have their header
 * checked by the transport, are routed by destination port to an endpoint's receive channel, and
 * are joined there again before delivery. Statuses coming back from the network end the current
 * send and let the next one start. The transport owns the endpoints in a linked list guarded by
 * its lock, and an endpoint must be bound before it sends or delivers.
 */
#include "link/Transport.h"

#include <atomic>
#include <cstring>

#include "link/CriticalSectionObj.h"
#include "link/Diag.h"

namespace devlink {
namespace {
// Holds the most recently constructed transport, since the constructor overwrites it without
// looking at the old value.
std::atomic<Transport*> g_transport{nullptr};
}

Transport* GetTransport() { return g_transport.load(); }

Transport::Transport(const char* name, Network* network) : name_(name), network_(network) {
  g_transport = this;
}

Transport::~Transport() {
  Transport* self = this;
  // Clears the global only if it still points here, so destroying an older transport leaves a
  // newer one registered.
  g_transport.compare_exchange_strong(self, nullptr);
  DeleteEndpoints();
}

// Takes no lock itself; HadraTransport's destructor holds it around the call. The head moves on
// before each delete, so the list does not start at a freed endpoint. A second call finds the list
// empty and does nothing.
void Transport::DeleteEndpoints() {
  while (head_ != nullptr) {
    TransportEndpoint* e = head_;
    head_ = e->next_;
    if (e->state_ == TransportEndpoint::kBound) e->UnBind();
    delete e;
  }
  tail_ = nullptr;
}

// Inserts at the head, so searches meet the newest endpoint first. The caller must hold the list
// lock.
void Transport::AddEndpoint(TransportEndpoint* e) {
  e->prev_ = nullptr;
  e->next_ = head_;
  if (head_ != nullptr) head_->prev_ = e; else tail_ = e;
  head_ = e;
}

// Compares the pointer without dereferencing it, which lets callers test an endpoint that may
// already have been closed.
bool Transport::Contains(TransportEndpoint* e) const {
  for (TransportEndpoint* p = head_; p != nullptr; p = p->next_) {
    if (p == e) return true;
  }
  return false;
}

// If two endpoints share a port, the one added last wins, because the walk starts at the head. The
// endpoint's state is not considered.
TransportEndpoint* Transport::FindByPort(uint16_t port) const {
  for (TransportEndpoint* p = head_; p != nullptr; p = p->next_) {
    if (p->port_ == port) return p;
  }
  return nullptr;
}

// Returns the port bound, or 0 on failure. Passing 0 asks for the next dynamic port.
uint16_t Transport::Bind(TransportEndpoint* e, uint16_t port) {
  if (e == nullptr) return 0;
  CCriticalSectionObj lock(ListLock(), "m_gTransportLock", true);
  if (!Contains(e)) {
    Diag("Unable to Bind Endpoint to Transport");
    return 0;
  }
  if (port == 0) {
    port = nextFreePort_++;
    // Port 0 means "choose one", so it must not be handed out itself: once the counter wraps past
    // its top value it restarts at the first dynamic port.
    if (nextFreePort_ == 0) nextFreePort_ = kFirstDynamicPort;
  }
  e->Bind(port);
  return port;
}

void Transport::UnBind(TransportEndpoint* e) {
  CCriticalSectionObj lock(ListLock(), "m_gTransportLock", true);
  if (e == nullptr || !Contains(e)) {
    Diag("Unable to UnBind Endpoint to Transport");
    return;
  }
  e->UnBind();
}

// Unlinks and deletes the endpoint, so the caller's pointer is dead afterwards. Membership is
// checked before the first dereference, which makes a repeated close of a removed pointer end in
// the diagnostic.
void Transport::Close(TransportEndpoint* e) {
  CCriticalSectionObj lock(ListLock(), "m_gTransportLock", true);
  if (e == nullptr || !Contains(e)) {
    Diag("Unable to Close Transport Endpoint");
    return;
  }
  // The given endpoint itself is removed (not merely the first one on its port).
  if (e->prev_ != nullptr) e->prev_->next_ = e->next_; else head_ = e->next_;
  if (e->next_ != nullptr) e->next_->prev_ = e->prev_; else tail_ = e->prev_;
  if (e->state_ == TransportEndpoint::kBound) e->UnBind();
  delete e;
}

// ---------------------------------------------------------------------------------------------

HadraTransport::HadraTransport(Network* network) : Transport("HadraTransport", network) {
  win::InitializeCriticalSection(&m_gTransportLock);
}

HadraTransport::~HadraTransport() {
  {
    // The inner scope releases the lock before the critical section is deleted below.
    CCriticalSectionObj lock(&m_gTransportLock, "m_gTransportLock", true);
    DeleteEndpoints();
  }
  win::DeleteCriticalSection(&m_gTransportLock);
}

// Takes ownership of the packet: it goes to the network, or is deleted when there is none.
void HadraTransport::Send(NetworkDataPacket* p) {
  CCriticalSectionObj lock(&m_gTransportLock, "m_gTransportLock", true);
  if (network_ == nullptr) {
    delete p;
    return;
  }
  network_->Send(p);
}

void HadraTransport::Notify(NetworkDataPacket* p) {
  CCriticalSectionObj lock(&m_gTransportLock, "m_gTransportLock", true);
  // The fixed-size header must be present in full before its fields are read below.
  if (p->TransportBytesAvailable() < kTransportHeaderSize) {
    DropLog("HadraTransport : packet shorter than the transport header - dropped");
    delete p;
    return;
  }
  const uint8_t* h = p->transportHeader;
  p->sourcePort = GetBE16(h + 4);
  p->destinationPort = GetBE16(h + 6);
  p->transportHeaderLength = GetBE16(h + 8);
  p->messageId = GetBE16(h + 10);
  // The length field counts header plus payload. Below the header size, the endpoint's payload
  // subtraction would wrap; above the bytes received, the payload would run past the data. With
  // 100 bytes available, a field of 120 is dropped.
  if (p->transportHeaderLength < kTransportHeaderSize ||
      p->transportHeaderLength > p->TransportBytesAvailable()) {
    DropLog("HadraTransport : transport length beyond the packet - dropped");
    delete p;
    return;
  }
  TransportEndpoint* e = FindByPort(p->destinationPort);
  if (e == nullptr) {
    DropLog("HadraTransport::Notify-Unregistered session dest - dropped");
    delete p;
    return;
  }
  e->Notify(p);
}

void HadraTransport::Status(NetworkDataPacket* p) {
  CCriticalSectionObj lock(&m_gTransportLock, "m_gTransportLock", true);
  // A status concerns a packet sent from here, so the owner is found by source port, not
  // destination port. Without a transport header there is nothing for the endpoint to examine.
  TransportEndpoint* e = p->transportHeader != nullptr ? FindByPort(p->sourcePort) : nullptr;
  if (e == nullptr) {
    Diag("HadraTransport::Status-Unregistered session dest");
    delete p;
    return;
  }
  e->Status(p);
}

// The new endpoint belongs to the transport's list and is released through Close. It cannot send
// until Bind is called.
TransportEndpoint* HadraTransport::CreateEndpoint(TransportUser* callback, int32_t endpointClass, int32_t,
                                                  int32_t taskValue) {
  if (endpointClass != kEndpointClassHadraV2) {
    Diag("Unsupported version of Hadra Protocol");
    return nullptr;
  }
  CCriticalSectionObj lock(&m_gTransportLock, "m_gTransportLock", true);
  auto* e = new HadraEndpointV2(this, callback, nullptr, nullptr, taskValue);
  AddEndpoint(e);
  return e;
}

// Differs from CreateEndpoint in that received packets and statuses go to two channels instead of
// a callback.
TransportEndpoint* HadraTransport::CreateChannelEndpoint(Channel* rxTarget, Channel* statusTarget,
                                                         int32_t endpointClass, int32_t, int32_t taskValue) {
  if (endpointClass != kEndpointClassHadraV2) {
    Diag("Unsupported version of Hadra Protocol");
    return nullptr;
  }
  CCriticalSectionObj lock(&m_gTransportLock, "m_gTransportLock", true);
  auto* e = new HadraEndpointV2(this, nullptr, rxTarget, statusTarget, taskValue);
  AddEndpoint(e);
  return e;
}

// ---------------------------------------------------------------------------------------------

HadraEndpointV2::HadraEndpointV2(HadraTransport* transport, TransportUser* callback, Channel* rxTarget,
                                 Channel* statusTarget, int32_t taskValue)
    : ReactiveTask("hadraEndpointV2", taskValue),
      transport_(transport),
      maxFragmentPayload_(static_cast<uint16_t>(kEndpointPacketSize - transport->NetworkOverhead() -
                                                kTransportHeaderSize)),
      rxTarget_(rxTarget),
      statusTarget_(statusTarget),
      callback_(callback) {
  // The second arguments are the trigger ids OnTrigger tells apart: 0 for transmit, 1 for receive.
  Attach(txChannel_.MessageAvailable(), 0);
  Attach(rxChannel_.MessageAvailable(), 1);
}

HadraEndpointV2::~HadraEndpointV2() {
  // The task is shut down before the reassembly list goes, since its receive path works on that
  // list.
  Shutdown();
  while (reassembly_ != nullptr) RemoveReassembly(reassembly_, true);
  // currentTx_ may still be held below (its status not yet back): the transport deletes it then.
}

size_t HadraEndpointV2::ReassemblyCount() const {
  size_t n = 0;
  for (Reassembly* r = reassembly_; r != nullptr; r = r->next) ++n;
  return n;
}

void HadraEndpointV2::Bind(uint16_t port) {
  TransportEndpoint::Bind(port);
  Start();
}

void HadraEndpointV2::UnBind() {
  TransportEndpoint::UnBind();
  Suspend();
}

// Gives the packet away: to the callback if there is one, else to the status channel, else it is
// deleted. Callers must not touch it afterwards.
void HadraEndpointV2::ReportStatus(NetworkDataPacket* p) {
  if (callback_ != nullptr) {
    callback_->TransportStatus(p);
  } else if (statusTarget_ != nullptr) {
    statusTarget_->Send(p);
  } else {
    delete p;
  }
}

void HadraEndpointV2::Deliver(NetworkDataPacket* p) {
  p->status = 0;
  if (callback_ != nullptr) {
    callback_->TransportNotify(p);
  } else if (rxTarget_ != nullptr) {
    rxTarget_->Send(p);
  } else {
    delete p;
  }
}

// A refused packet is not lost silently: it goes back through ReportStatus with status 0. The
// depth check and the enqueue share one lock, so concurrent callers cannot together exceed the
// limit.
void HadraEndpointV2::Send(NetworkDataPacket* p) {
  if (p == nullptr) return;
  CCriticalSectionObj lock(transport_->Lock(), "m_gTransportLock", true);
  if (GetState() != kBound) {
    Diag("HadraEndpointV2 not in Bound state - unable to tx message");
    p->status = 0;
    ReportStatus(p);
    return;
  }
  if (txChannel_.Count() >= kEndpointQueueDepth) {
    Diag("Transmit Queue Depth exceeded in HadraEndpointV2 - dropping packet");
    p->status = 0;
    ReportStatus(p);
    return;
  }
  txChannel_.Send(p);
}

// Writes the fields at the offsets HadraTransport::Notify reads. The length on the wire includes
// the payload, while the packet's own transportHeaderLength is set to the header size alone. An
// existing header buffer is reused.
void HadraEndpointV2::BuildHeader(NetworkDataPacket* p, uint8_t type, uint16_t index) {
  if (p->transportHeader == nullptr) p->transportHeader = new uint8_t[kTransportHeaderSize];
  if (p->shareCount == nullptr) p->shareCount = new uint8_t(1);
  p->transportHeaderLength = kTransportHeaderSize;
  p->messageId = txMessageId_;
  p->sourcePort = Port();
  uint8_t* h = p->transportHeader;
  h[0] = version_;
  h[1] = 0;
  h[2] = type;
  h[3] = 0;
  PutBE16(h + 4, p->sourcePort);
  PutBE16(h + 6, p->destinationPort);
  PutBE16(h + 8, static_cast<uint16_t>(p->payloadLength + kTransportHeaderSize));
  PutBE16(h + 10, txMessageId_);
  PutBE16(h + 12, index);
}

// Sends all but the last piece as new fragment packets and the tail in the original packet. With a
// limit of 1000, a 2500-byte message gives fragments 0 and 1 at offsets 0 and 1000, then a last
// packet with index 2 holding 500 bytes.
void HadraEndpointV2::SendMessage(NetworkDataPacket* p) {
  const bool loopback = p->destinationAddress == NET_ADDR_LOOPBACK;
  uint16_t index = 0;
  uint8_t* start = p->payload;
  const uint16_t fullLength = p->payloadLength;
  if (fullLength > maxFragmentPayload_) {
    uint16_t offset = 0;
    // The strict comparison keeps the tail from being empty: 2000 bytes with a limit of 1000 make
    // one fragment and a full last packet.
    while (fullLength - offset > maxFragmentPayload_) {
      auto* frag = new NetworkDataPacket(p->destinationAddress, Port(), p->destinationPort, start + offset,
                                         maxFragmentPayload_);
      BuildHeader(frag, kTransportTypeFragment, index++);
      ++fragmentsSent_;
      offset = static_cast<uint16_t>(offset + maxFragmentPayload_);
      transport_->Send(frag);
    }
    // Remembers the start of the whole payload, so that it can be restored before the packet goes
    // back to the sender.
    p->payloadStart = start;
    p->payload = start + offset;
    p->payloadLength = static_cast<uint16_t>(fullLength - offset);
  }
  BuildHeader(p, kTransportTypeLast, index);
  // Off loopback the send stays in progress until Status sees this packet again.
  if (!loopback) {
    transport_->Send(p);
    return;
  }
  // For loopback a copy travels, and the original is reported as sent at once. The copy must be
  // taken while the packet still describes the tail, and before ReportStatus gives the original
  // away.
  auto* copy = new NetworkDataPacket;
  copy->Copy(*p);
  if (p->payloadStart != nullptr) {
    p->payload = p->payloadStart;
    p->payloadStart = nullptr;
    p->payloadLength = fullLength;
  }
  currentTx_ = nullptr;
  sendInProgress_ = 0;
  p->status = 1;
  ReportStatus(p);
  transport_->Send(copy);
}

// Handles one message per trigger and fires the event again, so a backlog drains step by step
// until Receive returns null.
int HadraEndpointV2::OnTrigger(int32_t triggerId, int32_t) {
  if (triggerId == 0) {
    // One message is in flight at a time; the others stay queued until Status clears the flag and
    // fires the event.
    if (sendInProgress_ != 0) return 0;
    Message* m = txChannel_.Receive(false);
    if (m == nullptr) return 0;
    // This state must be in place before SendMessage, which stamps the message id into headers and
    // may clear the send again on loopback.
    currentTx_ = static_cast<NetworkDataPacket*>(m);
    fragmentsSent_ = fragmentsStatused_ = 0;
    txMessageId_ = nextMessageId_++;
    sendInProgress_ = 1;
    SendMessage(currentTx_);
    txChannel_.MessageAvailable()->Fire();
    return 0;
  }
  if (triggerId == 1) {
    Message* m = rxChannel_.Receive(false);
    if (m == nullptr) return 0;
    auto* p = static_cast<NetworkDataPacket*>(m);
    currentRx_ = p;
    const uint8_t* h = p->transportHeader;
    if (h[0] != version_) {
      DropLog("HadraTransport version mismatch - discarding packet");
      delete p;
    } else if (h[1] != 0) {
      DropLog("Unsupported msg type in HadraTransport");
      delete p;
    } else {
      Dispatch(p);
    }
    currentRx_ = nullptr;
    rxChannel_.MessageAvailable()->Fire();
  }
  return 0;
}

// Fragment statuses are only counted and their packets freed; the status of the last packet
// completes the message.
void HadraEndpointV2::Status(NetworkDataPacket* p) {
  const uint8_t* h = p->transportHeader;
  if (h[1] != 0) {
    Diag("Unrecognized Command in HadraEndpointV2::Status");
    delete p;
    return;
  }
  if (h[2] == kTransportTypeFragment) {
    ++fragmentsStatused_;
    delete p;
    return;
  }
  if (GetBE16(h + 10) != txMessageId_ || p != currentTx_) {
    // Not the message being sent (a stale status): reported to the sender, the send goes on.
    Diag("Incorrect Msg Id Statused in HadraEndpointV2::Status");
    ReportStatus(p);
    return;
  }
  if (fragmentsSent_ != fragmentsStatused_) Diag("Incorrect Number of Fragments in HadraEndpointV2::Status");
  // The status describes the whole message, whatever was sent last.
  if (p->payloadStart != nullptr) {
    // Undoes the split: a 500-byte tail at offset 2000 becomes the full 2500 bytes again.
    p->payloadLength = static_cast<uint16_t>(p->payloadLength + (p->payload - p->payloadStart));
    p->payload = p->payloadStart;
    p->payloadStart = nullptr;
  }
  currentTx_ = nullptr;
  sendInProgress_ = 0;
  ReportStatus(p);
  // Wakes the transmit side, because triggers that came during the send returned without taking a
  // message.
  txChannel_.MessageAvailable()->Fire();
}

// The transport has already checked the length, so the subtraction cannot go below zero. The
// payload points into the header's buffer, and the packet is queued for the endpoint's task.
void HadraEndpointV2::Notify(NetworkDataPacket* p) {
  p->payloadLength = static_cast<uint16_t>(p->transportHeaderLength - kTransportHeaderSize);
  p->payload = p->transportHeader + kTransportHeaderSize;
  if (rxChannel_.Count() >= kEndpointQueueDepth) {
    DropLog("Receive Queue Depth exceeded in HadraEndpointV2 - dropping packet");
    delete p;
    return;
  }
  rxChannel_.Send(p);
}

// Message ids are counted per sending endpoint, so address and port are needed as well to tell
// messages apart.
HadraEndpointV2::Reassembly* HadraEndpointV2::FindReassembly(const NetworkDataPacket* p) const {
  for (Reassembly* r = reassembly_; r != nullptr; r = r->next) {
    if (r->sourceAddress == p->sourceAddress && r->sourcePort == p->sourcePort && r->messageId == p->messageId)
      return r;
  }
  return nullptr;
}

// Pass false when the packet chain has been taken over elsewhere, so that only the record is
// freed.
void HadraEndpointV2::RemoveReassembly(Reassembly* r, bool deletePackets) {
  if (r->prev != nullptr) r->prev->next = r->next; else reassembly_ = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  if (deletePackets) {
    for (NetworkDataPacket* p = r->first; p != nullptr;) {
      NetworkDataPacket* n = p->nextFragment;
      delete p;
      p = n;
    }
  }
  delete r;
}

// Takes ownership of the packet. Fragments are chained in order of arrival until the last packet
// comes, and then the merged message is delivered.
void HadraEndpointV2::Dispatch(NetworkDataPacket* p) {
  if (GetState() != kBound) {
    Diag("HadraEndpointV2 not in Bound state - deleting rxed msg");
    delete p;
    return;
  }
  const uint8_t type = p->transportHeader[2];
  if (type == kTransportTypeFragment) {
    Reassembly* r = FindReassembly(p);
    if (r == nullptr) {
      size_t count = 0;
      Reassembly* oldest = nullptr;
      for (Reassembly* q = reassembly_; q != nullptr; q = q->next) {
        ++count;
        // New records go in at the head, so the final one visited is the oldest.
        oldest = q;
      }
      if (count >= kMaxReassemblies && oldest != nullptr) {
        DropLog("HadraEndpointV2 : too many incomplete messages - oldest discarded");
        RemoveReassembly(oldest, true);
      }
      r = new Reassembly{p, p->sourceAddress, p->sourcePort, p->messageId, p->payloadLength, reassembly_, nullptr};
      if (reassembly_ != nullptr) reassembly_->prev = r;
      reassembly_ = r;
      return;
    }
    // Payload lengths are 16-bit, so a longer sum could not be represented: 65000 bytes held plus
    // 600 more discards the whole message.
    if (r->bytes + p->payloadLength > 65535) {
      DropLog("HadraEndpointV2 : reassembled message too long - discarded");
      delete p;
      RemoveReassembly(r, true);
      return;
    }
    NetworkDataPacket* last = r->first;
    while (last->nextFragment != nullptr) last = last->nextFragment;
    last->nextFragment = p;
    p->previousFragment = last;
    r->bytes += p->payloadLength;
    return;
  }
  if (type == kTransportTypeLast) {
    Reassembly* r = FindReassembly(p);
    // No earlier fragments are held, so the packet is delivered as a complete message.
    if (r == nullptr) {
      Deliver(p);
      return;
    }
    NetworkDataPacket* first = r->first;
    NetworkDataPacket* last = first;
    while (last->nextFragment != nullptr) last = last->nextFragment;
    last->nextFragment = p;
    p->previousFragment = last;
    // Detaches the chain from the record, which is then freed without its packets; they live on
    // for the merge.
    r->first = nullptr;
    RemoveReassembly(r, false);
    if (!first->MergeFragments()) {
      delete first;
      DropLog("Unable to Merge packet fragments in HadraEndpointV2");
      return;
    }
    Deliver(first);
    return;
  }
  DropLog("Unsupported Packet Type in HadraEndpointV2::Dispatch");
  delete p;
}

}  // namespace devlink
