// The RPC client and server over two stacks joined by the in-memory link.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkHarness.h"
#include "NotifyCollector.h"
#include "common/Logger.h"
#include "link/ClientCallback.h"
#include "link/Rpc.h"
#include "link/RpcClient.h"
#include "link/RpcServer.h"

using namespace devlink;
using namespace devlink::test;

namespace {

// Runs the RPC client and server end to end over two protocol stacks joined in memory. The PC side
// uses the process-wide Rpc layer; the peer is a scripted device or, for calls towards the PC, a
// second RpcLayer. Calls are made by catalogue name and their notifies arrive later in a
// Collector, so tests wait with WaitFor before they check. The time-out divisor and the log hook
// are global, so they are put back after use. The last tests drive the worker and its timers
// without any link.
constexpr uint32_t kDiag = 0x20000001;
constexpr uint32_t kCopy = 0x20000002;
constexpr uint32_t kPcProgram = 0x20000035;

// Records can come from worker threads while a test counts them, so both sides take the lock. The
// destructor removes the hook before the records are destroyed.
struct LogCapture {
  LogCapture() {
    common::SetLogHook([this](const common::LogRecordView& r) {
      std::lock_guard<std::mutex> l(lock);
      records.push_back(r.info);
    });
  }
  ~LogCapture() { common::SetLogHook(nullptr); }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> l(lock);
    int n = 0;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the variable rest of a record is ignored.
    for (auto& r : records) n += r.rfind(prefix, 0) == 0;
    return n;
  }
  std::mutex lock;
  std::vector<std::string> records;
};

// Encodes a value as four big-endian bytes, as it travels in arguments and results: 41 becomes 00
// 00 00 29 in hex.
Bytes Long(uint32_t v) {
  Bytes b(4);
  PutBE32(b.data(), v);
  return b;
}

// The process-wide layer is given pointers to members of this fixture. Each test therefore sets
// the layer up anew and takes it down again before those members are destroyed.
struct RpcLink : ::testing::Test {
  LinkPair link;
  FakeHost host;
  PeerDevice device{link.peer};
  Collector results;
  LogCapture logs;

  RpcLink() {
    win::SetTimeoutDivisorForTesting(20);  // RPC time-out 500 ms, bind timer 100 ms
    InstallTestCodecs();
    host.Add({"DiagEcho", kDiag, 1, 5, "TestLong", "TestLong"});
    host.Add({"DiagBlob", kDiag, 1, 6, "TestBlob", "TestBlob"});
    host.Add({"CopyEcho", kCopy, 1, 9, "TestLong", "TestLong"});
    host.Add({"DiagRaw", kDiag, 1, 7, "", ""});
    host.Add({"PcNotify27", kPcProgram, 1, 27, "TestLong", "Void"});
    host.Add({"PcNotify28", kPcProgram, 1, 28, "", "Void"});
    Rpc::Initialize();
    RpcLayer::Process().SetTransport(&link.pc.transport);
    RpcLayer::Process().SetHost(&host);
    Rpc::ClntCreate(NET_ADDR_COPY_CONTROLLER, kDiag, 1, "Diagnostics");
    Rpc::ClntCreate(NET_ADDR_COPY_CONTROLLER, kCopy, 1, "Copy");
  }
  ~RpcLink() override {
    // The records are printed before the shutdown below, so they end with what the test itself
    // caused.
    if (HasFailure()) {
      std::lock_guard<std::mutex> l(logs.lock);
      for (auto& r : logs.records) std::fprintf(stderr, "log: %s\n", r.c_str());
    }
    // The layer outlives this fixture. It is shut down first, then it lets go of the host, and
    // then both link sessions are drained, so that no work is left for members about to be
    // destroyed.
    Rpc::Shutdown();
    RpcLayer::Process().SetHost(nullptr);
    link.pc.link.Session().Drain();
    link.peer.link.Session().Drain();
    // The divisor is global and would otherwise shorten the time-outs of later tests.
    win::SetTimeoutDivisorForTesting(1);
  }

  // An echo service: the result is the argument plus one.
  void ServeEcho(uint32_t program) {
    device.Serve(program, 1, [](const PeerDevice::Call& c) {
      PeerDevice::Answer a;
      a.results = Long(GetBE32(c.args.data()) + 1);
      return a;
    });
  }
  // The device keeps each call unanswered until the test fetches it with TakeHeld and replies
  // through Respond, which puts the moment and the order of replies in the test's hands.
  void ServeHeld(uint32_t program) {
    device.Serve(program, 1, [](const PeerDevice::Call&) {
      PeerDevice::Answer a;
      a.kind = PeerDevice::Answer::kHold;
      return a;
    });
  }
  bool Call(const char* name, uint32_t value) {
    auto* n = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
    // A call refused by the client is delivered to the collector before Call returns, and then
    // belongs to it. An unchanged count means that nobody took the notify, so it is deleted here.
    size_t before = results.Count();
    bool ok = Rpc::Call(name, n, &value, 0, RpcSerializeBoth);
    if (!ok && results.Count() == before) delete n;  // not refused by the client: still ours
    return ok;
  }
  // Fits only entries that carry a decoded TestLong, so tests check for eDataIsValid or know that
  // the call succeeded.
  uint32_t ResultOf(size_t i) { return *static_cast<uint32_t*>(results.At(i)->m_replyObject); }
};

TEST_F(RpcLink, FirstCallAsksRpcbindThenCallsGoStraight) {
  win::SetTimeoutDivisorForTesting(1);  // a slow answer must not be asked for twice here
  ServeEcho(kDiag);
  std::vector<Bytes> frames;
  std::mutex framesLock;
  link.pc.link.tap = [&](const Bytes& f) {
    std::lock_guard<std::mutex> l(framesLock);
    frames.push_back(f);
  };
  ASSERT_TRUE(Call("DiagEcho", 41));
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 1; }));
  EXPECT_EQ(results.At(0)->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(ResultOf(0), 42u);
  {
    std::lock_guard<std::mutex> l(framesLock);
    ASSERT_EQ(frames.size(), 2u);
    // The destination port is at offset 18 and the payload starts at 26. Behind the 40-byte call
    // header comes the first argument, here the program whose port is asked for.
    EXPECT_EQ(GetBE16(&frames[0][18]), kRpcbindPort);     // the GETADDR call first
    EXPECT_EQ(frames[0].size(), 26u + kGetAddrCallSize);
    EXPECT_EQ(GetBE32(&frames[0][26 + 40]), kDiag);
    EXPECT_EQ(frames[1].size(), 26u + 40u + 4u);          // then the call: header + argument
  }
  ASSERT_TRUE(Call("DiagEcho", 1));
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 2; }));
  EXPECT_EQ(ResultOf(1), 2u);
  EXPECT_EQ(device.getAddrCalls.load(), 1);
  std::lock_guard<std::mutex> l(framesLock);
  // The port is remembered: the second call adds one frame to the first two, with no new GETADDR
  // question.
  EXPECT_EQ(frames.size(), 3u);
}

TEST_F(RpcLink, LargeArgumentsAreFragmentedAndReassembled) {
  device.Serve(kDiag, 1, [](const PeerDevice::Call& c) {
    PeerDevice::Answer a;
    a.results = c.args;  // echo the blob
    return a;
  });
  // Arguments above 1024 bytes are handed over already encoded.
  Bytes data(2000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // The length goes first as four big-endian bytes: 2000 is 0x07D0. As 2000 is a multiple of four,
  // the data needs no padding, and 2004 bytes are handed over.
  Bytes encoded = {0, 0, 0x07, 0xD0};
  encoded.insert(encoded.end(), data.begin(), data.end());
  auto* n = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
  // In this mode the bytes go out as given, so their count must be passed. The reply is still
  // decoded into a TestBlob.
  ASSERT_TRUE(Rpc::Call("DiagBlob", n, encoded.data(), static_cast<uint32_t>(encoded.size()), RpcNoSerialize));
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 1; }));
  auto* got = static_cast<test::TestBlob*>(results.At(0)->m_replyObject);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->length, 2000);
  EXPECT_EQ(Bytes(got->data, got->data + got->length), data);
  // The same through the codec is refused: encoded arguments are limited to 1024 bytes.
  test::TestBlob blob{2000, data.data()};
  // This refusal happens before a client takes the call, so the notify stays with the caller and
  // can live on the stack.
  RpcNotify refused(&results, &Collector::Deliver, static_cast<void*>(nullptr));
  EXPECT_FALSE(Rpc::Call("DiagBlob", &refused, &blob, 0, RpcSerializeBoth));
  EXPECT_EQ(logs.Count("Rpc : Call : request could not be encoded"), 1);
}

TEST_F(RpcLink, OneCallInFlightPerProgramTheRestQueued) {
  win::SetTimeoutDivisorForTesting(1);  // no time-out may fail the held calls on a slow machine
  ServeHeld(kDiag);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(Call("DiagEcho", i));
  ASSERT_TRUE(WaitFor([&] { return device.calls.load() == 1; }));
  // Draining the peer lets a wrongly sent second call arrive and be counted before the check for
  // exactly one.
  link.peer.link.Session().Drain();
  EXPECT_EQ(device.calls.load(), 1);
  for (uint32_t i = 0; i < 3; ++i) {
    std::vector<PeerDevice::Call> held;  // counted as it arrives, held just after
    // The assignment inside the condition keeps the calls that ended the wait; a second TakeHeld
    // would no longer return them.
    ASSERT_TRUE(WaitFor([&] { return !(held = device.TakeHeld()).empty(); })) << i;
    ASSERT_EQ(held.size(), 1u) << i;
    EXPECT_EQ(GetBE32(held[0].args.data()), i);  // oldest first
    // The results 100, 101 and 102 differ from the arguments, so the checks at the end show which
    // reply reached which call.
    device.Respond(held[0], Long(100 + i));
    ASSERT_TRUE(WaitFor([&] { return results.Count() == i + 1; }));
    if (i < 2) {
      // Each reply releases the next queued call: after the first the device has seen 2, after the
      // second 3. The last reply has nothing left to release.
      ASSERT_TRUE(WaitFor([&] { return device.calls.load() == static_cast<int>(i) + 2; }));
    }
  }
  EXPECT_EQ(ResultOf(0), 100u);
  EXPECT_EQ(ResultOf(2), 102u);
}

TEST_F(RpcLink, TimeOutFailsEveryPendingCall) {
  ServeHeld(kDiag);
  ASSERT_TRUE(Call("DiagEcho", 1));
  ASSERT_TRUE(Call("DiagEcho", 2));
  // Only the first call is in flight; the second waits behind it. One time-out fails both with the
  // same state.
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 2; }));
  EXPECT_EQ(results.At(0)->m_eNotifyState, eRpcRequestTimeout);
  EXPECT_EQ(results.At(1)->m_eNotifyState, eRpcRequestTimeout);
  EXPECT_GE(logs.Count("RpcClient::TimerEvent on [0x20000001](RPC_TIMEOUT_ID)"), 1);
  // The late reply of the first call fails nothing else: it goes to the host, which may act on what
  // the copier did for it.
  auto held = device.TakeHeld();
  ASSERT_FALSE(held.empty());
  // The third call still waits when the stray comes, however slow the machine.
  win::SetTimeoutDivisorForTesting(1);
  // The third call must be pending when the late reply comes, so that a reply matched to the wrong
  // call would show up.
  ASSERT_TRUE(Call("DiagEcho", 3));
  device.Respond(held[0], Long(7));
  ASSERT_TRUE(WaitFor([&] { return logs.Count("RpcClient::ProcessRpcCallReply-[0x20000001]") == 1; }));
  // The host gets the program in hex, the procedure number and the result bytes of the call that
  // had already timed out.
  EXPECT_EQ(host.LateReplies(), std::vector<std::string>{"20000001 5 00000007"});
  ASSERT_TRUE(WaitFor([&] { return device.TakeHeld().size() == 1 || device.calls.load() >= 2; }));
}

TEST_F(RpcLink, FailedTransmissionIsResentThreeTimesThenFails) {
  ServeEcho(kDiag);
  ASSERT_TRUE(Call("DiagEcho", 1));  // binds the port
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 1; }));
  std::atomic<int> attempts{0};
  uint32_t failXid = 0;
  link.pc.link.failFrame = [&](const Bytes& f) {
    // Frames too short for the 26 header bytes plus the 40-byte call header pass, and so do
    // questions to rpcbind. The first other frame fixes the xid, and only frames with that xid
    // fail.
    if (f.size() < 26 + 40 || GetBE16(&f[18]) == kRpcbindPort) return false;
    uint32_t xid = GetBE32(&f[26]);
    if (failXid == 0) failXid = xid;
    if (xid != failXid) return false;
    ++attempts;
    return true;
  };
  ASSERT_TRUE(Call("DiagEcho", 2));
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 2; }));
  // One transmission and three resends make four. A resend keeps its xid, otherwise the filter
  // would have let it through.
  EXPECT_EQ(attempts.load(), 4);
  // The caller sees the same state as for a missing reply; only the log tells that sending failed.
  EXPECT_EQ(results.At(1)->m_eNotifyState, eRpcRequestTimeout);
  EXPECT_EQ(logs.Count(" RpcClient : RpcCallSendFailed : eRpcRequestTimeout"), 1);
  link.pc.link.failFrame = nullptr;
  ASSERT_TRUE(Call("DiagEcho", 3));  // the client goes on
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 3; }));
  EXPECT_EQ(ResultOf(2), 4u);
}

TEST_F(RpcLink, OneFailedTransmissionThenSuccess) {
  ServeEcho(kDiag);
  std::atomic<int> failures{1};
  link.pc.link.failFrame = [&](const Bytes& f) {
    // fetch_sub returns the old value: the first matching frame sees 1 and fails, the next sees 0
    // and passes. The counter comes last in the condition, so rpcbind frames do not use it up.
    return f.size() >= 66 && GetBE16(&f[18]) != kRpcbindPort && failures.fetch_sub(1) > 0;
  };
  ASSERT_TRUE(Call("DiagEcho", 10));
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 1; }));
  EXPECT_EQ(results.At(0)->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(ResultOf(0), 11u);
}

TEST_F(RpcLink, RepliesOutOfOrderAcrossProgramsAndAStrayReply) {
  ServeHeld(kDiag);
  ServeHeld(kCopy);
  ASSERT_TRUE(Call("DiagEcho", 1));
  ASSERT_TRUE(Call("CopyEcho", 2));
  std::vector<PeerDevice::Call> held;
  // Each program has its own call in flight, so both reach the device, but perhaps not in the same
  // TakeHeld; the calls are collected until there are two.
  ASSERT_TRUE(WaitFor([&] {
    auto more = device.TakeHeld();
    held.insert(held.end(), more.begin(), more.end());
    return held.size() == 2;
  }));
  // The arrival order of the two programs is not fixed, so the calls are told apart by program
  // number.
  PeerDevice::Call diag = held[0].program == kDiag ? held[0] : held[1];
  PeerDevice::Call copy = held[0].program == kCopy ? held[0] : held[1];
  PeerDevice::Call stray = diag;
  // The copy keeps the addressing of a real call, so this reply reaches the right client and
  // differs only in its xid.
  stray.xid = 0x7777;
  device.Respond(stray, Long(5));  // matches nothing: logged and dropped
  device.Respond(copy, Long(20));
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 1; }));
  EXPECT_EQ(ResultOf(0), 20u);
  device.Respond(diag, Long(10));
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 2; }));
  EXPECT_EQ(ResultOf(1), 10u);
  EXPECT_EQ(results.At(1)->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(logs.Count("RpcClient::ProcessRpcCallReply-[0x20000001]RPC Response with MsgID(0x7777)"), 1);
  EXPECT_TRUE(host.LateReplies().empty()) << "a stray is no late reply";
}

TEST_F(RpcLink, RefusedRepliesFailOnlyTheirCall) {
  struct Case {
    uint32_t replyState, acceptState;
  };
  // Either the reply state is non-zero, or it is zero and the accept state is not. In each case
  // the reply carries no usable result, even though result bytes are attached.
  const Case cases[] = {{1, 0}, {0, 1}, {0, 3}};
  ServeHeld(kDiag);
  size_t done = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(Call("DiagEcho", 1));
    std::vector<PeerDevice::Call> held;
    ASSERT_TRUE(WaitFor([&] { return !(held = device.TakeHeld()).empty(); }));
    device.Respond(held[0], Long(2), c.replyState, c.acceptState);
    ASSERT_TRUE(WaitFor([&] { return results.Count() == done + 1; }));
    // The caller gets the time-out state although a reply came. The next round then shows that the
    // client still sends and receives.
    EXPECT_EQ(results.At(done)->m_eNotifyState, eRpcRequestTimeout);
    ++done;
  }
}

TEST_F(RpcLink, MalformedRepliesDisturbNothing) {
  ServeHeld(kDiag);
  ASSERT_TRUE(Call("DiagEcho", 1));
  std::vector<PeerDevice::Call> held;
  ASSERT_TRUE(WaitFor([&] { return !(held = device.TakeHeld()).empty(); }));
  Bytes shortReply = BuildReply(held[0].xid);
  // Cut to 20 bytes, the reply can no longer be decoded, even though its xid matches the pending
  // call.
  shortReply.resize(20);
  device.SendRaw(held[0], shortReply);
  // The xid matches here as well, so this checks that the message type is looked at before a call
  // is completed.
  Bytes asCall = BuildCall(held[0].xid, kDiag, 1, 5, nullptr, 0);  // a call, not a reply
  device.SendRaw(held[0], asCall);
  ASSERT_TRUE(WaitFor([&] { return logs.Count("RpcClient::ProcessRpcNotify: deserialize failed") == 2; }));
  // The call must still be pending after both, so that the proper reply below can complete it.
  EXPECT_EQ(results.Count(), 0u);
  device.Respond(held[0], Long(9));
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 1; }));
  EXPECT_EQ(results.At(0)->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(device.calls.load(), 1);  // not sent again
}

TEST_F(RpcLink, UnservedProgramFailsItsCallsWithoutLooping) {
  ASSERT_TRUE(Call("DiagEcho", 1));
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 1; }));
  EXPECT_EQ(results.At(0)->m_eNotifyState, eRpcRequestTimeout);
  // No new question once the answer said "not served" (a slow answer may have been asked twice).
  link.peer.link.Session().Drain();
  // The count is taken after the drain, so questions already under way are included. The 300 ms
  // that follow are three bind timer periods, enough for a continued retry to show.
  int asked = device.getAddrCalls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  link.peer.link.Session().Drain();
  EXPECT_EQ(device.getAddrCalls.load(), asked);
  EXPECT_LE(asked, 3);
}

TEST_F(RpcLink, SilentRpcbindIsAskedAgainAfterTheBindTimer) {
  // With a divisor of 4 the call time-out is 2.5 seconds, so several questions fit in before the
  // waiting call would fail.
  win::SetTimeoutDivisorForTesting(4);  // bind timer 500 ms, well inside the call time-out
  device.rpcbindSilent = true;
  ServeEcho(kDiag);
  ASSERT_TRUE(Call("DiagEcho", 1));
  // rpcbind stays silent until a second question has arrived, so only the bind timer can have
  // caused that question.
  ASSERT_TRUE(WaitFor([&] { return device.getAddrCalls.load() >= 2; }));
  device.rpcbindSilent = false;
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 1; }));
  EXPECT_EQ(ResultOf(0), 2u);
  EXPECT_GE(logs.Count("RpcClient::TimerEvent on [0x20000001](BIND_TIMER_ID)"), 1);
}

// A copier that never gives the port: the waiting calls fail at the call time-out, asked again or
// not, and the program is reached once rpcbind answers.
TEST_F(RpcLink, SilentRpcbindFailsTheWaitingCallsAtTheCallTimeOut) {
  device.rpcbindSilent = true;
  ServeEcho(kDiag);
  ASSERT_TRUE(Call("DiagEcho", 1));
  ASSERT_TRUE(Call("DiagEcho", 2));
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 2; }));
  // The bind timer of 100 ms runs several times within the call time-out of 500 ms. Asking again
  // must not extend the wait of the calls.
  EXPECT_GE(device.getAddrCalls.load(), 2);  // asked again meanwhile
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(results.At(i)->m_eNotifyState, eRpcRequestTimeout) << i;
  device.rpcbindSilent = false;
  // The failed calls must not leave the client stuck: a new call has to lead to a new question,
  // which is now answered.
  ASSERT_TRUE(Call("DiagEcho", 3));
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 3; }));
  EXPECT_EQ(results.At(2)->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(ResultOf(2), 4u);
}

TEST_F(RpcLink, UndecodableRpcbindAnswerIsDroppedAndAskedAgain) {
  // One answer is spoiled. The client drops it and stays without a port, so the call waits until a
  // later question is answered properly.
  device.rpcbindGarbage = 1;
  ServeEcho(kDiag);
  ASSERT_TRUE(Call("DiagEcho", 5));
  ASSERT_TRUE(WaitFor([&] { return results.Count() == 1; }));
  EXPECT_EQ(results.At(0)->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(ResultOf(0), 6u);
  EXPECT_GE(device.getAddrCalls.load(), 2);  // asked again; a slow answer may be asked for once more
  EXPECT_EQ(logs.Count("RpcClient::ProcessRpcBindReply : undecodable address dropped"), 1);
}

TEST_F(RpcLink, LayerEdgeCases) {
  // Missing name: false, no client touched.
  auto* n = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
  // The lookup fails before a client is reached, so the notify is not delivered and is used again
  // below.
  EXPECT_FALSE(Rpc::Call("NoSuchCall", n, nullptr, 0, RpcSerializeBoth));
  EXPECT_EQ(logs.Count("Rpc : Call : Cannot locate Request/Response names from Database"), 1);
  // A second client for a program is refused; the first stays.
  EXPECT_FALSE(Rpc::ClntCreate(NET_ADDR_COPY_CONTROLLER, kDiag, 1, "Again"));
  // No version-1 server for the program.
  EXPECT_FALSE(Rpc::ServiceRegister(nullptr, &Collector::Deliver, kPcProgram, -1, "x"));
  // After a shutdown no client takes a call.
  Rpc::Shutdown();
  // The name is still in the catalogue, but its client is gone. The notify again stays with the
  // caller, who deletes it.
  EXPECT_FALSE(Rpc::Call("DiagEcho", n, nullptr, 0, RpcSerializeBoth));
  delete n;
}

TEST_F(RpcLink, RefusedCallsAreDeliveredAtOnce) {
  win::SetTimeoutDivisorForTesting(1);  // no time-out may empty the queue meanwhile
  ServeHeld(kDiag);
  // The device answers nothing, so none of these calls completes. All 100 count towards the limit,
  // including the one already sent.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Call("DiagEcho", 1));
  EXPECT_FALSE(Call("DiagEcho", 1));  // the 101st
  // No wait is needed, because the refused call is delivered before Call returns. It is the only
  // result, since the 100 accepted calls are still pending.
  ASSERT_EQ(results.Count(), 1u);
  EXPECT_EQ(results.At(0)->m_eNotifyState, eDataEmpty);
  EXPECT_EQ(logs.Count("RpcClient::PendRpcCall : max depth exceeded"), 1);
  EXPECT_EQ(logs.Count("ClientCall : 8"), 1);
  // A request length without request bytes is refused too.
  auto* n = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
  EXPECT_FALSE(Rpc::Call("DiagRaw", n, nullptr, 12, RpcNoSerialize));
  // This notify was delivered as well and now belongs to the collector, so it is not deleted here.
  EXPECT_EQ(results.Count(), 2u);
}

TEST_F(RpcLink, AnswersAreWrittenIntoTheRequestText) {
  ServeEcho(kDiag);
  auto call = [&](int32_t mode) {
    auto* n = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
    // The text behind the request element shows where the answer goes: between the request and the
    // tail, not at the end.
    n->m_requestText = "<TarnelRequest>q</TarnelRequest><tail/>";
    uint32_t value = 1;
    size_t before = results.Count();
    EXPECT_TRUE(Rpc::Call("DiagEcho", n, &value, 0, mode));
    EXPECT_TRUE(WaitFor([&] { return results.Count() == before + 1; }));
    return results.At(before)->m_requestText;
  };
  std::string text = call(RpcSerializeRequest);
  const std::string head =
      "<TarnelRequest>q</TarnelRequest>\r\n\t<TarnelResponse xmlns:kivores = \"TestLong.xsd\" ver = \"1.0\">\r\n\t\t"
      "<kivores:ResponseType>TestLong</kivores:ResponseType>\r\n\t\t<kivores:ReturnValueList>\r\n";
  // The response starts directly behind the closing request tag. The echoed value 1 + 1 = 2
  // follows, and the tail comes unchanged after the response.
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find("2"), std::string::npos);
  EXPECT_TRUE(text.ends_with("2\t\t</kivores:ReturnValueList>\r\n\t</TarnelResponse>\r\n<tail/>")) << text;
  EXPECT_EQ(call(RpcSerializeBoth), "<TarnelRequest>q</TarnelRequest><tail/>");  // mode 2 writes no text
  // The host state affects how the answer is written: here the text equals the result XML of the
  // notify, without the request around it.
  host.commState = kCommReadingConfig;
  std::string bare = call(RpcSerializeRequest);
  EXPECT_EQ(bare, results.At(results.Count() - 1)->GetResultXml());
}

TEST(RpcLayerInit, CallBeforeInitializeFails) {
  RpcLayer layer;
  std::vector<std::string> logs;
  common::SetLogHook([&](const common::LogRecordView& r) { logs.push_back(r.info); });
  RpcNotify n(nullptr, static_cast<RpcNotifyFunction>(nullptr), static_cast<void*>(nullptr));
  // The notify has no function to call and lives on the stack, so this works only because the
  // layer refuses before anything is delivered.
  EXPECT_FALSE(layer.Call("DiagEcho", &n, nullptr, 0, RpcSerializeBoth));
  common::SetLogHook(nullptr);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "Rpc : Call : RPC Layer in not yet Initialized");
}

// ---------------------------------------------------------------------------------------------
// The copier calls the PC's program.

struct PeerCalls : RpcLink {
  // A second layer, separate from the process-wide one, plays the copier: it has its own catalogue
  // and uses the peer's transport.
  RpcLayer peerLayer;
  FakeHost peerHost;
  Collector delivered27, deliveredAll, peerResults;

  PeerCalls() {
    // The peer's clients ask this rpcbind server for the port, so it needs its fixed port. The
    // server below passes 0 and gets a dynamic port.
    Rpc::ServiceCreate(nullptr, &Collector::Deliver, 0, NET_ADDR_PC, 0, 0, kRpcbindPort);
    Rpc::ServiceCreate(nullptr, &Collector::Deliver, 0, NET_ADDR_PC, kPcProgram, 1, 0);
    peerHost.Add({"PcNotify27", kPcProgram, 1, 27, "TestLong", "Void"});
    peerHost.Add({"PcNotify29", kPcProgram, 1, 29, "", "Void"});
    // This row is missing from the PC's catalogue, so the peer can make a call that the PC cannot
    // look up.
    peerHost.Add({"PcOther", kPcProgram + 1, 1, 1, "", "Void"});
    peerLayer.Initialize();
    peerLayer.SetTransport(&link.peer.transport);
    peerLayer.SetHost(&peerHost);
    peerLayer.ClntCreate(NET_ADDR_PC, kPcProgram, 1, "PC");
    // The PC has no server for this program, so the client exists only to ask for a port it will
    // not get.
    peerLayer.ClntCreate(NET_ADDR_PC, kPcProgram + 1, 1, "PC other");
  }
  // The peer layer stops before the base destructor drains and the link is destroyed, because its
  // clients use the link's transport.
  ~PeerCalls() override { peerLayer.Shutdown(); }
  bool PeerCall(const char* name, const void* value) {
    auto* n = new RpcNotify(&peerResults, &Collector::Deliver, static_cast<void*>(nullptr));
    return peerLayer.Call(name, n, value, 0, RpcSerializeBoth);
  }
};

TEST_F(PeerCalls, CallsAreAnsweredAndDeliveredToEachRegistration) {
  EXPECT_TRUE(Rpc::ServiceRegister(&delivered27, &Collector::Deliver, kPcProgram, 27, "proc27"));
  EXPECT_TRUE(Rpc::ServiceRegister(&deliveredAll, &Collector::Deliver, kPcProgram, -1, "all"));
  EXPECT_TRUE(Rpc::ServiceRegister(&deliveredAll, &Collector::Deliver, kPcProgram, -1, "all"));  // kept once
  uint32_t value = 0xABCD;
  ASSERT_TRUE(PeerCall("PcNotify27", &value));
  // The reply and the two deliveries have no fixed order, so the test waits for all three
  // together.
  ASSERT_TRUE(WaitFor([&] { return peerResults.Count() == 1 && delivered27.Count() == 1 && deliveredAll.Count() == 1; }));
  EXPECT_EQ(peerResults.At(0)->m_eNotifyState, eDataIsValid);  // the empty accepted reply
  RpcNotify* n = delivered27.At(0);
  EXPECT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(n->m_notificationNumber, 27u);
  EXPECT_EQ(*static_cast<uint32_t*>(n->m_replyObject), 0xABCDu);
  EXPECT_NE(deliveredAll.At(0), n);  // each registration gets its own notify
  // A procedure without a catalogue row is answered but not delivered.
  ASSERT_TRUE(PeerCall("PcNotify29", nullptr));
  // The answer proves that the server handled the call, so the unchanged delivery count that
  // follows means something.
  ASSERT_TRUE(WaitFor([&] { return peerResults.Count() == 2; }));
  EXPECT_EQ(deliveredAll.Count(), 1u);
  // Unregistered: no more deliveries.
  EXPECT_TRUE(Rpc::ServiceUnregister(&deliveredAll, &Collector::Deliver, kPcProgram, -1));
  ASSERT_TRUE(PeerCall("PcNotify27", &value));
  // The remaining registration acts as the marker that this call was delivered; the removed one
  // must still stand at 1.
  ASSERT_TRUE(WaitFor([&] { return delivered27.Count() == 2; }));
  EXPECT_EQ(deliveredAll.Count(), 1u);
}

TEST_F(PeerCalls, RpcbindAnswersPortZeroForAProgramNotServed) {
  ASSERT_TRUE(PeerCall("PcOther", nullptr));
  ASSERT_TRUE(WaitFor([&] { return peerResults.Count() == 1; }));
  // The caller gets the same state as for a time-out, although rpcbind did answer.
  EXPECT_EQ(peerResults.At(0)->m_eNotifyState, eRpcRequestTimeout);
}

TEST_F(PeerCalls, BadCallsToThePcAreDroppedWithALogRecord) {
  RpcLayer::Process();
  CRpcServer* server = Rpc::FindSvc(kPcProgram, 1);
  ASSERT_NE(server, nullptr);
  // Dynamic ports are given out in order of creation: the fixture's two clients take the first two
  // and this server the third. The rpcbind server has a fixed port and uses none.
  EXPECT_EQ(server->LocalPort(), kFirstDynamicPort + 2);  // after the two clients
  // Build raw packets from the copier to the PC program's port.
  auto inject = [&](const Bytes& payload, uint16_t port) {
    // 26 header bytes precede the payload. The length at offset 4 covers everything, the one at
    // offset 20 leaves out the first 12 bytes: a 10-byte payload gives 36 and 24.
    Bytes b(26);
    PutBE16(&b[0], 1);
    PutBE16(&b[2], 3);
    PutBE16(&b[4], static_cast<uint16_t>(26 + payload.size()));
    b[10] = 2;
    b[12] = 2;
    b[14] = 4;
    PutBE16(&b[16], 5000);
    PutBE16(&b[18], port);
    PutBE16(&b[20], static_cast<uint16_t>(14 + payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    link.pc.link.Inject(b.data(), b.size());
  };
  std::atomic<int> replies{0};
  // The tap sees what the PC sends, so it would count even a reply that refuses the call.
  link.pc.link.tap = [&](const Bytes&) { ++replies; };
  inject(BuildCall(1, kPcProgram + 5, 1, 27, nullptr, 0), server->LocalPort());  // another program
  inject(Bytes(10, 0), server->LocalPort());                                     // short header
  inject(BuildReply(1), server->LocalPort());                                    // not a call
  inject(Bytes(12, 0), kRpcbindPort);                                            // short rpcbind call
  // Each bad packet leaves one record. Waiting for all four means the packets have been handled
  // before the replies are counted.
  ASSERT_TRUE(WaitFor([&] {
    return logs.Count("CRpcServer : call for program") == 1 && logs.Count("CRpcServer : malformed call") == 2 &&
           logs.Count("CRpcServer : malformed rpcbind") == 1;
  }));
  EXPECT_EQ(replies.load(), 0);
  uint32_t value = 5;
  ASSERT_TRUE(Rpc::ServiceRegister(&deliveredAll, &Collector::Deliver, kPcProgram, -1, "all"));
  // The peer's client finds the port and gets through, so the dropped packets left both servers
  // working.
  ASSERT_TRUE(PeerCall("PcNotify27", &value));  // the server still works
  ASSERT_TRUE(WaitFor([&] { return deliveredAll.Count() == 1; }));
}

TEST_F(PeerCalls, WindowAndFunctionRegistrationsGetSeparateNotifies) {
  constexpr win::UINT kMsg = win::WM_USER + 27;
  std::mutex lock;
  std::vector<RpcNotify*> posted;
  std::atomic<win::HWND> window{nullptr};
  std::atomic<win::DWORD> threadId{0};
  // Window messages are handled by the thread that created the window, so creation, message loop
  // and destruction all stay in this thread.
  std::thread owner([&] {
    window = win::CreateWindow("RpcTarget", nullptr, [&](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) {
      if (m == kMsg) {
        std::lock_guard<std::mutex> g(lock);
        // The message carries the notify pointer in its last parameter, and the receiver takes
        // ownership. The other parameter returns the 99 given at registration.
        posted.push_back(reinterpret_cast<RpcNotify*>(l));
        EXPECT_EQ(w, 99u);
        return win::LRESULT{0};
      }
      return win::DefWindowProc(h, m, w, l);
    });
    // Published for the test thread, which needs the id to post the quit message and waits until
    // both values are set.
    threadId = win::GetCurrentThreadId();
    win::MSG msg;
    while (win::GetMessage(&msg, nullptr, 0, 0) > 0) win::DispatchMessage(&msg);
    win::DestroyWindow(window);
  });
  ASSERT_TRUE(WaitFor([&] { return window.load() != nullptr && threadId.load() != 0; }));
  EXPECT_TRUE(Rpc::ServiceRegister(window.load(), kMsg, 99, kPcProgram, 27, "window"));
  EXPECT_TRUE(Rpc::ServiceRegister(window.load(), kMsg, 99, kPcProgram, 27, "window"));  // kept once
  EXPECT_TRUE(Rpc::ServiceRegister(&deliveredAll, &Collector::Deliver, kPcProgram, -1, "all"));
  uint32_t value = 3;
  ASSERT_TRUE(PeerCall("PcNotify27", &value));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(lock);
    return posted.size() == 1 && deliveredAll.Count() == 1;
  }));
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(posted[0]->m_notificationNumber, 27u);
    EXPECT_NE(posted[0], deliveredAll.At(0));
  }
  // Unregistered once: gone.
  EXPECT_TRUE(Rpc::ServiceUnregister(window.load(), kMsg, 0, kPcProgram, 27));
  // Unregistering passed 0 where registering passed 99 and still worked, so that value is not part
  // of the match.
  ASSERT_TRUE(PeerCall("PcNotify27", &value));
  ASSERT_TRUE(WaitFor([&] { return deliveredAll.Count() == 2; }));
  // The quit message makes GetMessage return 0, which ends the loop and lets the thread destroy
  // its window before the join.
  win::PostThreadMessage(threadId, win::WM_QUIT, 0, 0);
  owner.join();
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(posted.size(), 1u);
  // Posted notifies belong to the receiver, and no collector holds them, so the test deletes them.
  for (RpcNotify* n : posted) delete n;
}

// ---------------------------------------------------------------------------------------------

struct TimerProbe : CClientCallback {
  TimerProbe() : CClientCallback("probe") {}
  // The worker thread calls the overrides below, which use members of this class. It must stop
  // here, before those members are destroyed.
  ~TimerProbe() override { StopWorker(); }
  // The packet belongs to the callee, so the probe deletes it even though it has no use for it.
  bool TransportNotify(NetworkDataPacket* p) override {
    delete p;
    return true;
  }
  bool TransportStatus(NetworkDataPacket* p) override {
    delete p;
    return true;
  }
  void ProcessRpcRx() override { ++received; }
  // With `busy` set, each pass brings more to send, as calls arriving faster than the worker
  // runs do.
  void SendPendingRequest() override {
    ++sends;
    // Each pass asks for the next one, so the worker always has sends waiting until busy is
    // cleared or the worker is stopped.
    if (busy) SignalSendPending();
  }
  void ProcessServerEvent() override { ++served; }
  using CClientCallback::SignalReceive;
  using CClientCallback::SignalSendPending;
  using CClientCallback::SignalServer;
  std::atomic<bool> busy{false};
  std::atomic<int> sends{0}, received{0}, served{0};
  // Runs on the worker thread, hence the lock that Fired takes too. The tick count lets a test
  // check that a timer did not fire early.
  void TimerEvent(uint32_t id) override {
    std::lock_guard<std::mutex> l(lock);
    fired.push_back({id, win::GetTickCount()});
  }
  std::mutex lock;
  std::vector<std::pair<uint32_t, uint32_t>> fired;
  size_t Fired() {
    std::lock_guard<std::mutex> l(lock);
    return fired.size();
  }
};

TEST(Worker, OneShotTimerFiresOnceAndLeavesTheTable) {
  win::SetTimeoutDivisorForTesting(100);
  TimerProbe probe;
  uint32_t start = win::GetTickCount();
  probe.StartTimer(7, 30, false);
  ASSERT_TRUE(WaitFor([&] { return probe.Fired() == 1; }));
  EXPECT_GE(probe.fired[0].second - start, 30u);
  // The worker can remove the timer shortly after its event was recorded, so the empty table is
  // waited for, not checked at once.
  ASSERT_TRUE(WaitFor([&] { return probe.GetNumTimers() == 0; }));
  EXPECT_EQ(probe.Fired(), 1u);
  // Stopping an unknown timer only logs.
  EXPECT_TRUE(probe.StopTimer(99));
  win::SetTimeoutDivisorForTesting(1);
}

// A worker kept busy by one kind of work still takes the replies and the server's calls, fires its
// timers when due, and stops when told.
TEST(Worker, AStreamOfSendsHoldsUpNeitherRepliesNorTimersNorTheStop) {
  auto probe = std::make_unique<TimerProbe>();
  probe->busy = true;
  probe->SignalSendPending();
  // More than 100 passes show that the stream of sends is running before the other work is added.
  ASSERT_TRUE(WaitFor([&] { return probe->sends > 100; }));
  probe->StartTimer(7, 30, false);
  probe->SignalReceive();
  probe->SignalServer();
  // The long limit allows for a slow machine; what matters is that both signals are served at all
  // while sends keep coming.
  EXPECT_TRUE(WaitFor([&] { return probe->received == 1 && probe->served == 1; }, 60000));
  EXPECT_TRUE(WaitFor([&] { return probe->Fired() == 1; }, 60000));
  probe.reset();  // still busy: the stop is taken all the same
}

TEST(Worker, RestartKeepsThePeriodAndStopRemoves) {
  win::SetTimeoutDivisorForTesting(100);
  TimerProbe probe;
  probe.StartTimer(1, 5000, false);
  probe.StartTimer(1, 10, false);  // restarted: the period stays 5000
  // Had the restart taken the new period, the timer could fire after 10 ms. With 5000 kept, the
  // stop comes long before it is due.
  probe.StopTimer(1);
  ASSERT_TRUE(WaitFor([&] { return probe.GetNumTimers() == 0; }));
  EXPECT_EQ(probe.Fired(), 0u);
  win::SetTimeoutDivisorForTesting(1);
}

}  // namespace
