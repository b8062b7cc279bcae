// The simulated copier in the device role over the in-memory link: the PC-side stack that asks
// rpcbind, calls the device programs of the catalogue and receives the copier's calls.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkHarness.h"
#include "NotifyCollector.h"
#include "SimTestSupport.h"
#include "apixdr/XdrLookup.h"
#include "apixdr/XdrTypes.h"
#include "link/Rpc.h"
#include "link/XmlText.h"
#include "sim/Catalogue.h"
#include "sim/Device.h"
#include "sim/Machine.h"
#include "sim/Record.h"

using namespace devlink;
using namespace devlink::test;
using sim::Machine;

namespace {

// A raw sender on the PC's stack, for bytes that the RPC client would never send.
struct RawPeer : TransportUser {
  // Binds to port 0 and later reads the port back from the endpoint, so each packet carries a
  // source port to which the replies can return.
  explicit RawPeer(Transport& t) : transport(t) {
    endpoint = t.CreateEndpoint(this, kEndpointClassHadraV2, 5000, 30);
    t.Bind(endpoint, 0);
  }
  // Closes the endpoint while the object still exists, since the transport was given a pointer to
  // it for its callbacks.
  ~RawPeer() override { transport.Close(endpoint); }
  void Send(uint16_t port, const Bytes& bytes) {
    endpoint->Send(new NetworkDataPacket(NET_ADDR_COPY_CONTROLLER, endpoint->Port(), port, bytes.data(),
                                         static_cast<uint16_t>(bytes.size())));
  }
  // The received packet belongs to this callback: the payload is copied out before the packet is
  // deleted, and true is returned. The lock is needed because a test reads the replies while the
  // stack may be adding one.
  bool TransportNotify(NetworkDataPacket* p) override {
    std::lock_guard<std::mutex> l(lock);
    replies.emplace_back(p->payload, p->payload + p->payloadLength);
    delete p;
    return true;
  }
  bool TransportStatus(NetworkDataPacket* p) override {
    delete p;
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(lock);
    return replies.size();
  }
  // Returns a copy, which stays valid when a later reply makes the vector grow. An index with no
  // reply yet throws, so wait on Count() first.
  Bytes At(size_t i) {
    std::lock_guard<std::mutex> l(lock);
    return replies.at(i);
  }
  Transport& transport;
  TransportEndpoint* endpoint;
  std::mutex lock;
  std::vector<Bytes> replies;
};

// Runs both ends in one process: the device answers on the peer's transport and the test calls
// from the PC's. Start builds them bottom up, Call makes one request at a time, and what the
// copier sends of its own accord collects in fromCopier. The fixture itself never reads the int
// parameter.
class DeviceLink : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { Start(sim::Scenario::Normal); }

  // A failed ASSERT leaves only this function, so a caller that goes on to make calls should wrap
  // it in ASSERT_NO_FATAL_FAILURE. The machine is made before the device, which is given a
  // reference to it.
  void Start(sim::Scenario scenario) {
    ASSERT_TRUE(Codecs().IsLoaded()) << Codecs().Error();
    std::string error;
    ASSERT_TRUE(catalogue.Load(SIM_CATALOGUE, &error)) << error;
    machine = std::make_unique<Machine>(scenario);
    device = std::make_unique<sim::Device>(link.peer.transport, catalogue, *machine, record);
    ASSERT_TRUE(device->Start(&error)) << error;
    // The PC side as machine services builds it: rpcbind, its own program, one client per program.
    ASSERT_NO_FATAL_FAILURE(StartPcRpc(link.pc.transport, catalogue, fromCopier));
  }

  void TearDown() override {
    Rpc::Shutdown();
    // The process-wide RPC layer outlives the fixture, so its pointer to this catalogue is cleared
    // before the catalogue is destroyed. The PC's side goes first, then the device, and the
    // sessions are drained last.
    RpcLayer::Process().SetHost(nullptr);
    // Null when Start failed early or was never called.
    if (device) device->Stop();
    link.pc.link.Session().Drain();
    link.peer.link.Session().Drain();
  }

  // Calls and waits for the answer (null when none came).
  RpcNotify* Call(const char* name, const void* value) {
    auto* n = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
    // Counted before the call goes out, so an answer that arrives before the wait begins is still
    // noticed. The answer is then the entry at this index, which holds only while one call is
    // outstanding.
    size_t before = results.Count();
    if (!Rpc::Call(name, n, value, 0, RpcSerializeBoth)) {
      // A refused call may or may not have delivered its notification. If it did, the collector
      // has it; if the count is unchanged it is still ours to free.
      if (results.Count() == before) delete n;
      ADD_FAILURE() << "call refused: " << name;
      return nullptr;
    }
    if (!WaitFor([&] { return results.Count() > before; })) return nullptr;
    return results.At(before);
  }
  // Casts the decoded reply without a check: T must be the reply type of that procedure, and the
  // state must be eDataIsValid, which callers assert first.
  template <class T>
  const T& Value(RpcNotify* n) {
    return *static_cast<const T*>(n->m_replyObject);
  }
  std::vector<int32_t> JobStatesSeen() {
    std::vector<int32_t> states;
    for (size_t i = 0; i < fromCopier.Count(); ++i) {
      RpcNotify* n = fromCopier.At(i);
      // 400 is the procedure number that CopyWithJobEvents registers for its notifications;
      // others, and those that did not decode, are passed over.
      if (n->m_notificationNumber != 400 || n->m_eNotifyState != eDataIsValid) continue;
      const auto& value = Value<apixdr::CopyJobAttNotifyParams>(n).eventData;
      // The attribute number tells which union member is filled, so jobState may be read only for
      // 13.
      if (value.attribute == 13) states.push_back(value.u.jobState.dpaJobState);
    }
    return states;
  }

  // The copier's calls of one procedure of the PC's own program, in order of arrival.
  std::vector<RpcNotify*> FromCopier(uint32_t procedure) {
    std::vector<RpcNotify*> calls;
    for (size_t i = 0; i < fromCopier.Count(); ++i) {
      if (fromCopier.At(i)->m_notificationNumber == procedure) calls.push_back(fromCopier.At(i));
    }
    return calls;
  }
  void RegisterForTray(const char* call, apixdr::AttributeId attribute) {
    char host[] = "KIVO";
    apixdr::RegForSrvObjAttChngEventParams reg{18, {2, 4}, {host, sim::kPcProgram, 1, 0}, 6, attribute, 0};
    apixdr::UnregSrvObjAttChngEventParams unreg{18, {2, 4}, 6, attribute, 0};
    // Both parameter blocks are built with the same ids, and the call's name decides which one is
    // sent: any name other than the registering one gets the unregister block.
    const bool registering = std::string(call) == "ENSRegForSrvObjAttChngEventV1";
    RpcNotify* n = Call(call, registering ? static_cast<const void*>(&reg) : &unreg);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
    EXPECT_EQ(Value<apixdr::ReturnStatus>(n), 0);
  }
  void RegisterForEvent(apixdr::EventId event) {
    char host[] = "KIVO";
    apixdr::RegForEventParams reg{18, {host, sim::kPcProgram, 1, 0}, event};
    RpcNotify* n = Call("ENSRegForEventV1", &reg);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  }

  // Creates a job of the given quantity with one document (its paper from the tray when given, the
  // answer's status `trayStatus`), submits and promotes it.
  void SubmitJob(uint32_t quantity, apixdr::JobMngParameters* manage,
                 const apixdr::TrayId* tray = nullptr, int32_t trayStatus = 0) {
    apixdr::CopyCreateJobParameters create{{0, nullptr}, empty};
    RpcNotify* n = Call("CopyCreateJobV1", &create);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
    apixdr::JobId job = Value<apixdr::JobId>(n);
    EXPECT_EQ(job.service, Machine::kCopyServiceId);

    apixdr::CopyJobAVP avp{};
    // The number is set twice, as the entry's id and as the tag of the union, and the two must
    // agree for quantity to be the member that is encoded.
    avp.id = avp.value.attribute = Machine::kAttributeQuantity;
    avp.value.u.quantity = quantity;
    apixdr::CopyJobSOAParameters soa{job, {1, &avp}, 0, empty};
    n = Call("CopyJobSOAValuesV1", &soa);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid);

    apixdr::CopyCreateDocumentParameters doc{job, {0, nullptr}, empty};
    n = Call("CopyCreateDocumentV1", &doc);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
    EXPECT_EQ(Value<apixdr::DocumentId>(n).job, job.job);
    if (tray != nullptr) {
      apixdr::CopyDocumentAVP paper{};
      paper.id = paper.value.attribute = 280;
      // A union inside the union: type 2 makes the tray the member in use.
      paper.value.u.paperSelection.paperSelectionType = 2;  // SpecifiedTray
      paper.value.u.paperSelection.u.tray = *tray;
      // n still holds the answer to the document's creation here, which supplies the document's
      // id; the new answer goes to a variable of its own.
      apixdr::CopyDocumentSOAParameters soa{Value<apixdr::DocumentId>(n), {1, &paper}, 0, empty};
      RpcNotify* answer = Call("CopyDocumentSOAValuesV1", &soa);
      ASSERT_NE(answer, nullptr);
      ASSERT_EQ(answer->m_eNotifyState, eDataIsValid);
      // A refused tray still arrives as a valid answer, with the refusal in its status. The job is
      // submitted all the same.
      EXPECT_EQ(Value<apixdr::ReturnStatus>(answer), trayStatus);
    }

    // The block belongs to the caller and stays filled in after the return, so the same job can be
    // managed further with it.
    manage->jobService = Machine::kCopyServiceId;
    manage->jobId = job;
    manage->pinNumber = empty;
    manage->accountInfo.JBAAccountId.bytes = {2, zeros};
    manage->accountInfo.JBAUserId.bytes = {2, zeros};
    for (const char* name : {"CopySubmitJobV1", "CopyPromoteJobNextV1"}) {
      n = Call(name, manage);
      ASSERT_NE(n, nullptr) << name;
      ASSERT_EQ(n->m_eNotifyState, eDataIsValid) << name;
      EXPECT_EQ(Value<apixdr::ReturnStatus>(n), 0) << name;
    }
  }

  // Registers for job events and runs a job of one copy to its end, its states notified in order.
  void CopyWithJobEvents(apixdr::JobMngParameters* manage) {
    char host[] = "pc";
    apixdr::ENSRegPAMChngNotifyParams reg{18, {host, sim::kPcProgram, 1, 400}, 0};
    RpcNotify* n = Call("ENSRegForAllJobsEventV1", &reg);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
    ASSERT_NO_FATAL_FAILURE(SubmitJob(1, manage));
    machine->Tick();
    machine->Tick();
    // Notifications arrive on their own time after the steps, hence the wait. One copy gives four
    // states from two steps, with Processing reported twice.
    ASSERT_TRUE(WaitFor([&] { return JobStatesSeen().size() == 4; })) << JobStatesSeen().size();
    EXPECT_EQ(JobStatesSeen(), (std::vector<int32_t>{sim::kJobPending, sim::kJobProcessing, sim::kJobProcessing,
                                                     sim::kJobCompleted}));
  }

  // Members are destroyed in reverse order, so the device goes before the record, machine,
  // catalogue and link it refers to. Keep it declared after them.
  LinkPair link;
  sim::Catalogue catalogue;
  std::unique_ptr<Machine> machine;
  sim::Record record;
  std::unique_ptr<sim::Device> device;
  Collector results, fromCopier;
  // Members and not locals, because the block filled by SubmitJob keeps pointers to these bytes
  // after that function has returned.
  char empty[1] = "";
  uint8_t zeros[2] = {0, 0};
};


// Leaves the start to the test, which calls Start with the scenario it needs; TearDown is
// inherited.
class DeviceScenario : public DeviceLink {
 protected:
  void SetUp() override {}
};

}  // namespace
