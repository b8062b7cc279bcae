// The USB link driver behind the driver box, over the driver extension: the copier's USB device
// served on a Unix socket, and the RNDIS link to a small copier on the loopback range.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "fake_copier.h"
#include "private_network.h"
#include "usb_folder.h"
#include "link/DriverBox.h"
#include "link/UsbLinkDriver.h"
#include "usb_host.h"

using namespace devlink;
using namespace usbtest;
using serialtest::ConnectionInfo;
using serialtest::FakeSession;
using serialtest::LogRecorder;

namespace {

constexpr win::DWORD kDivisor = 20;

std::string Reconnect(int maxRetries, int timeBetweenRetriesMs) {
  return "<ReconnectionOptions><autoReconnect><maxRetries>" + std::to_string(maxRetries) +
         "</maxRetries><timeBetweenRetries>" + std::to_string(timeBetweenRetriesMs) +
         "</timeBetweenRetries></autoReconnect></ReconnectionOptions>\n";
}

class UsbLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::SetTimeoutDivisorForTesting(kDivisor);
    ASSERT_FALSE(usbtest::kDeviceFolder.path.empty());
  }
  void TearDown() override {
    // The box's end (and its driver's) keeps its real limits: shortened, a loaded machine would
    // miss them, and a missed one ends the whole program.
    win::SetTimeoutDivisorForTesting(1);
    box.reset();
  }

  // A driver box whose USB driver calls the extension given.
  void MakeBox(std::optional<DriverExtension> extension) {
    box = std::make_unique<CDriverBox>(
        &session, ZindleConnector{},
        [extension](DriverKind kind, CDriverBoxSupport* support) -> std::unique_ptr<CDriverBaseClass> {
          if (kind != DriverKind::usb) return nullptr;
          return extension ? std::make_unique<CVoskUsbDriver>(support, *extension)
                           : std::make_unique<CVoskUsbDriver>(support);
        });
  }
  bool Sent(int32_t id) {
    return Eventually([&] { return session.CountStatus(kDriverStatusTxDone, id) == 1; });
  }
  bool Received(const Bytes& packet) {
    return Eventually([&] {
      for (const auto& b : session.Blocks())
        if (b == packet) return true;
      return false;
    });
  }

  TempFolder dir;
  LogRecorder log;
  FakeSession session;
  std::unique_ptr<CDriverBox> box;
};

TEST_F(UsbLinkTest, UsbLinkCarriesPacketsAndIsReconnectedAfterALoss) {
  Device device;
  ASSERT_TRUE(device.server.Start());
  MakeBox(LoadExtension(dir.Path() / "lib", "[Pontix]\nUSBLink=1\nRNDISLink=0\n"));
  ASSERT_TRUE(box->StartDriver(ConnectionInfo("<TALMO/>", "1", Reconnect(0, 200)), false));
  EXPECT_TRUE(log.Has("CDriverBox : localStartDriver : starting VoskUsbDriver"));
  // The extension's first ping brings the link up.
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBReconnectSuccess) >= 1; })) << log.Errors();
  EXPECT_GE(session.CountStatus(kDriverStatusComm, commOK), 1);

  // Out through the driver's send thread, addressed to the copy controller.
  const Bytes out = NetworkPacket(3, 3, Bytes(40, 0xA5));
  ASSERT_TRUE(box->Transmit(out.data(), static_cast<uint16_t>(out.size()), 501));
  ASSERT_TRUE(Sent(501));
  ASSERT_TRUE(Eventually([&] { return device.Sent().size() == 1; }));
  Bytes expected = out;
  expected[3] = 1;
  EXPECT_EQ(device.Sent()[0], expected);

  // In through the extension's packet message to the hidden window.
  const Bytes in = NetworkPacket(1, 3, Bytes(300, 0x3C));
  device.Deliver(in);
  ASSERT_TRUE(Received(in));

  // The device goes away: the loss reaches the session controller and the driver box.
  const int upBefore = session.CountDB(DBReconnectSuccess);  // the link came up, and carried a packet
  device.server.Vanish();
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBUnexpectedClose) == 1; })) << log.Errors();
  EXPECT_TRUE(log.Has("Communication to machine lost!"));
  EXPECT_GE(session.CountStatus(kDriverStatusComm, commLoss), 2);
  // Retries fail while it is away, and succeed once it is back.
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBDriverFailure) >= 1; })) << log.Errors();
  ASSERT_TRUE(device.server.Start());
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBReconnectSuccess) > upBefore; })) << log.Errors();
  EXPECT_GE(session.CountDB(DBReconnectAttempt), 2);
  EXPECT_EQ(session.CountDB(DBUnexpectedClose), 1);

  ASSERT_TRUE(box->Transmit(out.data(), static_cast<uint16_t>(out.size()), 502));
  ASSERT_TRUE(Sent(502));
  ASSERT_TRUE(Eventually([&] { return device.Sent().size() == 2; }));
  EXPECT_EQ(device.Sent()[1], expected);
  device.Deliver(in);
  ASSERT_TRUE(Eventually([&] { return session.Blocks().size() == 2; }));

  std::string info;
  ASSERT_TRUE(box->GetDriverInfo(info));
  EXPECT_NE(info.find(">Alive</threadState>"), std::string::npos) << info;
  EXPECT_NE(info.find("<packetsSent>1</packetsSent>"), std::string::npos) << info;  // counted since the restart
  EXPECT_TRUE(box->ShutDownDriver(false));
}

TEST_F(UsbLinkTest, WithoutADeviceTheStartFailsAndIsRetried) {
  MakeBox(LoadExtension(dir.Path() / "lib", "[Pontix]\nUSBLink=auto\nRNDISLink=0\n"));
  EXPECT_FALSE(box->StartDriver(ConnectionInfo("<WyvelSBC/>", "1", Reconnect(2, 10)), false));
  EXPECT_TRUE(log.Has("DriverExtension failed to open the link: 3"));
  EXPECT_TRUE(log.Has("CDriverBox : localStartDriver : failed to start VoskUsbDriver"));
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBReconnectsExhausted) == 1; })) << log.Errors();
  EXPECT_EQ(session.CountDB(DBDriverFailure), 3);
  EXPECT_EQ(session.CountDB(DBUnexpectedClose), 0);
  // The extension's own loss reports found the driver closed.
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusComm, commLoss) == 6; }));
  EXPECT_EQ(session.CountStatus(kDriverStatusComm, commOK), 0);
}

TEST_F(UsbLinkTest, TheLinkedExtensionIsTheDefault) {
  // The library beside this program finds the device by its presence.
  Device device;
  ASSERT_TRUE(device.server.Start());
  MakeBox(std::nullopt);
  ASSERT_TRUE(box->StartDriver(ConnectionInfo("<Quarn/>"), false));
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBReconnectSuccess) >= 1; })) << log.Errors();
  const Bytes out = NetworkPacket(3, 1, Bytes(12, 1));
  ASSERT_TRUE(box->Transmit(out.data(), static_cast<uint16_t>(out.size()), 7));
  ASSERT_TRUE(Sent(7));
  ASSERT_TRUE(Eventually([&] { return device.Sent().size() == 1; }));
  EXPECT_EQ(device.Sent()[0], out);
  EXPECT_TRUE(box->ShutDownDriver(false));
}

// ---------------------------------------------------------------------------------------------
// RNDIS
// ---------------------------------------------------------------------------------------------
constexpr char kPc[] = "127.0.0.10";
constexpr char kCopyController[] = "127.0.0.11";

TEST_F(UsbLinkTest, RndisLinkCarriesACallAndItsReplyAndReportsItsLoss) {
  REQUIRE_PRIVATE_LOOPBACK();
  fake::Copier copier(kCopyController, kPc);
  ASSERT_TRUE(copier.Start());
  copier.Register(0x30000008, 0x0401);
  copier.SetCallHandler(fake::ReplyWithAB);
  MakeBox(LoadExtension(dir.Path() / "lib",
                        "[RNDIS]\nLaptopIPAddress=127.0.0.10\nMachineIPAddress=127.0.0.11\n"
                        "CopyControllerIPAddress=127.0.0.11\nNetworkControllerIPAddress=127.0.0.12\n"
                        "CopyControllerAPIsOffset=0x10000000\n[Pontix]\nUSBLink=0\nRNDISLink=1\n"));
  ASSERT_TRUE(box->StartDriver(ConnectionInfo("<Quarn/>"), false));
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBReconnectSuccess) >= 1; })) << log.Errors();

  const Bytes call = NetworkPacket(3, 3, RpcCall(0x42, 0x20000016, 1, 7), 0x1005, 0x0400);
  ASSERT_TRUE(box->Transmit(call.data(), static_cast<uint16_t>(call.size()), 501));
  ASSERT_TRUE(Sent(501));
  ASSERT_TRUE(copier.WaitFor([](const auto& ds) {
    for (const auto& d : ds)
      if (d.dest == 0xC400) return true;
    return false;
  }));
  ASSERT_TRUE(Eventually([&] { return !session.Blocks().empty(); }));
  const Bytes reply = session.Blocks().at(0);
  ASSERT_EQ(reply.size(), 26u + 29u);
  EXPECT_EQ(Be16(&reply[0]), 1);
  EXPECT_EQ(Be16(&reply[2]), 3);
  EXPECT_EQ(Be32(&reply[26]), 0x42u);

  // The copier falls silent: the keep-alive drops the link and the driver box hears of it.
  copier.SetRpcbind(fake::Copier::Rpcbind::Silent);
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBUnexpectedClose) == 1; }, 60000)) << log.Errors();
  EXPECT_TRUE(log.Has("Communication to machine lost!"));
  std::string info;
  ASSERT_TRUE(box->GetDriverInfo(info));
  EXPECT_NE(info.find(">Unknown</threadState>"), std::string::npos) << info;
  EXPECT_TRUE(box->ShutDownDriver(false));
}

}  // namespace
