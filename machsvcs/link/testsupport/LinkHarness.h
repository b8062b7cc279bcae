// Test support: two device-link stacks joined by an in-memory link, a machine-services double, a
// copier double that serves programs and rpcbind, and a tiny codec set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/Network.h"
#include "link/Rpc.h"
#include "link/RpcMessages.h"
#include "link/TaskThread.h"
#include "link/Transport.h"

namespace devlink::test {

using Bytes = std::vector<uint8_t>;

// The session controller's thread of one side: receive and status paths run here, in order.
using SessionThread = TaskThread;

// One end of the in-memory link: the network driver (id 1) of its stack. A frame sent here is
// received by the other end's network on that end's session thread; its transmit status comes back
// on this end's session thread.
class MemoryLinkEnd : public NetworkDriver {
 public:
  explicit MemoryLinkEnd(NetworkDriverList* list, int32_t maxPacketSize = 600);
  ~MemoryLinkEnd() override;

  void Send(NetworkDataPacket* packet) override;
  void SetNetwork(Network* network) override { network_ = network; }
  void Connect(MemoryLinkEnd* peer) { peer_ = peer; }

  // A raw block received from the wire (bad input tests, fuzzing).
  void Inject(const uint8_t* block, size_t length);
  SessionThread& Session() { return session_; }
  size_t PendingCount();

  // Test controls, called on the sending thread with the whole frame.
  std::function<bool(const Bytes&)> loseFrame;  // lost on the wire, reported sent
  std::function<bool(const Bytes&)> failFrame;  // not sent, reported failed
  std::function<void(const Bytes&)> tap;        // sees every frame handed to the link
  std::atomic<uint64_t> framesSent{0};

 private:
  void TxStatus(int32_t sent, int32_t id);
  void Receive(Bytes frame);

  Network* network_ = nullptr;
  MemoryLinkEnd* peer_ = nullptr;
  std::mutex mapLock_;
  std::map<uint16_t, NetworkDataPacket*> pending_;
  int32_t messageCounter_ = 0;
  SessionThread session_;
};

// One side's stack: network, transport and link end.
struct Stack {
  Stack(uint16_t address, std::initializer_list<uint16_t> routedDestinations);
  ~Stack();
  NetworkDriverList drivers;
  KorvinNetwork network;
  HadraTransport transport;
  MemoryLinkEnd link;
};

// The PC (address 3) and the copier (address 1) joined by the link.
struct LinkPair {
  LinkPair();
  ~LinkPair();
  Stack pc;
  Stack peer;
};

// The machine-services double: call catalogue, communication state, connection type.
class FakeHost : public RpcHost {
 public:
  void Add(const CallRow& row);
  bool FindByName(const std::string& name, CallRow* row) override;
  bool FindByProgProc(uint32_t program, uint32_t procedure, CallRow* row) override;
  int32_t CommunicationState() override { return commState.load(); }
  int32_t ConnectionType() override { return connectionType.load(); }
  // The replies that came after their calls were given up: "program procedure bytes" (hex).
  void LateReply(uint32_t program, uint32_t procedure, const uint8_t* bytes, size_t length) override;
  std::vector<std::string> LateReplies();
  std::atomic<int32_t> commState{3};
  std::atomic<int32_t> connectionType{0};

 private:
  std::mutex lock_;
  std::vector<CallRow> rows_;
  std::vector<std::string> late_;
};

// The copier double: rpcbind on port 111 and its programs, each answered by a handler that runs on
// the copier's session thread.
class PeerDevice : public TransportUser {
 public:
  struct Call {
    uint32_t program, procedure, xid;
    Bytes args;
    uint16_t fromAddress, fromPort;
  };
  struct Answer {
    enum Kind { kReply, kNone, kHold, kRaw } kind = kReply;
    Bytes results;
    uint32_t replyState = kReplyAccepted;
    uint32_t acceptState = kAcceptSuccess;
    Bytes raw;  // kRaw: the whole payload sent back
  };
  using Handler = std::function<Answer(const Call&)>;

  explicit PeerDevice(Stack& stack);
  ~PeerDevice() override;
  // Serves a program on the next free port (or the given one); its rpcbind answers with it.
  uint16_t Serve(uint32_t program, uint32_t version, Handler handler, uint16_t port = 0);
  // Answers a held call now.
  void Respond(const Call& call, const Bytes& results, uint32_t replyState = kReplyAccepted,
              uint32_t acceptState = kAcceptSuccess);
  void SendRaw(const Call& call, const Bytes& payload);
  std::vector<Call> TakeHeld();

  bool TransportNotify(NetworkDataPacket* packet) override;
  bool TransportStatus(NetworkDataPacket* packet) override;

  std::atomic<int> getAddrCalls{0};
  std::atomic<int> calls{0};
  std::atomic<bool> rpcbindSilent{false};
  std::atomic<int> rpcbindGarbage{0};  // this many GETADDR calls are answered with a broken address

 private:
  struct Program {
    uint32_t program, version;
    uint16_t port;
    TransportEndpoint* endpoint;
    Handler handler;
  };
  Stack& stack_;
  TransportEndpoint* rpcbind_ = nullptr;
  std::mutex lock_;
  std::vector<Program> programs_;
  std::vector<Call> held_;
};

// Tiny codecs (same calling convention as the codec library): TestLong (32-bit natural), TestBlob
// (variable opaque up to 4096 bytes), TestBroken (always fails).
struct TestBlob {
  uint16_t length;
  uint8_t* data;
};
void InstallTestCodecs();

// Waits until pred() holds or the generous limit passes.
bool WaitFor(const std::function<bool()>& pred, int limitMs = 10000);

}  // namespace devlink::test
