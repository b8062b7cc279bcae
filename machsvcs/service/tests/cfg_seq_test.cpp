// The configuration sequences over the in-memory link against a copier double: the order of their
// calls, the wait for normal mode, failed and refused steps, one report per run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "LinkHarness.h"
#include "apixdr/XdrLookup.h"
#include "apixdr/XdrTypes.h"
#include "link/LinkSession.h"
#include "service/CallData.h"
#include "service/CfgSeq.h"

using namespace devlink;
using namespace devlink::test;

namespace {

constexpr uint32_t kSM = 0x20000016, kDCPM = 0x20000029, kDiag = 0x20000008, kENS = 0x20000002;

struct ProcessCatalogue : RpcHost {
  bool FindByName(const std::string& name, CallRow* row) override { return CCallCatalogue::Process().FindByName(name, row); }
  bool FindByProgProc(uint32_t program, uint32_t procedure, CallRow* row) override {
    return CCallCatalogue::Process().FindByProgProc(program, procedure, row);
  }
  int32_t CommunicationState() override { return 3; }
  int32_t ConnectionType() override { return 0; }
};

Bytes Encode(const std::string& type, const void* value) {
  RpcNotify encoder(nullptr, static_cast<RpcNotifyFunction>(nullptr), static_cast<void*>(nullptr));
  if (!encoder.Initialize(type, "", value)) return {};
  return Bytes(encoder.m_requestBytes, encoder.m_requestBytes + encoder.m_requestLength);
}

struct CfgSeqOnLink : ::testing::Test {
  LinkPair link;
  PeerDevice device{link.peer};
  ProcessCatalogue host;
  XdrCodecLibrary codecs;
  std::unique_ptr<LinkSession> loop;  // the session controller's thread
  std::unique_ptr<CInitialCfgSeq> seq;
  std::unique_ptr<CDiagExitSeq> exitSeq;

  std::mutex lock;
  std::vector<std::pair<uint32_t, uint32_t>> calls;  // program, procedure
  std::vector<bool> reports;
  int32_t systemMode = 0;                 // what the copier reports for attribute 253
  std::pair<uint32_t, uint32_t> failing;  // answered with an error
  std::string serial = "SN-1";

  void SetUp() override {
    win::SetTimeoutDivisorForTesting(20);
    ASSERT_TRUE(codecs.Load(COPIER_BIN_DIR "/Support/libYarroApiXdr.so")) << codecs.Error();
    SetCodecResolver([this](const std::string& name) { return codecs.Find(name); });
    ASSERT_TRUE(CCallCatalogue::Process().Load(COPIER_SOURCE_DIR "/data/CallData.csv", nullptr));
    Rpc::Initialize();
    RpcLayer::Process().SetTransport(&link.pc.transport);
    RpcLayer::Process().SetHost(&host);
    for (uint32_t program : {kSM, kDCPM, kDiag, kENS}) Rpc::ClntCreate(NET_ADDR_COPY_CONTROLLER, program, 1, "client");
    for (uint32_t program : {kSM, kDCPM, kDiag, kENS})
      device.Serve(program, 1, [this, program](const PeerDevice::Call& c) { return Answer(program, c); });
    loop = std::make_unique<LinkSession>(nullptr, 0);
    seq = std::make_unique<CInitialCfgSeq>(
        3, [this](std::function<void()> task) { return loop->PostToSession(std::move(task)); },
        [this](uintptr_t, bool ok) {
          std::lock_guard<std::mutex> l(lock);
          reports.push_back(ok);
        },
        1);
    exitSeq = std::make_unique<CDiagExitSeq>(
        1, [this](std::function<void()> task) { return loop->PostToSession(std::move(task)); },
        [this](uintptr_t, bool ok) {
          std::lock_guard<std::mutex> l(lock);
          reports.push_back(ok);
        },
        1);
  }
  void TearDown() override {
    loop->RunOnSession([this] {
      seq->Abort();
      exitSeq->Abort();
    });
    Rpc::Shutdown();
    RpcLayer::Process().SetHost(nullptr);
    loop.reset();
    seq.reset();
    exitSeq.reset();
    link.pc.link.Session().Drain();
    link.peer.link.Session().Drain();
    SetCodecResolver(nullptr);
    CCallCatalogue::Process().Clear();
    win::SetTimeoutDivisorForTesting(1);
  }

  PeerDevice::Answer Answer(uint32_t program, const PeerDevice::Call& c) {
    PeerDevice::Answer a;
    std::lock_guard<std::mutex> l(lock);
    calls.emplace_back(program, c.procedure);
    if (failing == std::make_pair(program, c.procedure)) {
      a.acceptState = 5;  // system error
      return a;
    }
    apixdr::ReturnStatus ok = 0;
    if (program == kSM && c.procedure == 2) {
      apixdr::ExternalVersionStruct v{1, 2, 40, 32, 7};
      a.results = Encode("ExternalVersionStruct", &v);
    } else if (program == kSM && c.procedure == 5) {
      uint32_t id = GetBE32(c.args.data() + c.args.size() - 4);  // one attribute asked
      apixdr::SMServiceAVP pair{};
      pair.id = static_cast<apixdr::AttributeId>(id);
      pair.value.attribute = pair.id;
      if (id == 253) pair.value.u.systemMode = systemMode;
      if (id == 136) {
        pair.value.u.systemSerialNumber.serialNumber = serial.data();
        pair.value.u.systemSerialNumber.serialNumberHasBeenSet = !serial.empty();
      }
      apixdr::SMServiceAVPSeq seq{1, &pair};
      a.results = Encode("SMServiceAVPSeq", &seq);
    } else {
      a.results = Encode("ReturnStatus", &ok);  // ReturnStatus and SyncReturnParams alike
    }
    return a;
  }

  void Run(int32_t first, int32_t end, bool expectStarted = true) {
    bool started = false;
    loop->RunOnSession([&] {
      seq->SetSessionParams(0x20000035, 18, "7654321", "1234567");
      started = seq->Execute(first, end);
    });
    ASSERT_EQ(started, expectStarted);
  }
  size_t Reports() {
    std::lock_guard<std::mutex> l(lock);
    return reports.size();
  }
  std::vector<std::pair<uint32_t, uint32_t>> Calls() {
    std::lock_guard<std::mutex> l(lock);
    return calls;
  }
};

TEST_F(CfgSeqOnLink, RunsItsStepsInOrderAndReportsOnce) {
  Run(0, 4);
  ASSERT_TRUE(WaitFor([&] { return Reports() == 1; }, 60000));
  // Power saving, de-synchronise, the mode, diagnostic sync.
  std::vector<std::pair<uint32_t, uint32_t>> first = {{kSM, 1}, {kDCPM, 1}, {kSM, 5}, {kDiag, 4}};
  EXPECT_EQ(Calls(), first);
  Run(5, 6);
  ASSERT_TRUE(WaitFor([&] { return Reports() == 2; }, 60000));
  EXPECT_EQ(reports, (std::vector<bool>{true, true}));
  EXPECT_EQ(seq->SerialNumber(), "SN-1");
  EXPECT_EQ(seq->SwVersion()[2], 40u);
  EXPECT_EQ(seq->SwVersion()[4], 7u);
  EXPECT_NE(seq->GetSwVersionXml().find("<xx>40</xx>\n\t<yy>32</yy>\n\t<zzz>7</zzz>"), std::string::npos);
  // A serial number that was never set leaves the one read before.
  {
    std::lock_guard<std::mutex> l(lock);
    serial.clear();
  }
  Run(5, 6);
  ASSERT_TRUE(WaitFor([&] { return Reports() == 3; }, 60000));
  EXPECT_EQ(seq->SerialNumber(), "SN-1");
}

// Each failing step ends the run with one failure report after its retries; the steps after it
// are never called.
TEST_F(CfgSeqOnLink, FailedStepEndsTheRunAfterItsRetries) {
  struct Case {
    std::pair<uint32_t, uint32_t> failing;
    int32_t first, end;
  };
  for (const Case& c : {Case{{kSM, 1}, 0, 4}, Case{{kDiag, 4}, 0, 4}, Case{{kSM, 2}, 5, 6}}) {
    SCOPED_TRACE(c.failing.second);
    {
      std::lock_guard<std::mutex> l(lock);
      calls.clear();
      reports.clear();
      failing = c.failing;
    }
    Run(c.first, c.end);
    ASSERT_TRUE(WaitFor([&] { return Reports() == 1; }, 60000));
    EXPECT_FALSE(reports[0]);
    EXPECT_FALSE(seq->Running());
    auto made = Calls();
    auto from = std::find(made.begin(), made.end(), c.failing);
    EXPECT_GE(std::count(from, made.end(), c.failing), 3);  // the retries of the run
    EXPECT_EQ(std::count(from, made.end(), c.failing), made.end() - from);
  }
}

// A copier that never reaches normal mode is asked 20 times, whatever the retry count.
TEST_F(CfgSeqOnLink, ModeWaitGivesUpAfterTwentyQueries) {
  systemMode = 3;
  Run(0, 4);
  ASSERT_TRUE(WaitFor([&] { return Reports() == 1; }, 120000));
  EXPECT_FALSE(reports[0]);
  size_t queries = 0;
  for (auto& call : Calls()) queries += call == std::make_pair(kSM, 5u);
  EXPECT_GE(queries, 20u);
  EXPECT_EQ(Calls().back(), std::make_pair(kSM, 5u));  // never went on to diagnostic sync
}

// A call that the RPC layer refuses (not in the catalogue) fails the step instead of leaving the
// run hanging.
TEST_F(CfgSeqOnLink, RefusedCallFailsTheRun) {
  CCallCatalogue::Process().Clear();
  Run(0, 4);
  ASSERT_TRUE(WaitFor([&] { return Reports() == 1; }, 60000));
  EXPECT_FALSE(reports[0]);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(CfgSeqOnLink, ExecuteRefusedWhileRunningOrNotConfigured) {
  bool started = true;
  loop->RunOnSession([&] { started = seq->Execute(0, 4); });
  EXPECT_FALSE(started);  // not configured
  systemMode = 3;
  Run(0, 4);
  Run(5, 6, false);  // a run is in progress
  loop->RunOnSession([&] { seq->Abort(); });
  EXPECT_EQ(Reports(), 0u);
}

// A call's program and procedure as the loaded catalogue numbers it.
std::pair<uint32_t, uint32_t> CallOf(const std::string& name) {
  CallRow row;
  EXPECT_TRUE(CCallCatalogue::Process().FindByName(name, &row)) << name;
  return {row.program, row.procedure};
}

// The exit: unregister the tray events, close the session (its answer ends the step, no callback
// needed), de-synchronise; one report. A failed unregistration ends the run before the close.
TEST_F(CfgSeqOnLink, DiagExitRunsItsStepsOrStopsAtTheFirstFailure) {
  bool started = true;
  loop->RunOnSession([&] { started = exitSeq->Execute(1, 3); });
  EXPECT_FALSE(started);  // not configured
  for (bool unregFails : {false, true}) {
    SCOPED_TRACE(unregFails);
    {
      std::lock_guard<std::mutex> l(lock);
      calls.clear();
      reports.clear();
      failing = unregFails ? CallOf("ENSUnregForSrvObjAttChngEventV1") : std::make_pair(0u, 0u);
    }
    loop->RunOnSession([&] {
      exitSeq->SetSessionParams(0x20000035, 18, 0x5A17);
      started = exitSeq->Execute(1, 3);
    });
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitFor([&] { return Reports() == 1; }, 60000));
    EXPECT_EQ(reports[0], !unregFails);
    std::vector<std::pair<uint32_t, uint32_t>> all = {CallOf("ENSUnregForSrvObjAttChngEventV1"),
                                                      CallOf("DiagCloseSessionV1"), CallOf("DCPMDeSyncV1")};
    if (unregFails) all.resize(1);
    EXPECT_EQ(Calls(), all);
  }
}

}  // namespace
