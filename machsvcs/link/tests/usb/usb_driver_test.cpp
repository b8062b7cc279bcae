// The USB link driver against a scripted driver extension, on a thread that plays the driver box.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "link/DriverBox.h"
#include "link/UsbLinkDriver.h"
#include "usb_host.h"

using namespace devlink;
using namespace usbtest;
using serialtest::FakeSession;
using serialtest::LogRecorder;

namespace {

// Timeouts are divided by this, so the undivided ones are 10 s for the send thread and 5 s for
// Close.
constexpr win::DWORD kDivisor = 20;  // the send thread wakes every 500 ms, Close waits 250 ms

// The extension's three calls, scripted; records what the driver hands it.
struct FakeExtension {
  // 0 means the link was opened; the tests use 3 and 4 as refusals.
  std::atomic<win::DWORD> initResult{0};
  // 0 makes the driver log that the stop failed, yet it closes all the same.
  std::atomic<win::DWORD> shutdownResult{1};
  // 0 refuses the packet, which makes the driver shut the link down.
  std::atomic<win::DWORD> txResult{1};
  std::atomic<int> inits{0}, shutdowns{0};
  std::atomic<win::HWND> owner{nullptr};
  serialtest::Gate txGate;  // holds the send thread in the extension while shut
  std::mutex lock;
  std::vector<std::pair<win::DWORD, Bytes>> sent;

  // The three functions capture this object, so it must outlive the driver that gets them. The
  // fixture declares it before the driver for that reason.
  DriverExtension Api() {
    return DriverExtension{[this](win::HWND h) {
                             ++inits;
                             owner = h;
                             return initResult.load();
                           },
                           [this] {
                             ++shutdowns;
                             return shutdownResult.load();
                           },
                           [this](const uint8_t* p, win::DWORD n, win::DWORD id) {
                             // The gate comes before the lock. A send thread held here therefore
                             // does not block Sent(), and its packet is not recorded until the
                             // gate opens.
                             txGate.Pass();
                             std::lock_guard<std::mutex> hold(lock);
                             sent.emplace_back(id, Bytes(p, p + n));
                             return txResult.load();
                           }};
  }
  std::vector<std::pair<win::DWORD, Bytes>> Sent() {
    // Returns a copy made under the lock, since the send thread may be adding to the list at the
    // same moment.
    std::lock_guard<std::mutex> hold(lock);
    return sent;
  }
};

// The DriverInfo text without its layout white space, for comparing content and order.
std::string Compact(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n') out += c;
  return out;
}

// The send thread's state in a DriverInfo text.
std::string TxThreadState(const std::string& info) {
  const std::string c = Compact(info);
  // The Rx part has a threadState of its own, so the search includes the enclosing Tx tag. The two
  // tags are adjacent only once the white space is gone. For
  // "<Tx><threadState>Alive</threadState>" the result is "Alive"; without the tags it is empty.
  const std::size_t at = c.find("<Tx><threadState>");
  if (at == std::string::npos) return "";
  const std::size_t from = at + std::strlen("<Tx><threadState>");
  return c.substr(from, c.find('<', from) - from);
}

// The driver is made, called and destroyed on the host thread, which plays the driver box, while
// the test thread scripts the extension and checks what was reported. Results of the send thread
// or of posted messages arrive later, so the tests poll for them with Eventually.
class UsbDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the driver exists, so that its waits use the shortened times from the start.
    win::SetTimeoutDivisorForTesting(kDivisor);
    host.Run([&] { driver = std::make_unique<CVoskUsbDriver>(&support, extension.Api()); });
  }
  void TearDown() override {
    // The driver's end keeps its real limits: a loaded machine can miss shortened ones, and a
    // missed one ends the whole program.
    win::SetTimeoutDivisorForTesting(1);
    // A test may have left the send thread held at the gate; it has to be let go before the
    // driver's end can wait for it.
    extension.txGate.Open();
    // Does nothing if the test has already deleted the driver.
    host.Run([&] { driver.reset(); });
  }

  // The result is carried out through a local variable, which relies on Run returning after the
  // work is done.
  bool Open() {
    bool result = false;
    host.Run([&] { result = driver->Open(nullptr); });
    return result;
  }
  template <typename F>
  auto OnHost(F f) {
    // The result type needs a default value, so a callable that returns void does not fit here.
    decltype(f()) result{};
    host.Run([&] { result = f(); });
    return result;
  }
  std::string Info() {
    return OnHost([&] { return driver->GetDriverInfo(); });
  }
  // Driver events arrive at the session controller as the driver box's status codes.
  int Events(int32_t code) { return session.CountDB(code); }

  // The order of these members matters. The box takes the session, the support takes both, and the
  // driver uses the support and the extension, so each is declared after what it points to and
  // destroyed before it.
  LogRecorder log;
  FakeSession session;
  FakeExtension extension;
  // Takes the driver events: with no driver of its own it only reports them.
  CDriverBox box{&session, ZindleConnector{}, [](DriverKind, CDriverBoxSupport*) { return nullptr; }};
  CDriverBoxSupport support{&box, &session, ZindleConnector{}};
  DriverHost host;
  std::unique_ptr<CVoskUsbDriver> driver;
};

TEST_F(UsbDriverTest, OpenIsRefusedUnlessTheExtensionOpensItsLink) {
  struct Case {
    win::DWORD result;
    const char* log;
  } cases[] = {
      {4, "DriverExtension returned invalid connection."},
      {3, "DriverExtension failed to open the link: 3"},
  };
  // Counts failures across the cases, as the session keeps its events: one is expected after the
  // first case and two after the second.
  int failures = 0;
  for (const auto& c : cases) {
    extension.initResult = c.result;
    EXPECT_FALSE(Open()) << c.result;
    EXPECT_TRUE(log.Has(c.log)) << c.result;
    ++failures;
    // The failure event travels through the driver box and may arrive after Open has returned, so
    // it is waited for.
    ASSERT_TRUE(Eventually([&] { return Events(DBDriverFailure) == failures; })) << c.result;
    EXPECT_FALSE(OnHost([&] { return driver->IsAlive(); }));
  }
  // The hidden window was made once, named as the extension expects, and handed over.
  EXPECT_NE(extension.owner.load(), nullptr);
  EXPECT_EQ(win::FindWindow(nullptr, "TarnelMsgWnd"), extension.owner.load());
  // An open that failed is not followed by a shutdown call, since there is no link to close.
  EXPECT_EQ(extension.shutdowns, 0);

  // Packets given to a closed driver are refused and reported failed.
  const Bytes p = NetworkPacket(3, 1, Bytes(10, 7));
  // The caller hears of the refusal twice, by the false result and by a failed status that carries
  // id 41.
  EXPECT_FALSE(OnHost([&] { return driver->Send(p.data(), static_cast<uint16_t>(p.size()), 41); }));
  EXPECT_TRUE(log.Has("MachSvcs: CVoskUsbDriver::Send : Failed to add packet to send queue (Driver Closed)"));
  EXPECT_TRUE(log.Has("CVoskUsbDriver : Send(packet, length, id) : failed to queue msg id 41"));
  EXPECT_EQ(session.CountStatus(kDriverStatusTxFailed, 41), 1);
  EXPECT_TRUE(extension.Sent().empty());

  extension.initResult = 0;
  EXPECT_TRUE(Open());
  EXPECT_TRUE(OnHost([&] { return driver->IsAlive(); }));
  EXPECT_FALSE(Open()) << "already open";
  // Two refused opens and one that worked. The open of a driver that was already open did not
  // reach the extension.
  EXPECT_EQ(extension.inits, 3);
  EXPECT_FALSE(OnHost([&] { return driver->Reserved(1); }));
}

TEST_F(UsbDriverTest, PacketsLeaveThroughTheSendThreadAddressedToTheCopyController) {
  ASSERT_TRUE(Open());
  struct Case {
    uint16_t dest;
    // Destination 3 is sent as 1; the others go out as they were given.
    uint8_t sentDest;
  } cases[] = {{3, 1}, {0, 0}, {1, 1}, {2, 2}};
  int32_t id = 100;
  std::vector<Bytes> expected;
  for (const auto& c : cases) {
    Bytes p = NetworkPacket(3, c.dest, Bytes(20, static_cast<uint8_t>(id)));
    // Length-prefixed, as the driver box hands packets over.
    Bytes prefixed(2 + p.size());
    // The prefix is the packet length in the machine's own byte order, which the Send overload
    // without a length argument reads.
    const auto n = static_cast<uint16_t>(p.size());
    std::memcpy(prefixed.data(), &n, 2);
    std::copy(p.begin(), p.end(), prefixed.begin() + 2);
    EXPECT_TRUE(OnHost([&] { return driver->Send(prefixed.data(), id); }));
    // Changed after the send, so p now holds what the extension should get. Offset 3 is the low
    // byte of the destination address.
    p[3] = c.sentDest;
    expected.push_back(p);
    ++id;
  }
  // A packet too short to carry an address leaves as it is.
  const Bytes tiny = {0, 3};
  EXPECT_TRUE(OnHost([&] { return driver->Send(tiny.data(), 2, id); }));
  expected.push_back(tiny);

  // Send only queues, so the packets reach the extension some time after the calls above have
  // returned.
  ASSERT_TRUE(Eventually([&] { return extension.Sent().size() == expected.size(); }));
  auto sent = extension.Sent();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, 100u + i);
    EXPECT_EQ(sent[i].second, expected[i]) << i;
    // The done status follows the extension's answer, so it can still be missing when the packet
    // is already in the list.
    ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, static_cast<int32_t>(100 + i)) == 1; }));
  }
  // One adjustment for five packets: the case with destination 3.
  EXPECT_EQ(log.Count("CVoskUsbDriver::SendPacketThread - Got KIVO dest address. Adjusting"), 1);
  EXPECT_TRUE(log.Has("CVoskUsbDriver : Send : Successfully dispatched packed id: 100 to drvext. Length: 46"));
  EXPECT_GE(session.CountStatus(kDriverStatusComm, commOK), 5);
  ASSERT_TRUE(Eventually([&] { return Events(DBReconnectSuccess) == 5; }));

  // An empty packet is refused at once and the link stays.
  EXPECT_FALSE(OnHost([&] { return driver->Send(tiny.data(), 0, 7); }));
  EXPECT_FALSE(OnHost([&] { return driver->Send(nullptr, 7); }));
  EXPECT_TRUE(log.Has("CVoskUsbDriver : Send(packet, length, id) : failed to queue msg id 7"));
  EXPECT_TRUE(log.Has("CVoskUsbDriver : Send(packet, id) : failed to queue msg id 7"));
  EXPECT_EQ(session.CountStatus(kDriverStatusTxFailed, 7), 2);
  EXPECT_TRUE(OnHost([&] { return driver->IsAlive(); }));

  const std::string info = Info();
  // Four packets of 26 + 20 = 46 bytes and one of 2 make 186. The two refused calls count as
  // failures and not as packets.
  EXPECT_NE(info.find("<bytesSent>186</bytesSent>"), std::string::npos) << info;
  EXPECT_NE(info.find("<packetsSent>5</packetsSent>"), std::string::npos) << info;
  EXPECT_NE(info.find("<packetSendFailures>2</packetSendFailures>"), std::string::npos) << info;
  EXPECT_EQ(TxThreadState(info), "Alive") << info;
}

TEST_F(UsbDriverTest, TheDriverBoxMakesTheUsbDriverForUsbAndRndisLinks) {
  std::unique_ptr<CDriverBaseClass> made;
  // Made and destroyed on the host thread, like the fixture's own driver, which exists beside it.
  host.Run([&] { made = CDriverBox::MakeDriver(DriverKind::usb, &support); });
  EXPECT_NE(dynamic_cast<CVoskUsbDriver*>(made.get()), nullptr);
  host.Run([&] { made.reset(); });
}

TEST_F(UsbDriverTest, DriverInfoBeforeOpen) {
  // Both texts go through Compact, so tags, values and their order must match while the layout may
  // differ. A driver that was never opened shows Unknown threads, error states and zero counters.
  EXPECT_EQ(Compact(Info()),
            Compact("<DriverInfo>\n"
            "\t<DevType>unknown\n\t</DevType>\n"
            "\t<Status>\n"
            "\t\t<overall/>\n"
            "\t\t<machineMode>unknown</machineMode>\n"
            "\t\t<Tx>\n\t\t\t<threadState>Unknown</threadState>\n\t\t\t<txState>txError</txState>\n\t\t</Tx>\n"
            "\t\t<Rx>\n\t\t\t<threadState>Unknown</threadState>\n\t\t\t<rxState>rxError</rxState>\n\t\t</Rx>\n"
            "\t</Status>\n"
            "\t<Performance>\n"
            "\t\t<bytesSent>0</bytesSent>\n\t\t<packetsSent>0</packetsSent>\n"
            "\t\t<packetSendFailures>0</packetSendFailures>\n\t\t<bytesReceived>0</bytesReceived>\n"
            "\t\t<packetsReceived>0</packetsReceived>\n\t\t<packetReceiveFailures>0</packetReceiveFailures>\n"
            "\t</Performance>\n"
            "</DriverInfo>\n"));
}

TEST_F(UsbDriverTest, RefusedPacketShutsTheLinkDownAndARestartBringsItBack) {
  ASSERT_TRUE(Open());
  // Set after the open, so the link comes up normally and the first packet is the one refused.
  extension.txResult = 0;
  const Bytes p = NetworkPacket(3, 1, Bytes(8, 1));
  // Still true, because the packet was accepted into the queue. The refusal happens later on the
  // send thread and shows up as a failed status.
  EXPECT_TRUE(OnHost([&] { return driver->Send(p.data(), static_cast<uint16_t>(p.size()), 55); }));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxFailed, 55) == 1; }));
  // The send thread's closing record is waited for first; the shutdown and its reports come before
  // it and can then be checked without waiting.
  ASSERT_TRUE(Eventually([&] { return log.Has("VoskUsbDriver Send thread terminating"); }));
  EXPECT_TRUE(log.Has("CVoskUsbDriver : Send : Failed to send msg id 55"));
  EXPECT_EQ(extension.shutdowns, 1);
  EXPECT_EQ(session.CountStatus(kDriverStatusComm, commLoss), 1);
  // Closed on the send thread itself: its object is kept; the driver box hears of the loss.
  ASSERT_TRUE(Eventually([&] { return log.Has("localCheckDriver : threadStuck"); }));
  ASSERT_TRUE(Eventually([&] { return Events(DBUnexpectedClose) == 1; }));
  EXPECT_FALSE(OnHost([&] { return driver->IsAlive(); }));
  // The driver still holds the ended thread's object, so the state is Terminated and not Unknown
  // as after a normal close.
  ASSERT_TRUE(Eventually([&] { return TxThreadState(Info()) == "Terminated"; })) << Info();

  // The ended thread does not block a restart.
  extension.txResult = 1;
  EXPECT_TRUE(OnHost([&] { return driver->RestartDriver(nullptr); }));
  EXPECT_TRUE(OnHost([&] { return driver->IsAlive(); }));
  EXPECT_TRUE(OnHost([&] { return driver->Send(p.data(), static_cast<uint16_t>(p.size()), 56); }));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 56) == 1; }));
  // Still the one event from the refused packet: neither the restart nor the new packet counts as
  // a loss.
  EXPECT_EQ(Events(DBUnexpectedClose), 1);
}

// The send thread is held in the extension past Close's limit: a restart meanwhile is refused as
// a failed open (the driver box tries again later), and once the thread has ended a restart
// brings the link back.
TEST_F(UsbDriverTest, ASendThreadThatMissedItsEndLimitHoldsRestartsOffUntilItEnds) {
  ASSERT_TRUE(Open());
  // Shut after the open and before the send, so the send thread stops inside the extension with
  // packet 61.
  extension.txGate.Shut();
  const Bytes p = NetworkPacket(3, 1, Bytes(8, 1));
  EXPECT_TRUE(OnHost([&] { return driver->Send(p.data(), static_cast<uint16_t>(p.size()), 61); }));
  // Without this wait the stop could come before the thread has entered the extension, and the
  // thread would then end in time.
  ASSERT_TRUE(Eventually([&] { return extension.txGate.Held() == 1; }));
  // The stop reports success even though its wait for the thread runs out; the stuck thread shows
  // in the log.
  EXPECT_TRUE(OnHost([&] { return driver->StopDriver(); }));
  ASSERT_TRUE(Eventually([&] { return log.Has("localCheckDriver : threadStuck"); }));

  // Taken as a base, so that exactly one more failure can be expected from the refused restart.
  const int failures = Events(DBDriverFailure);
  EXPECT_FALSE(OnHost([&] { return driver->RestartDriver(nullptr); }));
  EXPECT_TRUE(log.Has("CVoskUsbDriver : RestartDriver : the send thread of the closed link still runs"));
  ASSERT_TRUE(Eventually([&] { return Events(DBDriverFailure) == failures + 1; }));
  // The restart was refused before the extension was asked to open again.
  EXPECT_EQ(extension.inits, 1);

  extension.txGate.Open();
  // The gate only lets the thread continue. The restart has to wait until it has really ended, or
  // it would be refused again.
  ASSERT_TRUE(Eventually([&] { return TxThreadState(Info()) == "Terminated"; })) << Info();
  EXPECT_TRUE(OnHost([&] { return driver->RestartDriver(nullptr); }));
  EXPECT_TRUE(OnHost([&] { return driver->IsAlive(); }));
  EXPECT_TRUE(OnHost([&] { return driver->Send(p.data(), static_cast<uint16_t>(p.size()), 62); }));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 62) == 1; }));
}

TEST_F(UsbDriverTest, LinkStatesFromTheExtension) {
  ASSERT_TRUE(Open());
  const win::HWND window = extension.owner;
  // Packet results are the send thread's business.
  win::PostMessage(window, WM_DRIVEREXT_STATUS, DRIVEREXT_TX_DONE, 9);
  win::PostMessage(window, WM_DRIVEREXT_STATUS, DRIVEREXT_TX_FAILED, 9);
  // Posted messages are handled in order. Once this one has been reported, the two before it have
  // been handled too, and the empty lists checked below mean they were ignored.
  win::PostMessage(window, WM_DRIVEREXT_STATUS, DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK);
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusComm, commOK) == 1; }));
  EXPECT_TRUE(Eventually([&] { return log.Has("Communication to machine started!"); }));  // logged after the report
  ASSERT_TRUE(Eventually([&] { return Events(DBReconnectSuccess) == 1; }));
  EXPECT_TRUE(session.Values(kDriverStatusTxDone).empty());
  EXPECT_TRUE(session.Values(kDriverStatusTxFailed).empty());

  // A loss shuts the driver down: commLoss from the handler and from the shutdown.
  win::PostMessage(window, WM_DRIVEREXT_STATUS, DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS);
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusComm, commLoss) == 2; }));
  EXPECT_TRUE(Eventually([&] { return log.Has("Communication to machine lost!"); }));
  // The driver closes the extension's link itself after a loss, and does so once.
  EXPECT_EQ(extension.shutdowns, 1);
  EXPECT_FALSE(OnHost([&] { return driver->IsAlive(); }));
  ASSERT_TRUE(Eventually([&] { return Events(DBUnexpectedClose) == 1; }));
  const std::string info = Info();
  // Here the close did not run on the send thread, so that thread could be ended and let go. The
  // state is Unknown again, as before the first open.
  EXPECT_EQ(TxThreadState(info), "Unknown") << info;

  // Again while closed: commLoss twice more, no extension call, no second loss event.
  win::PostMessage(window, WM_DRIVEREXT_STATUS, DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS);
  // The count is a running total: two from the first loss and two from this one.
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusComm, commLoss) == 4; }));
  EXPECT_EQ(extension.shutdowns, 1);
  EXPECT_EQ(extension.inits, 1);
  // A late commOK of a closed driver is reported but is no link coming up.
  win::PostMessage(window, WM_DRIVEREXT_STATUS, DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK);
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusComm, commOK) == 2; }));
  // An event that must not come cannot be waited for, so a wrong one gets a little time to arrive
  // before the counts are checked.
  win::Sleep(100);
  EXPECT_EQ(Events(DBUnexpectedClose), 1);
  EXPECT_EQ(Events(DBReconnectSuccess), 1);
}

TEST_F(UsbDriverTest, ReceivedPacketsAreCopiedUpAndBadOnesDropped) {
  ASSERT_TRUE(Open());
  const win::HWND window = extension.owner;
  // Long enough to back the largest length used below, so that reading the full length would still
  // stay inside the buffer.
  Bytes big(0x10003, 0);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // Only the low 16 bits of the length count. 0x10000 becomes 0 and is dropped as empty, while
  // 0x10003 becomes 3 and delivers three bytes.
  struct Case {
    const char* name;
    const uint8_t* packet;
    win::WPARAM length;
    win::LRESULT result;
    std::size_t delivered;  // bytes handed up, 0 for none
  } cases[] = {
      {"whole packet", big.data(), 40, 1, 40},
      {"zero length", big.data(), 0, 0, 0},
      {"null packet", nullptr, 40, 0, 0},
      {"length of 0x10000", big.data(), 0x10000, 0, 0},
      {"length above 16 bits", big.data(), 0x10003, 1, 3},
  };
  std::size_t blocks = 0;
  int invalid = 0;
  for (const auto& c : cases) {
    // SendMessage returns after the window has handled the message, so the result and the
    // delivered blocks can be checked at once.
    EXPECT_EQ(win::SendMessage(window, WM_DRIVEREXT_NOTIFY, c.length, reinterpret_cast<win::LPARAM>(c.packet)),
              c.result)
        << c.name;
    if (c.delivered != 0) {
      ++blocks;
      ASSERT_EQ(session.Blocks().size(), blocks) << c.name;
      EXPECT_EQ(session.Blocks().back(), Bytes(big.begin(), big.begin() + static_cast<long>(c.delivered))) << c.name;
    } else {
      // Each bad packet adds one log record and leaves the number of blocks as it was.
      ++invalid;
      EXPECT_EQ(session.Blocks().size(), blocks) << c.name;
      EXPECT_EQ(log.Count("CVoskUsbDriver::OnDriverExtNotify - Got invalid packet (0 length, or null)"), invalid)
          << c.name;
    }
  }
  EXPECT_TRUE(log.Has("CVoskUsbDriver::OnDriverExtNotify() - packet: 0, length: 40"));
  const std::string info = Info();
  // 40 + 3 = 43 bytes in two packets; the other three cases count as failures. None of them closes
  // the link.
  EXPECT_NE(info.find("<bytesReceived>43</bytesReceived>"), std::string::npos) << info;
  EXPECT_NE(info.find("<packetsReceived>2</packetsReceived>"), std::string::npos) << info;
  EXPECT_NE(info.find("<packetReceiveFailures>3</packetReceiveFailures>"), std::string::npos) << info;
  EXPECT_TRUE(OnHost([&] { return driver->IsAlive(); }));
}

TEST_F(UsbDriverTest, SendThreadWakesWithoutTrafficAndEndsOnStop) {
  win::SetDebugSink(win::DebugSink::Memory);
  // Throws away output from before the open, so that it cannot add to the count.
  win::TakeDebugOutput();
  ASSERT_TRUE(Open());
  std::string debug;
  // Each call adds the new output to the text kept so far and counts from its start, so a record
  // split between two reads is still found.
  auto timeouts = [&] {
    debug += win::TakeDebugOutput();
    int n = 0;
    for (std::size_t at = 0; (at = debug.find("CEltMessageQueue::Receive - timeout", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Three timeouts at 500 ms each take about 1.5 s without any packet. They show that an idle
  // thread keeps waiting and does not end.
  ASSERT_TRUE(Eventually([&] { return timeouts() >= 3; }));
  EXPECT_TRUE(OnHost([&] { return driver->IsAlive(); }));
  EXPECT_FALSE(log.Has("VoskUsbDriver Send thread terminating"));

  // Makes the extension's shutdown fail: the stop is still carried out and returns true, and the
  // failure is only logged.
  extension.shutdownResult = 0;
  EXPECT_TRUE(OnHost([&] { return driver->StopDriver(); }));
  EXPECT_TRUE(log.Has("VoskUsbDriver Send thread terminating"));
  EXPECT_TRUE(log.Has("StopDriver : Failed to stop driver"));
  EXPECT_TRUE(log.Has("CVoskUsbDriver::Close : exited"));
  // The idle thread ended within Close's limit, so the driver did not have to report it as stuck.
  EXPECT_FALSE(log.Has("localCheckDriver : threadStuck"));
  EXPECT_EQ(extension.shutdowns, 1);
  EXPECT_FALSE(OnHost([&] { return driver->IsAlive(); }));
  // A stop by request is no loss of the link.
  EXPECT_EQ(session.CountStatus(kDriverStatusComm, commLoss), 0);

  // Closed: a second stop is refused, a shutdown still reports the loss.
  EXPECT_FALSE(OnHost([&] { return driver->StopDriver(); }));
  EXPECT_TRUE(OnHost([&] { return driver->ShutDownDriver(); }));
  // The extension's link was already closed by the stop, so the later shutdown did not call it
  // again.
  EXPECT_EQ(extension.shutdowns, 1);
  EXPECT_EQ(session.CountStatus(kDriverStatusComm, commLoss), 1);
  EXPECT_EQ(Events(DBUnexpectedClose), 0);
  // The sink is global, so it is switched off for the tests that follow.
  win::SetDebugSink(win::DebugSink::Off);
}

TEST_F(UsbDriverTest, ADriverDeletedWhileOpenClosesTheExtensionsLink) {
  ASSERT_TRUE(Open());
  // The driver's end must do what a stop does: close the extension's link once, end the send
  // thread and remove the hidden window.
  host.Run([&] { driver.reset(); });
  EXPECT_EQ(extension.shutdowns, 1);
  EXPECT_TRUE(log.Has("VoskUsbDriver Send thread terminating"));
  EXPECT_EQ(win::FindWindow(nullptr, "TarnelMsgWnd"), nullptr);
}

}  // namespace
