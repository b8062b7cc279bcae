// The simulated copier in the device role on one stack: its own rpcbind on port 111, one RPC
// program per device service of the call catalogue, and calls to the PC's own program for the
// notifications that the PC registered for.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <condition_variable>
#include <map>
#include <thread>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "link/Network.h"
#include "link/Rpc.h"
#include "link/RpcMessages.h"
#include "link/Transport.h"
#include "sim/Catalogue.h"
#include "sim/Machine.h"
#include "sim/Record.h"

namespace apixdr {
struct MediumSelection;
struct JobState;
}

namespace sim {

// The medium a tray holds as the device API selects it: its size, white, 80 g.
apixdr::MediumSelection SelectionOf(const Tray& tray);
// A job's state as a notification or an answer carries it: a completed job's reason (with its
// error reason), a held job's one reason, kept in `held`, which must outlive `s`.
void FillJobState(int32_t state, int32_t processing, int32_t reason, int32_t* held, apixdr::JobState* s);

// Accept states of an RPC reply.
enum AcceptState : uint32_t {
  kAcceptSuccess = 0,
  kProgUnavail = 1,
  kProgMismatch = 2,
  kProcUnavail = 3,
  kGarbageArgs = 4,
  kSystemErr = 5,
};

// A call of the PC's own program that the PC's catalogue does not have (bad-notifications scenario).
inline constexpr const char* kUnknownNotification = "UnknownNotification";
inline constexpr uint32_t kUnknownNotificationProcedure = 499;

// Encodes a value with the codec of its type ("" gives no bytes). False when the codec is missing
// or refuses the value.
bool EncodeValue(const std::string& typeName, const void* value, std::vector<uint8_t>* bytes);

class Device : public devlink::TransportUser {
 public:
  struct Options {
    uint16_t ownAddress = devlink::NET_ADDR_COPY_CONTROLLER;
    uint16_t pcAddress = devlink::NET_ADDR_PC;
    uint32_t pcProgram = kPcProgram;  // receives the mode-change callback
    uint32_t sessionKey = 0x5A17;
  };

  Device(devlink::Transport& transport, Catalogue& catalogue, Machine& machine, Record& record);
  Device(devlink::Transport& transport, Catalogue& catalogue, Machine& machine, Record& record,
         const Options& options);
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Binds rpcbind and one endpoint per device program; false (with the reason) when a type named
  // by the catalogue has no codec.
  bool Start(std::string* error);
  void Stop();

  // Called once when the link-loss scenario drops the link (the owner closes its side).
  void SetLinkLossHandler(std::function<void()> handler);
  bool LinkLost() const { return linkLost_.load(); }
  // The link goes down as in the link-loss scenario (nothing more is answered or sent, the handler
  // closes the owner's side), or comes back with the device role started afresh (the PC starts
  // its transport afresh too); the machine's state and the PC's registrations are kept.
  void DropLink();
  bool RestoreLink(std::string* error) {
    Stop();
    return Start(error);
  }

  uint16_t PortOf(uint32_t program);
  uint64_t NotificationsSent() const { return notificationsSent_.load(); }
  uint64_t NotificationReplies() const { return notificationReplies_.load(); }
  // The accounting service's user accounts: PIN -> account number.
  static const std::map<std::string, uint32_t>& Accounts();
  // Sends one call of the PC's own program, named in the catalogue (e.g. "CopyJobAttNotifyParams").
  bool Notify(const std::string& callName, const void* value, const std::string& note = "");

  bool TransportNotify(devlink::NetworkDataPacket* packet) override;
  bool TransportStatus(devlink::NetworkDataPacket* packet) override;

  struct Reply {
    uint32_t acceptState = kAcceptSuccess;
    std::vector<uint8_t> results;
  };

 private:
  using Handler = std::function<Reply(const void* request, const devlink::CallRow& row)>;

  void InstallHandlers();
  void InstallCopyServiceHandlers();  // CopyService.cpp, after the others: it may wrap them
  void NotifySetCompleted(const Event& event);
  void HandleRpcbind(const devlink::RpcCallHeader& header, const std::vector<uint8_t>& bytes, uint16_t address,
                     uint16_t port);
  void HandleCall(uint32_t program, const devlink::RpcCallHeader& header, const std::vector<uint8_t>& bytes,
                  uint16_t address, uint16_t port, devlink::TransportEndpoint* endpoint);
  void SendTo(devlink::TransportEndpoint* endpoint, uint16_t address, uint16_t port, const std::vector<uint8_t>& bytes);
  Reply Encoded(const devlink::CallRow& row, const void* value);
  Reply Status(const devlink::CallRow& row, int32_t status);
  Reply DefaultReply(const devlink::CallRow& row);

  // Notifications to the PC.
  void OnEvent(const Event& event);
  void NotifyBadly();
  bool Queue(const std::string& callName, std::vector<uint8_t> args, const std::string& note = "");
  void NotifyJobState(const Event& event);
  void NotifyTray(const Event& event);
  void NotifyStatus(const Event& event);
  void NotifyScannedSheets(const Event& event);
  void NotifyValidationError(const Event& event);
  void NotifyTrayState(const Event& event);
  void NotifyPlatformModes(const Event& event);
  void NotifyPolicy(const Event& event);
  bool Registered(bool Device::*flag);
  static void NotifyDone(void* context, void* replyObject, devlink::RpcNotify* notify);

  devlink::Transport& transport_;
  Catalogue& catalogue_;
  Machine& machine_;
  Record& record_;
  Options options_;
  std::map<std::string, Handler> handlers_;

  // Start and Stop one at a time. Never taken in a callback; held while calling the transport.
  std::mutex runLock_;
  // Taken last, after the transport's lock (TransportNotify) and the machine's (its events): never
  // held while calling the transport, the RPC layer or the machine.
  std::mutex lock_;
  devlink::TransportEndpoint* rpcbind_ = nullptr;
  std::map<uint16_t, uint32_t> programByPort_;
  std::map<uint32_t, devlink::TransportEndpoint*> endpoints_;
  bool jobEvents_ = false;               // the PC registered for job events
  bool statusEvents_ = false;            // ... for status change events
  bool trayStateEvents_ = false;         // ... for the trays' state transitions
  bool modeEvents_ = false;              // ... for changes of the platform modes
  bool policyEvents_ = false;            // ... for changes of the accounting policy
  std::set<int32_t> allJobsEvents_;      // ... for these events of every job
  std::set<uint32_t> trayAttributes_;    // ... for changes of these tray attributes
  // Where notifications go: the program that the PC's latest registration named, at the address
  // the registration came from (at first the options' program and address).
  struct CallbackTarget {
    uint16_t address;
    uint32_t program;
  };
  CallbackTarget callback_;
  void BindLocked(uint32_t program);  // a registration's binding names this program
  // The client side's catalogue: the file's rows and, for the bad-notifications scenario, a call
  // of the PC's program that the PC does not have.
  class OwnCalls : public devlink::RpcHost {
   public:
    explicit OwnCalls(Catalogue& catalogue) : catalogue_(catalogue) {}
    bool FindByName(const std::string& name, devlink::CallRow* row) override;
    bool FindByProgProc(uint32_t program, uint32_t procedure, devlink::CallRow* row) override;
    int32_t CommunicationState() override { return catalogue_.CommunicationState(); }
    int32_t ConnectionType() override { return catalogue_.ConnectionType(); }
    // The program that the PC's own calls are made to (set by the sender before each call).
    void SetPcProgram(uint32_t program) { pcProgram_ = program; }

   private:
    Catalogue& catalogue_;
    std::atomic<uint32_t> pcProgram_{kPcProgram};
  };
  OwnCalls ownCalls_{catalogue_};
  devlink::RpcLayer layer_;    // the client side: calls to the PC's own program
  std::set<devlink::RpcNotify*> inFlight_;
  // Calls to the PC are made from their own thread: never from inside a transport callback,
  // whose lock comes after the client's in the layer's lock order.
  struct Outgoing {
    std::string callName;
    std::vector<uint8_t> args;
    CallbackTarget to;
    std::string note;  // for the record of notifications sent
  };
  std::set<uint32_t> pcClients_;  // programs of the PC with a client (the sender's own)
  void SenderMain();
  // Ends the calls to the PC still queued, in flight or waiting for their answer, and their
  // clients' bindings (done by the sender).
  void ForgetCallsBack();
  bool forgetCallsBack_ = false;
  std::deque<Outgoing> outgoing_;
  std::condition_variable outgoingReady_;
  bool senderStop_ = false;
  std::thread sender_;
  std::vector<std::thread> late_;  // answers sent late
  std::condition_variable lateStop_;
  std::function<void()> linkLossHandler_;
  std::atomic<bool> linkLost_{false};
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> notificationsSent_{0};
  std::atomic<uint64_t> notificationReplies_{0};
};

}  // namespace sim
