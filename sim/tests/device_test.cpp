// The simulated copier in the device role over the in-memory link: a PC-side stack asks rpcbind,
// calls the device programs of the catalogue, and receives the copier's calls on its own program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LinkHarness.h"
#include "NotifyCollector.h"
#include "SimTestSupport.h"
#include "apixdr/XdrLookup.h"
#include "apixdr/XdrTypes.h"
#include "link/Rpc.h"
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
  explicit RawPeer(Transport& t) : transport(t) {
    endpoint = t.CreateEndpoint(this, kEndpointClassHadraV2, 5000, 30);
    t.Bind(endpoint, 0);
  }
  ~RawPeer() override { transport.Close(endpoint); }
  void Send(uint16_t port, const Bytes& bytes) {
    endpoint->Send(new NetworkDataPacket(NET_ADDR_COPY_CONTROLLER, endpoint->Port(), port, bytes.data(),
                                         static_cast<uint16_t>(bytes.size())));
  }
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
  Bytes At(size_t i) {
    std::lock_guard<std::mutex> l(lock);
    return replies.at(i);
  }
  Transport& transport;
  TransportEndpoint* endpoint;
  std::mutex lock;
  std::vector<Bytes> replies;
};

class DeviceLink : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { Start(sim::Scenario::Normal); }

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
    RpcLayer::Process().SetHost(nullptr);
    if (device) device->Stop();
    link.pc.link.Session().Drain();
    link.peer.link.Session().Drain();
  }

  // Calls and waits for the answer (null when none came).
  RpcNotify* Call(const char* name, const void* value) {
    auto* n = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
    size_t before = results.Count();
    if (!Rpc::Call(name, n, value, 0, RpcSerializeBoth)) {
      if (results.Count() == before) delete n;
      ADD_FAILURE() << "call refused: " << name;
      return nullptr;
    }
    if (!WaitFor([&] { return results.Count() > before; })) return nullptr;
    return results.At(before);
  }
  template <class T>
  const T& Value(RpcNotify* n) {
    return *static_cast<const T*>(n->m_replyObject);
  }
  std::vector<int32_t> JobStatesSeen() {
    std::vector<int32_t> states;
    for (size_t i = 0; i < fromCopier.Count(); ++i) {
      RpcNotify* n = fromCopier.At(i);
      if (n->m_notificationNumber != 400 || n->m_eNotifyState != eDataIsValid) continue;
      states.push_back(Value<apixdr::CopyJobAttNotifyParams>(n).eventData.u.jobState.dpaJobState);
    }
    return states;
  }

  LinkPair link;
  sim::Catalogue catalogue;
  std::unique_ptr<Machine> machine;
  sim::Record record;
  std::unique_ptr<sim::Device> device;
  Collector results, fromCopier;
};

}  // namespace

TEST_F(DeviceLink, ConfigurationCallsAreAnsweredFromTheMachineState) {
  RpcNotify* n = Call("SMExitPowerSaverModeV1", nullptr);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(Value<apixdr::ReturnStatus>(n), 0);

  apixdr::AttributeId ids[] = {253, 136, 4242};
  apixdr::AttributeSeq attributes{3, ids};
  n = Call("SMServiceLOAValuesV1", &attributes);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& pairs = Value<apixdr::SMServiceAVPSeq>(n);
  ASSERT_EQ(pairs.count, 2);  // the unknown attribute is left out
  EXPECT_EQ(pairs.elements[0].value.u.systemMode, sim::kSystemModeNormal);
  EXPECT_STREQ(pairs.elements[1].value.u.systemSerialNumber.serialNumber, machine->SerialNumber().c_str());

  n = Call("SMGetSWVersionV1", nullptr);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(Value<apixdr::ExternalVersionStruct>(n).xx, machine->Version().xx);
  EXPECT_EQ(Value<apixdr::ExternalVersionStruct>(n).zzz, machine->Version().zzz);

  char pin[] = "1234567";
  apixdr::DiagOpenSessionParams open{18, 2, pin};
  n = Call("DiagOpenSessionV1", &open);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(Value<apixdr::DiagOpenSessionStatus>(n).returnStatus, 0);
  EXPECT_NE(Value<apixdr::DiagOpenSessionStatus>(n).sessionKey, 0u);

  // The record holds every request with its decoded parameters; the PIN never appears.
  auto entries = record.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "SMExitPowerSaverModeV1");
  EXPECT_EQ(entries[1].name, "SMServiceLOAValuesV1");
  EXPECT_NE(entries[1].parameters.find("4242"), std::string::npos) << entries[1].parameters;
  EXPECT_EQ(record.Xml().find("1234567"), std::string::npos) << record.Xml();
  EXPECT_NE(entries[3].parameters.find("***"), std::string::npos) << entries[3].parameters;
}

TEST_F(DeviceLink, ModulesAndTraysOfTheMachineConfiguration) {
  apixdr::AttributeId markIds[] = {2, 97};
  apixdr::AttributeSeq markAttributes{2, markIds};
  RpcNotify* n = Call("MarkServiceLOAValuesV1", &markAttributes);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& mark = Value<apixdr::MarkServiceAVPSeq>(n);
  ASSERT_EQ(mark.count, 1);
  ASSERT_EQ(mark.elements[0].u.moduleSeq.count, machine->Modules().size());
  apixdr::ModuleId engine = mark.elements[0].u.moduleSeq.elements[0].moduleId;

  apixdr::AttributeId moduleIds[] = {138, 136, 139, 158, 159, 160, 161, 162, 186};
  apixdr::MarkModuleLOAParameters module{18, engine, {9, moduleIds}};
  n = Call("MarkModuleLOAValuesV1", &module);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& values = Value<apixdr::MarkModuleAVPSeq>(n);
  ASSERT_EQ(values.count, 9);
  EXPECT_EQ(values.elements[2].u.numberOfTrays, 2);
  EXPECT_EQ(values.elements[8].u.trayIds.count, 2);

  apixdr::AttributeId trayIds[] = {110, 125, 61, 126, 63, 119, 102};
  apixdr::MarkTrayLOAParameters tray{{engine, 2}, {7, trayIds}};
  n = Call("MarkTrayLOAValuesV1", &tray);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& trayValues = Value<apixdr::MarkTrayAVPSeq>(n);
  ASSERT_EQ(trayValues.count, 6);  // 119 has no model
  EXPECT_EQ(trayValues.elements[1].u.mediumSize.feedDirection, 420);  // tray 2 holds A3
  // A tray that does not exist answers an empty list.
  tray.trayId.tLocation = 9;
  n = Call("MarkTrayLOAValuesV1", &tray);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(Value<apixdr::MarkTrayAVPSeq>(n).count, 0);
}

TEST_F(DeviceLink, CopyJobRoadWithJobStateNotifications) {
  char host[] = "pc";
  apixdr::ENSRegPAMChngNotifyParams reg{18, {host, sim::kPcProgram, 1, 400}, 0};
  RpcNotify* n = Call("ENSRegForAllJobsEventV1", &reg);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);

  char empty[] = "";
  apixdr::CopyCreateJobParameters create{{0, nullptr}, empty};
  n = Call("CopyCreateJobV1", &create);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  apixdr::JobId job = Value<apixdr::JobId>(n);
  EXPECT_EQ(job.service, Machine::kCopyServiceId);

  apixdr::CopyCreateDocumentParameters doc{job, {0, nullptr}, empty};
  n = Call("CopyCreateDocumentV1", &doc);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(Value<apixdr::DocumentId>(n).job, job.job);

  uint8_t zeros[] = {0, 0};
  apixdr::JobMngParameters manage{};
  manage.jobService = Machine::kCopyServiceId;
  manage.jobId = job;
  manage.pinNumber = empty;
  manage.accountInfo.JBAAccountId.bytes = {2, zeros};
  manage.accountInfo.JBAUserId.bytes = {2, zeros};
  for (const char* name : {"CopySubmitJobV1", "CopyPromoteJobNextV1"}) {
    n = Call(name, &manage);
    ASSERT_NE(n, nullptr) << name;
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid) << name;
    EXPECT_EQ(Value<apixdr::ReturnStatus>(n), 0) << name;
  }
  machine->Tick();
  ASSERT_TRUE(WaitFor([&] { return JobStatesSeen().size() == 3; })) << JobStatesSeen().size();
  EXPECT_EQ(JobStatesSeen(), (std::vector<int32_t>{sim::kJobPending, sim::kJobProcessing, sim::kJobCompleted}));
  ASSERT_TRUE(WaitFor([&] { return device->NotificationReplies() == 3; }));
  // A second promote of the finished job fails.
  n = Call("CopyPromoteJobNextV1", &manage);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Value<apixdr::ReturnStatus>(n), 1);
}

TEST_F(DeviceLink, ModeChangeIsAcceptedAndCalledBack) {
  apixdr::PlatformId platforms[] = {0, 1, 2};
  apixdr::KivoSystemModeParams params{0x5A17, {18, {3, platforms}, 3, 0}};
  RpcNotify* n = Call("DiagChangeSystemModeV1", &params);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(Value<apixdr::DiagRequestStatus>(n).result, 1);
  ASSERT_TRUE(WaitFor([&] { return fromCopier.Count() == 1; }));
  RpcNotify* callback = fromCopier.At(0);
  EXPECT_EQ(callback->m_notificationNumber, 27u);
  ASSERT_EQ(callback->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(Value<apixdr::SystemModeChangedParams>(callback).mode, 3);
  EXPECT_EQ(machine->SystemMode(), 3);
}

// Calls the simulator has no model of are answered with a default value that decodes.
TEST_F(DeviceLink, EveryCatalogueCallWithoutParametersIsAnswered) {
  for (const CallRow& row : catalogue.Rows()) {
    if (row.program == sim::kPcProgram || !row.requestType.empty()) continue;
    RpcNotify* n = Call(row.name.c_str(), nullptr);
    ASSERT_NE(n, nullptr) << row.name;
    EXPECT_EQ(n->m_eNotifyState, eDataIsValid) << row.name;
  }
  for (const char* name : {"DCPlatformManagerLOAValuesV1"}) {
    apixdr::AttributeSeq none{0, nullptr};
    RpcNotify* n = Call(name, &none);
    ASSERT_NE(n, nullptr) << name;
    EXPECT_EQ(n->m_eNotifyState, eDataIsValid) << name;
  }
}

TEST_F(DeviceLink, BadCallsAreAnsweredWithTheirErrorAndRecorded) {
  RawPeer raw(link.pc.transport);
  const uint32_t sm = 0x20000016;
  const uint16_t port = device->PortOf(sm);
  ASSERT_NE(port, 0);
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t acceptState;
  };
  Bytes shortSeq = BuildCall(7, sm, 1, 5, nullptr, 0);  // SMServiceLOAValuesV1 without its list
  Bytes longCount = BuildCall(8, sm, 1, 5, nullptr, 0);
  for (uint8_t b : {0, 0, 0, 9, 0, 0, 0, 1}) longCount.push_back(b);  // nine ids announced, one sent
  Case cases[] = {
      {"unknown procedure", BuildCall(1, sm, 1, 99, nullptr, 0), sim::kProcUnavail},
      {"wrong version", BuildCall(2, sm, 2, 5, nullptr, 0), sim::kProgMismatch},
      {"other program", BuildCall(3, 0x20000004, 1, 2, nullptr, 0), sim::kProgUnavail},
      {"short parameters", shortSeq, sim::kGarbageArgs},
      {"count beyond the bytes", longCount, sim::kGarbageArgs},
      {"null procedure", BuildCall(4, sm, 1, 0, nullptr, 0), sim::kAcceptSuccess},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    raw.Send(port, c.bytes);
    ASSERT_TRUE(WaitFor([&] { return raw.Count() == expected + 1; })) << c.what;
    Bytes reply = raw.At(expected++);
    ASSERT_GE(reply.size(), 24u) << c.what;
    EXPECT_EQ(GetBE32(&reply[0]), GetBE32(&c.bytes[0])) << c.what;  // same xid
    EXPECT_EQ(GetBE32(&reply[20]), c.acceptState) << c.what;
  }
  // Not a call at all: dropped, nothing answered, and the device still serves.
  raw.Send(port, Bytes{1, 2, 3});
  raw.Send(port, BuildReply(5));
  RpcNotify* n = Call("SMExitPowerSaverModeV1", nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(raw.Count(), expected);
  auto entries = record.Entries();
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].error, "unknown procedure");
  EXPECT_EQ(entries[3].name, "SMServiceLOAValuesV1");
  EXPECT_EQ(entries[3].error, "parameters do not decode as AttributeSeq");
}

TEST_F(DeviceLink, RpcbindAnswersOnlyForServedPrograms) {
  RawPeer raw(link.pc.transport);
  struct Case {
    uint32_t program, version;
    bool served;
  } cases[] = {{0x20000004, 1, true}, {0x20000004, 2, false}, {0x20000099, 1, false}, {sim::kPcProgram, 1, false}};
  size_t i = 0;
  for (const Case& c : cases) {
    raw.Send(kRpcbindPort, BuildGetAddrCall(static_cast<uint32_t>(100 + i), c.program, c.version));
    ASSERT_TRUE(WaitFor([&] { return raw.Count() == i + 1; }));
    Bytes reply = raw.At(i++);
    std::string address;
    ASSERT_TRUE(DecodeUniversalAddress(reply.data() + 24, reply.size() - 24, &address));
    uint16_t port = ParseUniversalAddress(address.c_str());
    if (c.served) {
      EXPECT_EQ(port, device->PortOf(c.program));
    } else {
      EXPECT_EQ(port, 0) << c.program;
    }
  }
}

class DeviceScenario : public DeviceLink {
 protected:
  void SetUp() override {}
};

TEST_F(DeviceScenario, RefusedCreateFailsTheCall) {
  Start(sim::Scenario::RefusedCreate);
  char empty[] = "";
  apixdr::CopyCreateJobParameters create{{0, nullptr}, empty};
  RpcNotify* n = Call("CopyCreateJobV1", &create);
  ASSERT_NE(n, nullptr);
  EXPECT_NE(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(record.Entries().at(0).error, "refused");
}

TEST_F(DeviceScenario, LinkLossStopsAnswering) {
  Start(sim::Scenario::LinkLoss);
  machine->SetLinkLossAfter(2);
  std::atomic<int> lost{0};
  device->SetLinkLossHandler([&] { ++lost; });
  RpcNotify* n = Call("SMExitPowerSaverModeV1", nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->m_eNotifyState, eDataIsValid);
  auto* second = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
  ASSERT_TRUE(Rpc::Call("SMExitPowerSaverModeV1", second, nullptr, 0, RpcSerializeBoth));
  ASSERT_TRUE(WaitFor([&] { return lost.load() == 1; }));
  EXPECT_TRUE(device->LinkLost());
  EXPECT_EQ(record.Entries().back().error, "link lost");
}
