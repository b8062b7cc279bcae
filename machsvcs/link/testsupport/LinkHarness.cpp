/*
 * Joins two protocol stacks in memory so that link, transport and call code can be tested without
 * hardware. A sent packet is flattened to one frame, posted to the other end's session and rebuilt
 * there, then its status is posted back to the sender's session. On the far side a scripted device
 * answers port lookups and passes calls to test handlers, which may reply, stay silent or hold a
 * call for later. Tables, codecs and a polling wait complete the kit. Locks guard the shared maps
 * and lists but are released before handlers run or packets are sent.
 */
#include "LinkHarness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apixdr/XdrPrimitives.h"
#include "link/RpcNotify.h"

namespace devlink::test {

MemoryLinkEnd::MemoryLinkEnd(NetworkDriverList* list, int32_t maxPacketSize)
    : NetworkDriver("KivoDriver", maxPacketSize, 1, list) {}

// Packets whose status never came back are still owned here, so they are freed with the link.
MemoryLinkEnd::~MemoryLinkEnd() {
  for (auto& [key, p] : pending_) delete p;
}

size_t MemoryLinkEnd::PendingCount() {
  std::lock_guard<std::mutex> l(mapLock_);
  return pending_.size();
}

// Takes ownership of the packet and keeps it in pending_ until TxStatus removes it; the peer gets
// a flat copy of the headers and payload.
void MemoryLinkEnd::Send(NetworkDataPacket* p) {
  Bytes frame;
  frame.reserve(size_t{p->networkHeaderLength} + p->transportHeaderLength + p->payloadLength);
  frame.insert(frame.end(), p->networkHeader, p->networkHeader + p->networkHeaderLength);
  if (p->transportHeaderLength != 0)
    frame.insert(frame.end(), p->transportHeader, p->transportHeader + p->transportHeaderLength);
  if (p->payloadLength != 0) frame.insert(frame.end(), p->payload, p->payload + p->payloadLength);
  int32_t id;
  {
    std::lock_guard<std::mutex> l(mapLock_);
    id = ++messageCounter_;
    // The key is the low 16 bits of the counter, so id 65537 maps to key 1. emplace leaves an
    // occupied slot alone, hence the packet still waiting there is deleted before the new one
    // takes its place.
    auto [it, fresh] = pending_.emplace(static_cast<uint16_t>(id), p);
    if (!fresh) {
      delete it->second;
      it->second = p;
    }
  }
  ++framesSent;
  // tap sees frames that are then failed or lost too. A failed frame reports status 0; a lost one
  // reports 1 though the peer never gets it, which leaves recovery to the layers above.
  if (tap) tap(frame);
  bool fail = failFrame && failFrame(frame);
  bool lose = !fail && loseFrame && loseFrame(frame);
  if (!fail && !lose && peer_ != nullptr) {
    // Reported sent once the other end has taken the frame, as an acknowledged link does.
    MemoryLinkEnd* peer = peer_;
    peer->session_.Post([this, peer, id, f = std::move(frame)]() mutable {
      peer->Receive(std::move(f));
      session_.Post([this, id] { TxStatus(1, id); });
    });
    return;
  }
  session_.Post([this, id, fail] { TxStatus(fail ? 0 : 1, id); });
}

// Erasing the entry under the lock means one caller gets the packet, and a repeated or unknown id
// does nothing. The packet then passes to the network layer, or is deleted when none is attached.
void MemoryLinkEnd::TxStatus(int32_t sent, int32_t id) {
  NetworkDataPacket* p = nullptr;
  {
    std::lock_guard<std::mutex> l(mapLock_);
    auto it = pending_.find(static_cast<uint16_t>(id));
    if (it == pending_.end()) return;
    p = it->second;
    pending_.erase(it);
  }
  p->status = sent;
  if (network_ != nullptr) {
    network_->Status(p);
  } else {
    delete p;
  }
}

void MemoryLinkEnd::Receive(Bytes frame) {
  if (network_ == nullptr || frame.empty()) return;
  network_->Notify(NetworkDataPacket::FromBlock(frame.data(), frame.size()));
}

void MemoryLinkEnd::Inject(const uint8_t* block, size_t length) {
  Bytes frame(block, block + length);
  session_.Post([this, f = std::move(frame)]() mutable { Receive(std::move(f)); });
}

Stack::Stack(uint16_t address, std::initializer_list<uint16_t> routedDestinations)
    : network(address, &drivers), transport(&network), link(&drivers) {
  network.SetTransport(&transport);
  link.SetNetwork(&network);
  for (uint16_t d : routedDestinations) network.AddRoute(d, 1);
}

// Detaches the network first, so a later Receive drops its frame and TxStatus deletes its packet
// instead of calling into the network.
Stack::~Stack() { link.SetNetwork(nullptr); }

LinkPair::LinkPair() : pc(NET_ADDR_PC, {1, 0, 2}), peer(NET_ADDR_COPY_CONTROLLER, {NET_ADDR_PC}) {
  pc.link.Connect(&peer.link);
  peer.link.Connect(&pc.link);
}

// Posted jobs hold raw pointers to both ends. Both directions are cut before draining so that new
// sends no longer post to the other end.
LinkPair::~LinkPair() {
  pc.link.Connect(nullptr);
  peer.link.Connect(nullptr);
  pc.link.Session().Drain();
  peer.link.Session().Drain();
}

// ---------------------------------------------------------------------------------------------

void FakeHost::Add(const CallRow& row) {
  std::lock_guard<std::mutex> l(lock_);
  rows_.push_back(row);
}

bool FakeHost::FindByName(const std::string& name, CallRow* row) {
  std::lock_guard<std::mutex> l(lock_);
  for (const CallRow& r : rows_) {
    if (r.name == name) {
      *row = r;
      return true;
    }
  }
  return false;
}

// Records the reply as text: program in hex, procedure in decimal, then the bytes. Program
// 0x20000016, procedure 1 and bytes 0A FF give "20000016 1 0aff".
void FakeHost::LateReply(uint32_t program, uint32_t procedure, const uint8_t* bytes, size_t length) {
  char head[40];
  std::snprintf(head, sizeof head, "%x %u ", program, procedure);
  std::string text = head;
  for (size_t i = 0; i < length; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    text += hex;
  }
  std::lock_guard<std::mutex> hold(lock_);
  late_.push_back(text);
}

std::vector<std::string> FakeHost::LateReplies() {
  std::lock_guard<std::mutex> hold(lock_);
  return late_;
}

// The first matching row wins and is copied out under the lock; on a miss the caller's row is left
// untouched.
bool FakeHost::FindByProgProc(uint32_t program, uint32_t procedure, CallRow* row) {
  std::lock_guard<std::mutex> l(lock_);
  for (const CallRow& r : rows_) {
    if (r.program == program && r.procedure == procedure) {
      *row = r;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------

PeerDevice::PeerDevice(Stack& stack) : stack_(stack) {
  rpcbind_ = stack_.transport.CreateEndpoint(this, kEndpointClassHadraV2, 5000, 30);
  stack_.transport.Bind(rpcbind_, kRpcbindPort);
}

PeerDevice::~PeerDevice() {
  stack_.transport.Close(rpcbind_);
  for (Program& p : programs_) stack_.transport.Close(p.endpoint);
}

uint16_t PeerDevice::Serve(uint32_t program, uint32_t version, Handler handler, uint16_t port) {
  TransportEndpoint* e = stack_.transport.CreateEndpoint(this, kEndpointClassHadraV2, 5000, 30);
  // Bind's result is stored, not the requested port, because TransportNotify finds the handler by
  // the port a call arrived on.
  port = stack_.transport.Bind(e, port);
  std::lock_guard<std::mutex> l(lock_);
  programs_.push_back({program, version, port, e, std::move(handler)});
  return port;
}

// Moving the list out leaves it empty, so a held call is handed over once.
std::vector<PeerDevice::Call> PeerDevice::TakeHeld() {
  std::lock_guard<std::mutex> l(lock_);
  return std::move(held_);
}

void PeerDevice::SendRaw(const Call& call, const Bytes& payload) {
  TransportEndpoint* e = nullptr;
  {
    std::lock_guard<std::mutex> l(lock_);
    for (Program& p : programs_) {
      if (p.program == call.program) e = p.endpoint;
    }
  }
  // Port lookup answers carry program 0 and normally match no served program, so they leave from
  // the rpcbind endpoint.
  if (e == nullptr) e = rpcbind_;
  e->Send(new NetworkDataPacket(call.fromAddress, e->Port(), call.fromPort, payload.data(),
                                static_cast<uint16_t>(payload.size())));
}

void PeerDevice::Respond(const Call& call, const Bytes& results, uint32_t replyState, uint32_t acceptState) {
  Bytes reply = BuildReply(call.xid, results.data(), results.size());
  // Overwrites the states in the finished reply, at byte 8 for the reply state and byte 20 for the
  // accept state, so a test can send refusals with a valid layout.
  PutBE32(&reply[8], replyState);
  PutBE32(&reply[20], acceptState);
  SendRaw(call, reply);
}

// Copies what it needs and deletes the packet at once, so no later return can leak it. Undecodable
// calls are swallowed without an answer.
bool PeerDevice::TransportNotify(NetworkDataPacket* p) {
  Bytes bytes(p->payload, p->payload + p->payloadLength);
  Call call{0, 0, 0, {}, p->sourceAddress, p->sourcePort};
  uint16_t port = p->destinationPort;
  delete p;
  RpcCallHeader h;
  if (!DecodeCallHeader(bytes.data(), bytes.size(), &h)) return true;
  call.xid = h.xid;
  call.procedure = h.procedure;
  if (port == kRpcbindPort) {
    // Counted before the silent check, so a test can see lookups that got no answer.
    ++getAddrCalls;
    if (rpcbindSilent || bytes.size() < kGetAddrCallSize) return true;
    uint32_t program = GetBE32(&bytes[40]), version = GetBE32(&bytes[44]);
    // Port 0 stays in the answer when no served program has both this number and version.
    uint16_t found = 0;
    {
      std::lock_guard<std::mutex> l(lock_);
      for (Program& pr : programs_) {
        if (pr.program == program && pr.version == version) found = pr.port;
      }
    }
    call.program = 0;
    Bytes answer = BuildGetAddrReply(h.xid, found, NET_ADDR_PC);
    // Counts down the answers still to be spoiled: at 2, the next two lookups are damaged and the
    // third is sound.
    if (rpcbindGarbage.load() > 0) {
      --rpcbindGarbage;
      PutBE32(&answer[24], 0x1000);  // a string longer than the packet
    }
    SendRaw(call, answer);
    return true;
  }
  Handler handler;
  {
    std::lock_guard<std::mutex> l(lock_);
    for (Program& pr : programs_) {
      if (pr.port == port) {
        // The handler is copied so it can run without lock_, which is not recursive; it may then
        // call Serve or Respond itself.
        handler = pr.handler;
        call.program = pr.program;
      }
    }
  }
  if (!handler) return true;
  ++calls;
  call.args.assign(bytes.begin() + kRpcCallHeaderSize, bytes.end());
  Answer a = handler(call);
  switch (a.kind) {
    case Answer::kReply:
      Respond(call, a.results, a.replyState, a.acceptState);
      break;
    case Answer::kRaw:
      SendRaw(call, a.raw);
      break;
    case Answer::kHold: {
      std::lock_guard<std::mutex> l(lock_);
      // Stored with its arguments and return address, so the test can pass it to Respond later.
      held_.push_back(call);
      break;
    }
    case Answer::kNone:
      break;
  }
  return true;
}

bool PeerDevice::TransportStatus(NetworkDataPacket* p) {
  delete p;
  return true;
}

// ---------------------------------------------------------------------------------------------

namespace {

int XdrTestLong(XdrStream* s, void* v) { return XdrLongNatural(s, v); }

int XdrTestBlob(XdrStream* s, void* v) {
  auto* b = static_cast<TestBlob*>(v);
  // Frees the contents but not the struct itself, and clears the fields so that a second free is
  // harmless.
  if (s->m_nOperation == XdrStream::kFree) {
    if (b != nullptr) {
      std::free(b->data);
      b->data = nullptr;
      b->length = 0;
    }
    return 1;
  }
  bool own = false;
  // With no target given, a zeroed blob is allocated and published as the stream's root object; if
  // decoding fails it is freed and the root cleared, leaving no dangling pointer.
  if (b == nullptr) {
    b = static_cast<TestBlob*>(std::calloc(1, sizeof(TestBlob)));
    s->m_pRootObject = b;
    own = true;
  }
  int ok = XdrBytes(s, &b->data, &b->length, 4096);
  if (ok == 0 && own) {
    std::free(b);
    s->m_pRootObject = nullptr;
  }
  return ok;
}

// Fails in every operation, to exercise the callers' error paths.
int XdrTestBroken(XdrStream*, void*) { return 0; }

}  // namespace

void InstallTestCodecs() {
  SetCodecResolver([](const std::string& name) -> XdrProc {
    if (name == "TestLong") return XdrTestLong;
    if (name == "TestBlob") return XdrTestBlob;
    if (name == "TestBroken") return XdrTestBroken;
    if (name == "Void") return XdrVoid;
    return nullptr;
  });
}

// The predicate is tested before the clock, so it runs at least once even with a limit of 0, and
// once more after the last sleep.
bool WaitFor(const std::function<bool()>& pred, int limitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace devlink::test
