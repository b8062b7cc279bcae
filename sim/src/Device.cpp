/*
 * Plays the copier's side of the RPC link to the PC. Start binds the rpcbind port and one port per
 * catalogue program; packets then come in through TransportNotify, which passes them to
 * HandleRpcbind or HandleCall. HandleCall decodes the parameters, lets the machine's call controls
 * interfere, runs the handler found by name in handlers_ and sends its Reply. Registration
 * handlers set flags and the callback binding under lock_, and these decide which machine events
 * go back to the PC. Stop undoes Start: threads first, then the RPC layer, then the endpoints.
 */
#include "sim/Device.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "apixdr/XdrTypes.h"
#include "common/Logger.h"
#include "DeviceValues.h"
#include "link/RpcNotify.h"

namespace sim {

using devlink::CallRow;
using devlink::NetworkDataPacket;
using devlink::RpcCallHeader;
using devlink::TransportEndpoint;

using namespace detail;

// Fields other than size and weight keep their zero values, which is how colour and type are
// given. CopyJobLOAValuesV1 uses the same function, so a job's paper resource describes a tray's
// medium in these same terms.
apixdr::MediumSelection SelectionOf(const Tray& tray) {
  apixdr::MediumSelection m{};
  m.mSize = SizeOf(tray.medium);
  m.mWeight = kMediumWeight;
  return m;  // standard white paper
}

// Turns a value into its wire bytes by running the notification encoder on it without sending
// anything. A void type succeeds with no bytes, and a failed encoding returns false with the
// output left empty. The value must point to the struct that typeName stands for, as the pointer
// carries no type to check.
bool EncodeValue(const std::string& typeName, const void* value, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (typeName.empty() || typeName == "Void") return true;
  devlink::RpcNotify encoder(nullptr, static_cast<devlink::RpcNotifyFunction>(nullptr), static_cast<void*>(nullptr));
  if (!encoder.Initialize(typeName, "", value)) return false;
  // Copied out because the buffer is reached through the encoder, which ends with this function.
  bytes->assign(encoder.m_requestBytes, encoder.m_requestBytes + encoder.m_requestLength);
  return true;
}

Device::Device(devlink::Transport& transport, Catalogue& catalogue, Machine& machine, Record& record)
    : Device(transport, catalogue, machine, record, Options()) {}

Device::Device(devlink::Transport& transport, Catalogue& catalogue, Machine& machine, Record& record,
               const Options& options)
    : transport_(transport),
      catalogue_(catalogue),
      machine_(machine),
      record_(record),
      options_(options),
      callback_{options.pcAddress, options.pcProgram} {
  // HandleCall looks up handlers_ without a lock. That works because the table is filled here,
  // before an endpoint exists to bring in a call, so handlers must not be added while the device
  // runs.
  InstallHandlers();
}

// The sender and late-reply threads use this object's members, and destroying a std::thread that
// is still joinable ends the program, so they have to be joined first. On a device that is not
// started, Stop returns early.
Device::~Device() { Stop(); }

// Returns false with a message in error if the call names, a codec or the rpcbind port is not to
// be had. Starting a device that already runs returns true and leaves its endpoints as they are.
bool Device::Start(std::string* error) {
  std::set<std::string> names;
  for (const CallRow& r : catalogue_.Rows()) names.insert(r.name);
  if (!machine_.SetCallNames(std::move(names), error)) return false;
  for (const CallRow& r : catalogue_.Rows()) {
    // An empty type name means no parameters or no result and needs no codec. Checking the named
    // ones here makes a gap in the catalogue fail the start rather than some later call.
    for (const std::string* type : {&r.requestType, &r.responseType}) {
      if (!type->empty() && devlink::FindCodec(*type) == nullptr) {
        *error = "no codec for type " + *type + " of " + r.name;
        return false;
      }
    }
  }
  // The transport, the RPC layer and the machine are called with lock_ released: their callbacks
  // (TransportNotify under the transport lock, the machine's events) take lock_ after their own locks.
  std::lock_guard<std::mutex> run(runLock_);
  if (started_) return true;
  // TransportNotify throws away packets while this flag is set, so a device restarted after
  // DropLink would stay deaf without the reset. A Start on a running device has returned above and
  // does not get here.
  linkLost_ = false;
  TransportEndpoint* rpcbind = transport_.CreateEndpoint(this, devlink::kEndpointClassHadraV2, 5000, 30);
  // Bind returns the port obtained, so another number than the one asked for means failure. This
  // port is tried first, so that on failure one endpoint is all there is to close.
  if (transport_.Bind(rpcbind, devlink::kRpcbindPort) != devlink::kRpcbindPort) {
    *error = "rpcbind port 111 is taken";
    transport_.Close(rpcbind);
    return false;
  }
  // Both maps are built in locals and moved into the members later, because the transport calls in
  // the loop must not be made while lock_ is held.
  std::map<uint32_t, TransportEndpoint*> endpoints;
  std::map<uint16_t, uint32_t> programByPort;
  for (uint32_t program : catalogue_.DevicePrograms()) {
    TransportEndpoint* e = transport_.CreateEndpoint(this, devlink::kEndpointClassHadraV2, 5000, 30);
    // Port 0 names no particular port; the one the transport returns is kept in the map. The PC
    // learns it by asking rpcbind, which looks it up through PortOf.
    uint16_t port = transport_.Bind(e, 0);
    endpoints[program] = e;
    programByPort[port] = program;
  }
  layer_.Initialize();
  layer_.SetTransport(&transport_);
  layer_.SetHost(&ownCalls_);
  layer_.ClntCreate(options_.pcAddress, options_.pcProgram, 1, "PC");
  {
    // The new state appears in one step under the lock. A packet that arrives after Bind but
    // before this block finds started_ false and is dropped, so no call meets half-filled maps.
    std::lock_guard<std::mutex> l(lock_);
    rpcbind_ = rpcbind;
    endpoints_ = std::move(endpoints);
    programByPort_ = std::move(programByPort);
    pcClients_ = {options_.pcProgram};  // the binding (callback_) is kept, as the registrations are
    senderStop_ = false;
    started_ = true;
  }
  // Started after senderStop_ was cleared, since the value left by an earlier Stop would still be
  // true. The event sink follows last, when the endpoints, the RPC layer and the sender are in
  // place.
  sender_ = std::thread([this] { SenderMain(); });
  machine_.SetEventSink([this](const Event& e) { OnEvent(e); });
  return true;
}

// The order matters: cut off the machine's events, stop and join the threads, shut down the RPC
// layer, then close the endpoints. The late-reply threads hold plain endpoint pointers, so closing
// the endpoints earlier would leave them with dangling ones.
void Device::Stop() {
  machine_.SetEventSink(nullptr);
  std::lock_guard<std::mutex> run(runLock_);
  // The exchange lets one caller do the work; a second Stop, or one before any Start, returns
  // here. From this point TransportNotify also drops incoming packets.
  if (!started_.exchange(false)) return;
  {
    std::lock_guard<std::mutex> l(lock_);
    // Set under lock_ so that a waiting thread cannot miss it between testing the flag and going
    // to sleep. The late-reply threads test this same flag, which is why both condition variables
    // are notified below.
    senderStop_ = true;
    outgoing_.clear();
  }
  outgoingReady_.notify_all();
  lateStop_.notify_all();
  sender_.join();
  std::vector<std::thread> late;
  {
    std::lock_guard<std::mutex> l(lock_);
    // The threads are moved out and joined without the lock, because a late-reply thread needs
    // lock_ to wake from its wait; joining while holding it would deadlock.
    late.swap(late_);
  }
  for (std::thread& t : late) t.join();
  layer_.Shutdown();
  TransportEndpoint* rpcbind;
  std::map<uint32_t, TransportEndpoint*> endpoints;
  {
    std::lock_guard<std::mutex> l(lock_);
    inFlight_.clear();  // undelivered calls were dropped (and freed) by the layer
    rpcbind = rpcbind_;
    rpcbind_ = nullptr;
    // Taking the endpoints out of the members lets them be closed after lock_ is released, as
    // calls into the transport require.
    endpoints.swap(endpoints_);
    programByPort_.clear();
  }
  transport_.Close(rpcbind);
  for (auto& [program, e] : endpoints) transport_.Close(e);
}

void Device::SetLinkLossHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> l(lock_);
  linkLossHandler_ = std::move(handler);
}

// Sets the flag first, so incoming packets are already being dropped when the handler runs. The
// handler is copied and called without lock_, which leaves it free to call methods that take that
// lock, such as PortOf. Without a handler, the flag alone has its effect.
void Device::DropLink() {
  linkLost_ = true;
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> l(lock_);
    handler = linkLossHandler_;
  }
  if (handler) handler();
}

// Searches the map by value, since it is keyed by port for incoming packets. The result is 0 for a
// program that is not served, and also before Start and after Stop, when the map is empty.
uint16_t Device::PortOf(uint32_t program) {
  std::lock_guard<std::mutex> l(lock_);
  for (auto& [port, p] : programByPort_) {
    if (p == program) return port;
  }
  return 0;
}

// The packet belongs to the device once it is passed in, so it is freed here. Whether it was
// delivered is not looked at.
bool Device::TransportStatus(NetworkDataPacket* packet) {
  delete packet;
  return true;
}

namespace {
// The address of the call being handled on this thread (handlers run inside HandleCall).
thread_local uint16_t t_callerAddress = 0;
}  // namespace

// Takes over the packet: the payload and addresses are copied and the packet deleted before the
// first early return, so no path leaks it. The return value is true even for packets that are
// dropped.
bool Device::TransportNotify(NetworkDataPacket* packet) {
  std::vector<uint8_t> bytes(packet->payload, packet->payload + packet->payloadLength);
  const uint16_t address = packet->sourceAddress, port = packet->sourcePort, ownPort = packet->destinationPort;
  delete packet;
  if (linkLost_) return true;
  TransportEndpoint* endpoint = nullptr;
  uint32_t program = 0;
  {
    // The lock covers just the lookup. The handlers run from HandleCall take lock_ themselves, so
    // it must be free again by then.
    std::lock_guard<std::mutex> l(lock_);
    if (!started_) return true;
    auto it = programByPort_.find(ownPort);
    if (it != programByPort_.end()) {
      program = it->second;
      endpoint = endpoints_[program];
    }
  }
  RpcCallHeader header;
  if (!devlink::DecodeCallHeader(bytes.data(), bytes.size(), &header) || header.messageType != devlink::kRpcMsgCall ||
      header.rpcVersion != devlink::kRpcVersion) {
    Log("not an RPC call: dropped", devlink::HexDump(bytes.data(), bytes.size()));
    return true;
  }
  // The rpcbind port is not in programByPort_, so it is recognised by its number. A packet for a
  // port that is neither this one nor in the map gets no answer.
  if (ownPort == devlink::kRpcbindPort) {
    HandleRpcbind(header, bytes, address, port);
  } else if (endpoint != nullptr) {
    HandleCall(program, header, bytes, address, port, endpoint);
  }
  return true;
}

// Replies leave from the endpoint the call came to and go to the caller's source port. A null
// endpoint, as rpcbind_ is after Stop, or a message above 65535 bytes, which the 16-bit length
// cannot express, is dropped without a log entry.
void Device::SendTo(TransportEndpoint* endpoint, uint16_t address, uint16_t port, const std::vector<uint8_t>& bytes) {
  if (endpoint == nullptr || bytes.size() > UINT16_MAX) return;
  endpoint->Send(new NetworkDataPacket(address, endpoint->Port(), port, bytes.data(), static_cast<uint16_t>(bytes.size())));
}

// Answers the null procedure and the address lookup; other calls, and lookups that are too short,
// are logged and left without a reply.
void Device::HandleRpcbind(const RpcCallHeader& header, const std::vector<uint8_t>& bytes, uint16_t address,
                           uint16_t port) {
  std::vector<uint8_t> reply;
  if (header.program == devlink::kRpcbindProgram && header.procedure == kRpcbindNull) {
    reply = devlink::BuildReply(header.xid);
  } else if (header.program == devlink::kRpcbindProgram && header.procedure == devlink::kRpcbindGetAddr &&
             bytes.size() >= devlink::kGetAddrCallSize) {
    // The call header takes 40 bytes when credentials and verifier are empty: six 4-byte words and
    // two 8-byte pairs. The lookup's first two arguments, program and version, therefore start at
    // 40 and 44.
    uint32_t program = devlink::GetBE32(&bytes[40]), version = devlink::GetBE32(&bytes[44]);
    // Version 1 is the one HandleCall serves, so a lookup for any other version is answered with
    // port 0, just like an unknown program.
    uint16_t found = version == 1 ? PortOf(program) : 0;
    reply = devlink::BuildGetAddrReply(header.xid, found, options_.ownAddress);
  } else {
    Log("rpcbind: unanswered call", devlink::HexDump(bytes.data(), bytes.size()));
    return;
  }
  TransportEndpoint* e;
  {
    std::lock_guard<std::mutex> l(lock_);
    e = rpcbind_;
  }
  SendTo(e, address, port, reply);
}

// Each check that fails sets an accept state and an error text and falls through to the common
// end, where the entry is recorded and the reply sent. The machine is asked for faults only once
// the parameters have decoded, so a rejected call does not take a control meant for a good one.
void Device::HandleCall(uint32_t program, const RpcCallHeader& header, const std::vector<uint8_t>& bytes,
                        uint16_t address, uint16_t port, TransportEndpoint* endpoint) {
  Record::Entry entry;
  entry.program = program;
  entry.procedure = header.procedure;
  CallControls::Call control;
  Reply reply;
  CallRow row;
  const uint8_t* args = bytes.data() + devlink::kRpcCallHeaderSize;
  // The subtraction is unsigned and would wrap for a message shorter than the header, so callers
  // must have had the header decoded first, as TransportNotify does.
  const size_t argsLength = bytes.size() - devlink::kRpcCallHeaderSize;
  // The port decides which program is served. A call that names program A but arrives on the port
  // of program B is refused, even if the device serves A elsewhere.
  if (header.program != program) {
    entry.name = "?";
    entry.error = "program " + std::to_string(header.program) + " not served on this port";
    reply.acceptState = kProgUnavail;
  } else if (header.version != 1) {
    entry.name = "?";
    entry.error = "version " + std::to_string(header.version) + " not served";
    reply.acceptState = kProgMismatch;
    reply.results = {0, 0, 0, 1, 0, 0, 0, 1};  // lowest and highest version served
  } else if (header.procedure == 0) {
    // Procedure 0 is the customary RPC ping: it is answered with empty results, needs no catalogue
    // row and does not reach the machine.
    entry.name = "NULL";
  } else if (!catalogue_.FindByProgProc(program, header.procedure, &row)) {
    entry.name = "?";
    entry.error = "unknown procedure";
    reply.acceptState = kProcUnavail;
  } else {
    entry.name = row.name;
    Decoded request(row.requestType.empty() ? "Void" : row.requestType);
    if (!request.Decode(args, argsLength, header.procedure)) {
      entry.error = "parameters do not decode as " + (row.requestType.empty() ? "Void" : row.requestType);
      reply.acceptState = kGarbageArgs;
    } else {
      if (!row.requestType.empty()) entry.parameters = request.Xml();
      if (row.requestType == "PINNumber") entry.parameters = "***";  // the parameter is the PIN itself
      // Asked before TakeCallControl, so the request that brings the link down does not take a
      // call control with it. Pings and calls that were refused above are not reported to the
      // machine.
      if (machine_.NoteRequest()) {
        // The link-loss scenario: this request is never answered and the link goes down.
        entry.error = "link lost";
        // Recorded before DropLink, so the entry is already there when the link-loss handler runs.
        record_.Add(entry);
        DropLink();
        return;
      }
      control = machine_.TakeCallControl(row.name);
      // The request is lost before its handler runs, so the machine's state does not change. With
      // kDrop further down, the handler has run and its effects stay; just the reply is missing.
      if (control.fault == CallControls::kLoseNext) {
        entry.error = "lost";
        record_.Add(entry);
        return;
      }
      auto h = handlers_.find(row.name);
      // BindLocked reads this address to learn where notifications should go, so it has to be set
      // before the handler and on the same thread.
      t_callerAddress = address;
      if (control.fault == CallControls::kRefuse) {
        reply.acceptState = kSystemErr;
      } else {
        reply = h != handlers_.end() ? h->second(request.Value(), row) : DefaultReply(row);
      }
      if (reply.acceptState != kAcceptSuccess) entry.error = "refused";
    }
  }
  if (control.fault == CallControls::kDrop) {
    entry.error = "dropped";
    record_.Add(entry);
    return;
  }
  if (control.fault == CallControls::kUndecodable) {
    entry.error = "answered undecodable";
    reply.results.assign(1, 0xFF);  // shorter than any reply value
  }
  record_.Add(entry);
  // BuildReply lays out an accepted reply, and the accept state is then written over it at offset
  // 20, after the transaction id, message type, reply status and the two words of an empty
  // verifier, five words of 4 bytes.
  std::vector<uint8_t> message = devlink::BuildReply(header.xid, reply.results.data(), reply.results.size());
  devlink::PutBE32(&message[20], reply.acceptState);
  if (control.fault != CallControls::kLate) return SendTo(endpoint, address, port, message);
  // Answered late, from a thread of its own (joined when the device stops).
  std::lock_guard<std::mutex> l(lock_);
  // Added while lock_ is held, so the swap in Stop cannot run in the middle of it. The thread
  // takes copies of all it needs, as this call's locals are gone when it wakes. A finished thread
  // stays in the list until Stop joins it.
  late_.emplace_back([this, endpoint, address, port, message, delay = control.delayMs] {
    std::unique_lock<std::mutex> wait(lock_);
    // The wait returns true when the device is stopping, and the reply is then given up. After the
    // full delay it returns false, and the lock is released before sending because the transport
    // must not be called with it held.
    if (lateStop_.wait_for(wait, std::chrono::milliseconds(delay), [this] { return senderStop_; })) return;
    wait.unlock();
    SendTo(endpoint, address, port, message);
  });
}

// A value that does not encode becomes a system error with empty results, so the caller still gets
// a well-formed reply.
Device::Reply Device::Encoded(const CallRow& row, const void* value) {
  Reply r;
  if (!EncodeValue(row.responseType, value, &r.results)) {
    Log("cannot encode the reply of " + row.name + " as " + row.responseType);
    r.acceptState = kSystemErr;
    r.results.clear();
  }
  return r;
}

Device::Reply Device::Status(const CallRow& row, int32_t status) {
  apixdr::ReturnStatus s = status;
  return Encoded(row, &s);
}

// A reply of zeros (empty lists, first arms) for calls the simulator has no model of.
Device::Reply Device::DefaultReply(const CallRow& row) {
  // The block is read as whatever struct the row's response type stands for, so that struct must
  // fit in 4096 bytes and need no more than 16-byte alignment.
  alignas(16) static const uint8_t kZeros[4096] = {};
  return Encoded(row, kZeros);
}

// Fills the table HandleCall searches by call name; a name without an entry gets DefaultReply. The
// request pointer is the decoded struct of the row's request type, so each cast must match the
// catalogue. Lists in an answer point into the handler's local vectors and strings, which
// therefore have to live until Encoded has turned them into bytes.
void Device::InstallHandlers() {
  auto& h = handlers_;
  h["SMExitPowerSaverModeV1"] = [this](const void*, const CallRow& row) {
    machine_.ExitPowerSaver();
    return Status(row, kStatusOk);
  };
  // The PC starts (or ends) its session: what the copier still had for the session before goes.
  h["DCPMDeSyncV1"] = [this](const void*, const CallRow& row) {
    ForgetCallsBack();
    return Status(row, kStatusOk);
  };
  h["DiagSyncV1"] = [this](const void*, const CallRow& row) {
    char empty[] = "";
    // The reply is an empty string, where the zeros of DefaultReply would give the encoder a null
    // pointer.
    apixdr::SyncReturnParams value = empty;
    return Encoded(row, &value);
  };
  h["SMGetSWVersionV1"] = [this](const void*, const CallRow& row) {
    SoftwareVersion v = machine_.Version();
    apixdr::ExternalVersionStruct value{v.aa, v.bb, v.xx, v.yy, v.zzz};
    return Encoded(row, &value);
  };
  h["SMServiceLOAValuesV1"] = [this](const void* request, const CallRow& row) {
    const auto& ids = As<apixdr::AttributeSeq>(request);
    std::string serial = machine_.SerialNumber();
    const int32_t mode = machine_.SystemMode();
    std::vector<apixdr::PlatformMode> platformModes = PlatformModes(mode);
    std::vector<apixdr::SMServiceAVP> pairs;
    for (uint16_t i = 0; i < ids.count; ++i) {
      apixdr::SMServiceAVP p{};
      p.id = ids.elements[i];
      p.value.attribute = ids.elements[i];
      switch (p.id) {
        case 136:
          p.value.u.systemSerialNumber.serialNumber = serial.data();
          p.value.u.systemSerialNumber.serialNumberHasBeenSet = !machine_.Controls().serialUnset;
          break;
        case 141: case 142: case 299: break;  // the first product configuration and region, a digital copier
        case 183: p.value.u.psMode = machine_.PowerSaver() ? kPowerSaverAsleep : kPowerSaverNormal; break;
        // The modeNotNormal control changes just this answer. Attribute 484 is still worked out
        // from the machine's real mode, and the mode itself is untouched.
        case 253: p.value.u.systemMode = machine_.Controls().modeNotNormal ? kSystemModeNotNormal : mode; break;
        case 484: p.value.u.platformModes = SeqOf(platformModes); break;
        // Here continue belongs to the for loop and skips the push_back below, while break leaves
        // the switch and reaches it. A new attribute therefore needs its own case, even if zeros
        // are the right answer.
        default: continue;  // attributes without a model are left out of the answer
      }
      pairs.push_back(p);
    }
    apixdr::SMServiceAVPSeq value = SeqOf(pairs);
    return Encoded(row, &value);
  };
  h["SMListStatusesV1"] = [this](const void* request, const CallRow& row) {
    const auto& p = As<apixdr::ListStatusesParameters>(request);
    // Qualified because plain Status would name the Device method inside this class.
    std::vector<sim::Status> statuses = machine_.Statuses();
    // A request for 0 items means no limit of the caller's own. Either way the block maximum caps
    // it, and the limit cannot become 0, which the division below relies on.
    size_t limit = p.maxItemsReturned == 0 ? kMaxStatusesPerBlock : std::min<size_t>(p.maxItemsReturned, kMaxStatusesPerBlock);
    std::vector<apixdr::StatusCode> codes;
    for (size_t i = 0; i < statuses.size() && i < limit; ++i) codes.push_back(CodeOf(statuses[i], true));
    apixdr::ListStatusesXFerData value{};
    value.blockNumber = 1;
    // Rounds up: 25 statuses with a limit of 10 give (25 + 9) / 10 = 3 blocks. The answer carries
    // the first 10 as block 1 and is marked incomplete. An empty list still counts as one block.
    value.numberOfBlocks = statuses.empty() ? 1 : static_cast<uint16_t>((statuses.size() + limit - 1) / limit);
    value.totalNumberOfElements = static_cast<uint16_t>(statuses.size());
    value.returnStatus = codes.size() < statuses.size() ? kTransferIncomplete : kTransferOk;
    value.statusList = SeqOf(codes);
    return Encoded(row, &value);
  };
  h["DCPlatformManagerLOAValuesV1"] = [this](const void* request, const CallRow& row) {
    const auto& ids = As<apixdr::AttributeSeq>(request);
    apixdr::DCPlatformConfig config{1, 1, 1, 1, 0, 0, 0, 0, kTorvinGold, 0, 512};
    std::vector<apixdr::PSaverMode> psModes = {machine_.PowerSaver() ? kPowerSaverAsleep : kPowerSaverNormal};
    std::vector<apixdr::DCPlatformManagerAVP> pairs;
    for (uint16_t i = 0; i < ids.count; ++i) {
      apixdr::DCPlatformManagerAVP p{};
      p.id = ids.elements[i];
      p.value.attribute = ids.elements[i];
      switch (p.id) {
        case 6: p.value.u.configuration = config; break;
        case 7: p.value.u.state = kServiceNormal; break;
        case 231: p.value.u.psModes = SeqOf(psModes); break;
        case 294: p.value.u.installPhase = kInstallComplete; break;
        case 295: p.value.u.detectedConfig = config; break;
        case 483: p.value.u.coreServicesSupported = 1; break;
        default: continue;
      }
      pairs.push_back(p);
    }
    apixdr::DCPlatformManagerAVPSeq value = SeqOf(pairs);
    return Encoded(row, &value);
  };
  h["RegListAllSEV1"] = [this](const void*, const CallRow& row) {
    // The registered services: one per device program served, numbered by its program.
    std::vector<apixdr::ServiceId> ids;
    // The service number is the low 16 bits of the program number; program 0x20000123, for
    // example, gives 0x0123, which is 291.
    for (uint32_t program : catalogue_.DevicePrograms()) ids.push_back(program & 0xFFFFu);
    apixdr::ServiceIdList value = SeqOf(ids);
    return Encoded(row, &value);
  };
  h["DiagOpenSessionV1"] = [this](const void* request, const CallRow& row) {
    const CallControls controls = machine_.Controls();
    const auto& p = As<apixdr::DiagOpenSessionParams>(request);
    const char* pin = p.pin;
    // An empty PIN in the controls accepts whatever the PC sends, even none. Otherwise a null or
    // different PIN is refused, which leaves the callback binding as it was and returns session
    // key 0.
    bool refused = controls.openRefused || (!controls.pin.empty() && (pin == nullptr || controls.pin != pin));
    // The session's mode-change callbacks go to the PC's own program: a remote client's (type 4)
    // has its own number.
    if (!refused) {
      std::lock_guard<std::mutex> l(lock_);
      BindLocked(p.clientType == kDiagRemoteClient ? kPcRemoteProgram : kPcProgram);
    }
    apixdr::DiagOpenSessionStatus value{refused ? kStatusFailed : kStatusOk, refused ? 0u : options_.sessionKey};
    return Encoded(row, &value);
  };
  // A mode change is reported back by the callback on the PC's own program.
  auto changeMode = [this](int32_t mode) {
    machine_.SetSystemMode(mode);
    const CallControls::Callback callback = machine_.Controls().modeCallback;
    if (callback == CallControls::kCallbackAbsent) return;
    apixdr::SystemModeChangedParams changed{callback == CallControls::kCallbackOtherMode ? mode + 1 : mode, kStatusOk};
    Notify("NotifySystemModeChangedV1", &changed);
  };
  h["DiagChangeSystemModeV1"] = [this, changeMode](const void* request, const CallRow& row) {
    const auto& p = As<apixdr::KivoSystemModeParams>(request);
    if (machine_.Controls().modeRejected) {
      apixdr::DiagRequestStatus rejected{kDiagReject, 0};
      return Encoded(row, &rejected);
    }
    apixdr::DiagRequestStatus value{kDiagAccept, 0};
    // The reply is built here but sent by HandleCall after the handler returns, so changeMode has
    // already run when the acceptance goes out.
    Reply reply = Encoded(row, &value);
    changeMode(p.params.mode);
    return reply;
  };
  // Closing the diagnostic session returns the machine to normal mode.
  h["DiagCloseSessionV1"] = [this, changeMode](const void* request, const CallRow& row) {
    // A wrong session key fails without changing the mode or sending a callback.
    if (As<apixdr::KivoClientParams>(request).sessionKey != options_.sessionKey) return Status(row, kStatusFailed);
    Reply reply = Status(row, kStatusOk);
    changeMode(kSystemModeNormal);
    return reply;
  };
  h["SMListPlatformIdsV1"] = [this](const void*, const CallRow& row) {
    apixdr::PlatformId ids[] = {0, 1, 2};
    apixdr::PlatformIdList value{3, ids};
    return Encoded(row, &value);
  };
  h["MarkServiceLOAValuesV1"] = [this](const void* request, const CallRow& row) {
    const auto& ids = As<apixdr::AttributeSeq>(request);
    std::vector<Module> modules = machine_.Modules();
    std::vector<apixdr::ModuleDescription> descriptions;
    for (const Module& m : modules) descriptions.push_back({m.type, {m.trainPosition, m.stackPosition}});
    std::vector<apixdr::MarkServiceUnion> pairs;
    for (uint16_t i = 0; i < ids.count; ++i) {
      apixdr::MarkServiceUnion p{};
      p.attribute = ids.elements[i];
      switch (p.attribute) {
        case 2: p.u.serviceId = kMarkServiceId; break;
        case 19: break;  // the first state of every part of the state report
        case 97: p.u.moduleSeq = SeqOf(descriptions); break;
        case 488: break;  // full marking speed
        default: continue;
      }
      pairs.push_back(p);
    }
    apixdr::MarkServiceAVPSeq value = SeqOf(pairs);
    return Encoded(row, &value);
  };
  h["MarkModuleLOAValuesV1"] = [this](const void* request, const CallRow& row) {
    const auto& p = As<apixdr::MarkModuleLOAParameters>(request);
    std::vector<Module> modules = machine_.Modules();
    // Points into the local copy of the modules, which must stay unchanged while the pointer is in
    // use. It remains null for an unknown position, and the answer is then an empty list rather
    // than an error.
    const Module* module = nullptr;
    for (const Module& m : modules) {
      if (m.trainPosition == p.moduleId.trainPosition && m.stackPosition == p.moduleId.stackPosition) module = &m;
    }
    std::vector<apixdr::MarkModuleUnion> pairs;
    std::vector<apixdr::TrayId> trays;
    std::string serial;
    if (module != nullptr) {
      serial = module->serialNumber;
      for (const Tray& t : module->trays) trays.push_back({{module->trainPosition, module->stackPosition}, t.location});
      for (uint16_t i = 0; i < p.attributes.count; ++i) {
        apixdr::MarkModuleUnion u{};
        u.attribute = p.attributes.elements[i];
        switch (u.attribute) {
          case 138: u.u.moduleId = p.moduleId; break;
          case 136:
            u.u.serialNumber.serialNumber = serial.data();
            u.u.serialNumber.serialNumberHasBeenSet = 1;
            break;
          case 139: u.u.numberOfTrays = static_cast<uint8_t>(trays.size()); break;
          case 158: case 159: case 160: case 161: case 162: break;  // zero counts
          case 186: u.u.trayIds = {static_cast<uint16_t>(trays.size()), trays.data()}; break;
          default: continue;
        }
        pairs.push_back(u);
      }
    }
    apixdr::MarkModuleAVPSeq value{static_cast<uint16_t>(pairs.size()), pairs.data()};
    return Encoded(row, &value);
  };
  h["MarkTrayLOAValuesV1"] = [this](const void* request, const CallRow& row) {
    const auto& p = As<apixdr::MarkTrayLOAParameters>(request);
    std::vector<Module> modules = machine_.Modules();
    const Tray* tray = nullptr;
    for (const Module& m : modules) {
      if (m.trainPosition != p.trayId.mId.trainPosition || m.stackPosition != p.trayId.mId.stackPosition) continue;
      for (const Tray& t : m.trays) {
        if (t.location == p.trayId.tLocation) tray = &t;
      }
    }
    std::vector<apixdr::MarkTrayUnion> pairs;
    // Declared outside the loop because TrayAttribute receives it as storage for values that are
    // encoded after the loop has ended.
    apixdr::MediumSize sizes[1];
    for (uint16_t i = 0; tray != nullptr && i < p.attributes.count; ++i) {
      apixdr::MarkTrayUnion u;
      if (TrayAttribute(p.attributes.elements[i], *tray, p.trayId, sizes, &u)) pairs.push_back(u);
    }
    apixdr::MarkTrayAVPSeq value = SeqOf(pairs);
    return Encoded(row, &value);
  };
  // Makes a registration handler that sets the given flag and binds the caller. The flag is
  // captured by value, as the handler outlives this function. Both job registrations below pass
  // jobEvents_, so either one turns it on.
  auto registerFor = [this](bool Device::*flag) {
    return [this, flag](const void* request, const CallRow& row) {
      {
        std::lock_guard<std::mutex> l(lock_);
        this->*flag = true;
        // Both registration types start with the client id and the binding.
        if (row.requestType == "RegForAllJobsAttChngEventParams")
          BindLocked(As<apixdr::RegForAllJobsAttChngEventParams>(request).clientNotify.programNumber);
        else
          BindLocked(As<apixdr::RegForAllJobsEventParams>(request).clientNotify.programNumber);
      }
      return Status(row, kStatusOk);
    };
  };
  // InstallCopyServiceHandlers later wraps this entry: the wrapper notes the event number in
  // allJobsEvents_ and then calls the handler set here.
  h["ENSRegForAllJobsEventV1"] = registerFor(&Device::jobEvents_);
  h["ENSRegForAllJobsAttChngEventV1"] = registerFor(&Device::jobEvents_);
  // Status changes; any other event registered for the whole copier is a job event of every job.
  h["ENSRegForEventV1"] = [this](const void* request, const CallRow& row) {
    const int32_t event = As<apixdr::RegForEventParams>(request).event;
    std::lock_guard<std::mutex> l(lock_);
    BindLocked(As<apixdr::RegForEventParams>(request).clientNotify.programNumber);
    if (event == kStatusChangedEvent) {
      statusEvents_ = true;
    } else {
      allJobsEvents_.insert(event);
    }
    return Status(row, kStatusOk);
  };
  // Takes back the one event and keeps the callback binding, since other registrations still
  // depend on it.
  h["ENSUnregForEventV1"] = [this](const void* request, const CallRow& row) {
    const int32_t event = As<apixdr::UnregEventParams>(request).event;
    std::lock_guard<std::mutex> l(lock_);
    if (event == kStatusChangedEvent) {
      statusEvents_ = false;
    } else {
      allJobsEvents_.erase(event);
    }
    return Status(row, kStatusOk);
  };
  // Attribute changes of the marking service's trays, by attribute.
  auto isTrayEvent = [](const apixdr::ServiceDescription& service, int32_t event, int32_t object) {
    return service.seType == kSEBJService && service.id == kMarkServiceId && event == kObjectAttributeChangedEvent &&
           object == kObjectTray;
  };
  h["ENSRegForSrvObjAttChngEventV1"] = [this, isTrayEvent](const void* request, const CallRow& row) {
    const auto& p = As<apixdr::RegForSrvObjAttChngEventParams>(request);
    std::lock_guard<std::mutex> l(lock_);
    BindLocked(p.clientNotify.programNumber);
    // Registrations that match neither test are still answered with success and move the binding,
    // but no flag is set for them.
    if (isTrayEvent(p.service, p.event, p.obj)) trayAttributes_.insert(p.attribute);
    // The trays' state transitions: ready or out of paper.
    if (p.service.seType == kSEBJService && p.service.id == kMarkServiceId && p.event == kObjectStateTransitionEvent &&
        p.attribute == kTrayStateAttribute && p.obj == kObjectTray)
      trayStateEvents_ = true;
    return Status(row, kStatusOk);
  };
  // Service attribute changes: the system manager's platform modes and the accounting policy.
  h["ENSRegForSrvAttChngEventV1"] = [this](const void* request, const CallRow& row) {
    const auto& p = As<apixdr::RegForSrvAttChngEventParams>(request);
    std::lock_guard<std::mutex> l(lock_);
    BindLocked(p.clientNotify.programNumber);
    if (p.service.seType == kSEInfrastructure && p.service.id == kSystemManagerServiceId &&
        p.event == kSystemMgmtAttributeChangedEvent && p.attribute == kPlatformModesAttribute)
      modeEvents_ = true;
    if (p.service.seType == kSEInfrastructure && p.service.id == kTripleAServiceId &&
        p.event == kTripleASrvAttributeChangedEvent && p.attribute == kServicePolicyAttribute)
      policyEvents_ = true;
    return Status(row, kStatusOk);
  };
  h["ENSUnregForSrvObjAttChngEventV1"] = [this, isTrayEvent](const void* request, const CallRow& row) {
    const auto& p = As<apixdr::UnregSrvObjAttChngEventParams>(request);
    if (isTrayEvent(p.service, p.event, p.obj)) {
      std::lock_guard<std::mutex> l(lock_);
      trayAttributes_.erase(p.attribute);
    }
    return Status(row, kStatusOk);
  };
  h["CopyCreateJobV1"] = [this](const void*, const CallRow& row) {
    uint32_t job = 0;
    // The response type is a bare job id with no room for a status, so a refusal has to travel as
    // an RPC system error.
    if (machine_.CreateJob(&job) != Result::kOk) {
      Reply refused;
      refused.acceptState = kSystemErr;
      return refused;
    }
    apixdr::JobId value{Machine::kCopyServiceId, job};
    return Encoded(row, &value);
  };
  h["CopyCreateDocumentV1"] = [this](const void* request, const CallRow& row) {
    const auto& p = As<apixdr::CopyCreateDocumentParameters>(request);
    uint32_t document = 0;
    if (machine_.CreateDocument(p.job.job, &document) != Result::kOk) {
      Reply refused;
      refused.acceptState = kSystemErr;
      return refused;
    }
    apixdr::DocumentId value{Machine::kCopyServiceId, p.job.job, document};
    return Encoded(row, &value);
  };
  h["CopyJobSOAValuesV1"] = [this](const void* request, const CallRow& row) {
    const auto& p = As<apixdr::CopyJobSOAParameters>(request);
    Result r = Result::kOk;
    // Stops at the first attribute the machine refuses; those set before it stay set. Attributes
    // other than the quantity are skipped and do not make the call fail.
    for (uint16_t i = 0; i < p.aValues.count && r == Result::kOk; ++i) {
      const apixdr::CopyJobAVP& avp = p.aValues.elements[i];
      if (avp.value.attribute == Machine::kAttributeQuantity)
        r = machine_.SetJobAttribute(p.jobIdentifier.job, Machine::kAttributeQuantity, avp.value.u.quantity);
    }
    return Status(row, r == Result::kOk ? kStatusOk : kStatusFailed);
  };
  // The document's paper from a tray the PC names; a tray the machine does not have fails.
  h["CopyDocumentSOAValuesV1"] = [this](const void* request, const CallRow& row) {
    const auto& p = As<apixdr::CopyDocumentSOAParameters>(request);
    Result r = Result::kOk;
    for (uint16_t i = 0; i < p.aValues.count && r == Result::kOk; ++i) {
      const apixdr::CopyDocumentUnion& value = p.aValues.elements[i].value;
      if (value.attribute != kPaperSelectionAttribute) continue;
      const apixdr::PaperSelection& paper = value.u.paperSelection;
      // The tray sits in a different union arm for each of the two selection types. Other types
      // name no tray and are passed over without failing the call.
      const apixdr::TrayId* tray = paper.paperSelectionType == kSpecifiedTray ? &paper.u.tray
                                   : paper.paperSelectionType == kSpecifiedTrayAndMedium
                                       ? &paper.u.trayAndMedium.tray
                                       : nullptr;
      if (tray == nullptr) continue;
      r = machine_.ChooseTray(p.documentId.job, static_cast<uint16_t>(tray->mId.trainPosition),
                              static_cast<uint16_t>(tray->mId.stackPosition),
                              static_cast<uint16_t>(tray->tLocation));
      if (r != Result::kOk)
        Log("CopyDocumentSOAValuesV1: no tray at train " + std::to_string(tray->mId.trainPosition) +
            ", stack " + std::to_string(tray->mId.stackPosition) + ", location " +
            std::to_string(tray->tLocation) + " for job " + std::to_string(p.documentId.job));
    }
    return Status(row, r == Result::kOk ? kStatusOk : kStatusFailed);
  };
  // Fits just the calls whose request type is JobMngParameters. CopySubmitInputV1 has a struct of
  // its own, with a document beside the job, and so does its own cast.
  auto jobOf = [](const void* request) { return As<apixdr::JobMngParameters>(request).jobId.job; };
  h["CopySubmitJobV1"] = [this, jobOf](const void* request, const CallRow& row) {
    return Status(row, machine_.SubmitJob(jobOf(request)) == Result::kOk ? kStatusOk : kStatusFailed);
  };
  h["CopyPromoteJobNextV1"] = [this, jobOf](const void* request, const CallRow& row) {
    return Status(row, machine_.PromoteJob(jobOf(request)) == Result::kOk ? kStatusOk : kStatusFailed);
  };
  h["CopyDeleteJobV1"] = [this, jobOf](const void* request, const CallRow& row) {
    return Status(row, machine_.CancelJob(jobOf(request)) == Result::kOk ? kStatusOk : kStatusFailed);
  };
  h["CopySubmitOutputV1"] = [this, jobOf](const void* request, const CallRow& row) {
    return Status(row, machine_.SubmitOutput(jobOf(request)) == Result::kOk ? kStatusOk : kStatusFailed);
  };
  h["CopySubmitInputV1"] = [this](const void* request, const CallRow& row) {
    const auto& p = As<apixdr::SubmitJobIOParameters>(request);
    Result r = machine_.SubmitInput(p.jobIdentifier.job, p.docIdentifier.document);
    return Status(row, r == Result::kOk ? kStatusOk : kStatusFailed);
  };
  h["MarkStopV1"] = [this](const void*, const CallRow& row) {
    machine_.PauseAll();
    return Status(row, kStatusOk);
  };
  h["MarkResumeV1"] = [this](const void*, const CallRow& row) {
    machine_.ResumeAll();
    return Status(row, kStatusOk);
  };
  // Has to come after the entries above, because it copies the existing ENSRegForAllJobsEventV1
  // handler to wrap it. Run earlier, it would copy an empty function, and its wrapper would then
  // be overwritten.
  InstallCopyServiceHandlers();
}

// The caller must hold lock_. There is a single binding for all notifications, so the latest
// registration from another program or address redirects those registered earlier too.
void Device::BindLocked(uint32_t program) {
  if (program == callback_.program && t_callerAddress == callback_.address) return;
  // Address 0 means no call has been handled on this thread, so there is no caller to bind and the
  // old binding stays.
  if (t_callerAddress == 0) return;
  callback_ = {t_callerAddress, program};
  Log("notifications go to program " + std::to_string(program) + " at address " + std::to_string(t_callerAddress));
}

}  // namespace sim
