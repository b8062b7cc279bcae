/*
 * Checks how outgoing packets become numbered frames for the driver box and how the box's status
 * reports find their way back to the transport user. StackTest calls the protocol layers directly,
 * while SessionTest puts a LinkSession in between, so that received blocks and statuses are posted
 * and handled on the session's thread. A message goes from the endpoint through the network layer
 * to the serial driver, which hands its frames to DriverBoxDouble and keeps each packet pending
 * until TxStatus names its id. Build must run before anything is sent, since it creates the
 * layers, the endpoint and the port.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "LinkHarness.h"
#include "common/Logger.h"
#include "link/LinkSession.h"
#include "link/SerialDriver.h"

using namespace devlink;
using devlink::test::Bytes;
using devlink::test::WaitFor;

namespace {

// The driver box as the serial network driver sees it: frames with their message ids.
struct DriverBoxDouble {
  struct Frame {
    Bytes bytes;
    int32_t id;
  };
  std::mutex lock;
  std::vector<Frame> frames;
  // While set, a frame is turned down before it is recorded, so Frames() shows accepted frames
  // only.
  bool refuse = false;

  // The returned function holds a pointer to this object, so the double must outlive the layers or
  // driver that were given it.
  FrameTransmit Transmit() {
    return [this](const uint8_t* f, uint16_t n, int32_t id) {
      std::lock_guard<std::mutex> hold(lock);
      if (refuse) return false;
      frames.push_back({Bytes(f, f + n), id});
      return true;
    };
  }
  // Returns a copy made under the lock, so a test can index it freely while another thread adds
  // frames.
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> hold(lock);
    return frames;
  }
};

// A transport user that keeps what it is given.
struct User : TransportUser {
  std::mutex lock;
  std::vector<Bytes> messages;
  std::vector<int32_t> statuses;
  // The packet belongs to the receiver here: its payload is copied out first, then it is deleted.
  // Without the delete each delivered message would leak.
  bool TransportNotify(NetworkDataPacket* p) override {
    std::lock_guard<std::mutex> hold(lock);
    messages.emplace_back(p->payload, p->payload + p->payloadLength);
    delete p;
    return true;
  }
  // Keeps only the status value, in order of arrival, and deletes the packet, which comes back to
  // its sender through this call.
  bool TransportStatus(NetworkDataPacket* p) override {
    std::lock_guard<std::mutex> hold(lock);
    statuses.push_back(p->status);
    delete p;
    return true;
  }
  std::vector<int32_t> Statuses() {
    std::lock_guard<std::mutex> hold(lock);
    return statuses;
  }
  std::vector<Bytes> Messages() {
    std::lock_guard<std::mutex> hold(lock);
    return messages;
  }
};

// A settings folder of its own (no kivosetup32.ini unless a test writes one).
struct SettingsDir {
  // The process id keeps test programs running side by side apart. Two of these objects alive in
  // one process would share the folder, and the first to go would remove it for both.
  SettingsDir() {
    dir = std::filesystem::temp_directory_path() / ("stack_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  ~SettingsDir() { std::filesystem::remove_all(dir); }
  // The temporary stream is closed at the end of its statement, so the text is on file before the
  // path is returned. A second call replaces the earlier text.
  std::string Ini(const std::string& text) {
    std::string path = (dir / "kivosetup32.ini").string();
    std::ofstream(path) << text;
    return path;
  }
  // Nothing creates this file, so a reader of the settings falls back to its defaults, for
  // instance 600 for the packet size.
  std::string Missing() const { return (dir / "missing.ini").string(); }
  std::filesystem::path dir;
};

// Makes a packet as it looks below the transport layer, with a zeroed transport header already
// attached, so a test can feed the network layer or the driver directly and without fragmentation.
// The frame is 26 bytes longer than the payload: 12 for the network header and 14 for the
// transport header.
NetworkDataPacket* RawPacket(uint16_t destination, size_t payload) {
  Bytes bytes(payload, 0x5A);
  auto* p = new NetworkDataPacket(destination, 4096, 111, bytes.data(), static_cast<uint16_t>(payload));
  p->transportHeaderLength = kTransportHeaderSize;
  p->transportHeader = new uint8_t[kTransportHeaderSize]();
  return p;
}

class StackTest : public ::testing::Test {
 protected:
  // Without a settings text the missing file is used, so the driver runs with its default of 600
  // bytes.
  void Build(int32_t connectionType, const std::string& settings = "") {
    layers = CreateProtocolLayers(connectionType, box.Transmit(), nullptr,
                                  settings.empty() ? dir.Missing() : settings, &drivers);
    endpoint = layers->transport->CreateEndpoint(&user, kEndpointClassHadraV2, 5000, 30);
    port = layers->transport->Bind(endpoint, 0);
  }
  // Each payload byte holds its own offset modulo 256, which lets a test see from one byte which
  // part of the message a fragment carries.
  void SendTo(uint16_t destination, size_t length) {
    Bytes payload(length);
    for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i);
    endpoint->Send(new NetworkDataPacket(destination, port, 111, payload.data(), static_cast<uint16_t>(length)));
  }

  // Declaration order matters from here on: members are destroyed in reverse, so the layers go
  // before the user, the box and the driver list they were given.
  SettingsDir dir;
  NetworkDriverList drivers;
  DriverBoxDouble box;
  User user;
  std::unique_ptr<ProtocolLayers> layers;
  TransportEndpoint* endpoint = nullptr;
  uint16_t port = 0;
};

}  // namespace

TEST_F(StackTest, FramesCarryHeadersAndPayloadWithIdsFromOnePerPacket) {
  Build(kConnectionTypeSerial);
  SendTo(NET_ADDR_COPY_CONTROLLER, 575);  // two fragments: 574 + 1
  auto frames = box.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, 1);
  EXPECT_EQ(frames[1].id, 2);
  ASSERT_EQ(frames[0].bytes.size(), 600u);
  ASSERT_EQ(frames[1].bytes.size(), 12u + 14u + 1u);
  const Bytes& f = frames[0].bytes;
  // Network header: destination at 0 is where the source is checked here, so the sender's address
  // comes first, the receiver's at 2 and the length of the whole frame, headers included, at 4.
  EXPECT_EQ(GetBE16(&f[0]), NET_ADDR_PC);
  EXPECT_EQ(GetBE16(&f[2]), NET_ADDR_COPY_CONTROLLER);
  EXPECT_EQ(GetBE16(&f[4]), 600);
  EXPECT_EQ(f[12], kTransportVersion);
  EXPECT_EQ(f[14], kTransportTypeFragment);
  EXPECT_EQ(GetBE16(&f[16]), port);
  EXPECT_EQ(f[26], 0);
  // The payload starts at 26, so byte 599 is payload byte 573, the last that fits in 600 bytes.
  // The second fragment goes on with 574.
  EXPECT_EQ(f[599], static_cast<uint8_t>(573));
  EXPECT_EQ(frames[1].bytes[14], kTransportTypeLast);
  EXPECT_EQ(frames[1].bytes[26], static_cast<uint8_t>(574));
  EXPECT_EQ(layers->driver->PendingCount(), 2u);

  // The fragment's status counts; the last one's is the message's.
  EXPECT_TRUE(layers->driver->TxStatus(1, 1));
  EXPECT_TRUE(user.Statuses().empty());
  EXPECT_TRUE(layers->driver->TxStatus(1, 2));
  EXPECT_EQ(user.Statuses(), std::vector<int32_t>{1});
  EXPECT_EQ(layers->driver->PendingCount(), 0u);

  // The next message gets the next id.
  SendTo(NET_ADDR_COPY_CONTROLLER, 4);
  ASSERT_EQ(box.Frames().size(), 3u);
  EXPECT_EQ(box.Frames()[2].id, 3);
  // A result of 0 also finishes the packet, and it reaches the user as it is.
  EXPECT_TRUE(layers->driver->TxStatus(0, 3));
  EXPECT_EQ(user.Statuses(), (std::vector<int32_t>{1, 0}));
}

// Only id 1 is pending, so ids 2, 0 and -1 must neither finish it nor produce a status for the
// user.
TEST_F(StackTest, StatusForUnknownOrFinishedIdChangesNothing) {
  Build(kConnectionTypeSerial);
  SendTo(NET_ADDR_COPY_CONTROLLER, 8);
  EXPECT_FALSE(layers->driver->TxStatus(1, 2));
  EXPECT_FALSE(layers->driver->TxStatus(1, 0));
  EXPECT_FALSE(layers->driver->TxStatus(1, -1));
  EXPECT_EQ(layers->driver->PendingCount(), 1u);
  EXPECT_TRUE(user.Statuses().empty());
  EXPECT_TRUE(layers->driver->TxStatus(1, 1));
  EXPECT_FALSE(layers->driver->TxStatus(1, 1));  // a second report for the same id
  EXPECT_EQ(user.Statuses(), std::vector<int32_t>{1});
}

// Pending packets are stored under the low 16 bits of their id, but a status has to match the full
// id. Ids 1 to 65536 fill all 65536 keys, with 65536 itself under key 0. Id 65537 falls on key 1
// again and displaces the packet of id 1, so the count stays the same.
TEST(SerialDriver, KeyIsTheLow16BitsAndAStaleIdDoesNotStatusTheNewerPacket) {
  NetworkDriverList drivers;
  int frames = 0;
  SerialDriver driver("KivoDriver", 1, 600, [&](const uint8_t*, uint16_t, int32_t) { return ++frames, true; },
                      nullptr, &drivers);
  for (int i = 0; i < 65536; ++i) driver.Send(RawPacket(1, 4));
  EXPECT_EQ(driver.PendingCount(), 65536u);
  driver.Send(RawPacket(1, 4));  // id 65537, key 1: the packet of id 1 goes
  EXPECT_EQ(driver.LastMessageId(), 65537);
  EXPECT_EQ(driver.PendingCount(), 65536u);
  // Key 1 is occupied, but by id 65537, so the late report for id 1 is turned away.
  EXPECT_FALSE(driver.TxStatus(1, 1));
  EXPECT_TRUE(driver.TxStatus(1, 65537));
  EXPECT_TRUE(driver.TxStatus(1, 65536));  // key 0
  // Two of the 65536 packets have been finished by the two accepted reports.
  EXPECT_EQ(driver.PendingCount(), 65534u);
  EXPECT_EQ(frames, 65537);
  // The rest are deleted with the driver (the leak check sees to it).
}

// The accepted range is 26 to 604. A value outside it gives 600 and one log record, while a
// missing file or key gives 600 silently. Section and key names match in any case.
TEST(SerialDriver, MaximumPacketSizeFromSettings) {
  SettingsDir dir;
  struct Case {
    const char* ini;
    uint16_t expected;
    bool logged;
  } cases[] = {
      {nullptr, 600, false},
      {"[KIVOCORE]\nMaxPacketSize=300\n", 300, false},
      {"[kivocore]\nmaxpacketsize=604\n", 604, false},
      {"[KIVOCORE]\nMaxPacketSize=26\n", 26, false},     // the headers alone
      {"[KIVOCORE]\nMaxPacketSize=700\n", 600, true},    // the frame holds no more
      {"[KIVOCORE]\nMaxPacketSize=70000\n", 600, true},  // not cut to 16 bits (4464)
      {"[KIVOCORE]\nMaxPacketSize=65536\n", 600, true},  // not cut to 16 bits (0)
      {"[KIVOCORE]\nMaxPacketSize=0\n", 600, true},
      {"[KIVOCORE]\nMaxPacketSize=20\n", 600, true},     // smaller than the headers
      {"[KIVOCORE]\nMaxPacketSize=-1\n", 600, true},
      {"[OTHER]\nMaxPacketSize=300\n", 600, false},
  };
  std::vector<std::string> logs;
  // The hook refers to the local logs, so it has to be removed before the test returns.
  common::SetLogHook([&](const common::LogRecordView& r) { logs.push_back(r.info); });
  for (const Case& c : cases) {
    // Counting from here shows what this case alone has logged.
    const size_t before = logs.size();
    std::string path = c.ini ? dir.Ini(c.ini) : dir.Missing();
    EXPECT_EQ(ReadMaxPacketSize(path), c.expected) << (c.ini ? c.ini : "(no file)");
    EXPECT_EQ(logs.size() - before, c.logged ? 1u : 0u) << (c.ini ? c.ini : "(no file)");
  }
  common::SetLogHook(nullptr);
  ASSERT_FALSE(logs.empty());
  // The last case logs nothing, so the newest record is that of -1, which is read as the unsigned
  // 32-bit value 4294967295.
  EXPECT_EQ(logs.back(), "SerialDriver : MaxPacketSize 4294967295 outside 26..604 - 600 used");
}

// With 26 header bytes, a payload of 575 makes 601 and is dropped, while 574 makes exactly 600 and
// passes. RawPacket goes in below the transport, which would otherwise have split the larger one.
TEST_F(StackTest, PacketOfTheDriversMaximumPassesOneByteMoreIsDropped) {
  Build(kConnectionTypeSerial);
  EXPECT_EQ(layers->driver->MaxPacketSize(), 600);
  layers->network->Send(RawPacket(NET_ADDR_COPY_CONTROLLER, 575));
  EXPECT_TRUE(box.Frames().empty());
  layers->network->Send(RawPacket(NET_ADDR_COPY_CONTROLLER, 574));
  ASSERT_EQ(box.Frames().size(), 1u);
  EXPECT_EQ(box.Frames()[0].bytes.size(), 600u);
}

// 578 + 26 is 604 and passes; 579 + 26 is 605, so the frame count stays at one.
TEST_F(StackTest, LargestSettingIsServedUpToTheFrameSize) {
  Build(kConnectionTypeSerial, dir.Ini("[KIVOCORE]\nMaxPacketSize=604\n"));
  EXPECT_EQ(layers->driver->MaxPacketSize(), 604);
  layers->network->Send(RawPacket(NET_ADDR_COPY_CONTROLLER, 578));
  ASSERT_EQ(box.Frames().size(), 1u);
  EXPECT_EQ(box.Frames()[0].bytes.size(), 604u);
  layers->network->Send(RawPacket(NET_ADDR_COPY_CONTROLLER, 579));
  EXPECT_EQ(box.Frames().size(), 1u);
}

TEST_F(StackTest, NetworkAddressAndDriverFollowTheConnectionType) {
  struct Case {
    int32_t type;
    int32_t address;
    bool driver;
  } cases[] = {
      {kConnectionTypeSerial, 3, true},
      {kConnectionTypeRemote, 4, true},
      {kConnectionTypeSimulation, 3, false},
      {kConnectionTypeUsb, 3, true},
  };
  for (const Case& c : cases) {
    // A new list for each case, so that Find cannot meet a driver from the case before. It is
    // declared ahead of the layers and so outlives them.
    NetworkDriverList list;
    auto l = CreateProtocolLayers(c.type, box.Transmit(), nullptr, dir.Missing(), &list);
    EXPECT_EQ(l->network->Address(), c.address) << c.type;
    EXPECT_EQ(l->driver != nullptr, c.driver) << c.type;
    EXPECT_EQ(list.Find(kSerialDriverId) != nullptr, c.driver) << c.type;
    EXPECT_EQ(l->transport->GetNetwork(), l->network.get());
    EXPECT_EQ(l->network->GetTransportLayer(), l->transport.get());
    if (c.driver) {
      EXPECT_STREQ(l->driver->Name(), "KivoDriver");
    }
  }
}

// On a remote connection addresses 0, 1 and 2 lead to the driver; the others in the table, among
// them 3 and 4, the two PC addresses, put no frame on the line.
TEST_F(StackTest, RoutesSendCopierAddressesToTheDriverOnly) {
  Build(kConnectionTypeRemote);
  struct Case {
    uint16_t destination;
    bool reachesDriver;
  } cases[] = {{2, true}, {0, true}, {1, true}, {3, false}, {4, false}, {5, false}, {127, false}};
  for (const Case& c : cases) {
    size_t before = box.Frames().size();
    layers->network->Send(RawPacket(c.destination, 8));
    EXPECT_EQ(box.Frames().size(), before + (c.reachesDriver ? 1 : 0)) << c.destination;
    if (c.reachesDriver) {
      // Copied, because Frames() returns a temporary that is gone after this statement.
      const Bytes f = box.Frames().back().bytes;
      EXPECT_EQ(GetBE16(&f[0]), NET_ADDR_PC_REMOTE);
      EXPECT_EQ(GetBE16(&f[2]), c.destination);
    }
  }
}

// This connection type has no serial driver, so the message finds no way out and the box stays
// empty.
TEST_F(StackTest, SimulationConnectionDropsEveryCopierPacket) {
  Build(kConnectionTypeSimulation);
  SendTo(NET_ADDR_COPY_CONTROLLER, 8);
  EXPECT_TRUE(box.Frames().empty());
}

// ---------------------------------------------------------------------------------------------
// With the session controller's thread: the receive entry and the status path.

class SessionTest : public ::testing::Test {
 protected:
  // An ASSERT that fails in here ends only this function, not the test that called it.
  void Build(int32_t connectionType) {
    session = std::make_unique<LinkSession>(nullptr, connectionType);
    ASSERT_TRUE(session->Started());
    layers = &session->CreateLayers(box.Transmit(), dir.Missing(), &drivers);
    endpoint = layers->transport->CreateEndpoint(&user, kEndpointClassHadraV2, 5000, 30);
    port = layers->transport->Bind(endpoint, 0);
  }
  void Send(size_t length) {
    Bytes payload(length, 0x11);
    endpoint->Send(new NetworkDataPacket(NET_ADDR_COPY_CONTROLLER, port, 111, payload.data(),
                                         static_cast<uint16_t>(length)));
  }
  // Everything posted before has been handled.
  void Settle() { ASSERT_TRUE(session->RunOnSession([] {})); }

  // The session is declared after the list, the box and the user, so it is destroyed before them.
  // The layers belong to the session; the pointer below only refers to them.
  SettingsDir dir;
  NetworkDriverList drivers;
  DriverBoxDouble box;
  User user;
  std::unique_ptr<LinkSession> session;
  ProtocolLayers* layers = nullptr;
  TransportEndpoint* endpoint = nullptr;
  uint16_t port = 0;
};

// A report posted during a loss is ignored, not kept for later: the packet of id 1 stays pending
// until the same report is posted again after commOK.
TEST_F(SessionTest, StatusesInCommLossLeaveThePacketWithTheDriver) {
  Build(kConnectionTypeSerial);
  EXPECT_EQ(session->CommunicationState(), commLoss);  // before the first session
  Send(8);
  ASSERT_EQ(box.Frames().size(), 1u);
  ASSERT_TRUE(session->PostDriverStatus(kDriverStatusTxDone, 1));
  Settle();
  EXPECT_EQ(layers->driver->PendingCount(), 1u);
  EXPECT_TRUE(user.Statuses().empty());

  ASSERT_TRUE(session->PostDriverStatus(kDriverStatusComm, commOK));
  Settle();
  EXPECT_EQ(session->CommunicationState(), commOK);
  ASSERT_TRUE(session->PostDriverStatus(kDriverStatusTxDone, 1));
  Settle();
  EXPECT_EQ(layers->driver->PendingCount(), 0u);
  EXPECT_EQ(user.Statuses(), std::vector<int32_t>{1});

  // A loss again: statuses are dropped once more, and the error is recorded.
  Send(8);
  // Posts are handled in order, so the loss is in force by the time the failure report for id 2 is
  // looked at.
  ASSERT_TRUE(session->PostDriverStatus(kDriverStatusComm, commLoss));
  ASSERT_TRUE(session->PostDriverStatus(kDriverStatusTxFailed, 2));
  Settle();
  EXPECT_EQ(session->LastError(), kErrorCommLoss);
  EXPECT_EQ(layers->driver->PendingCount(), 1u);
  EXPECT_EQ(user.Statuses().size(), 1u);
}

// The rows run in order on one session and each starts from the state the last one left. The first
// four must not lift the initial loss, not even commOK under the unknown kind 9. Only commOK and
// commLoss of the comm kind change the state.
TEST_F(SessionTest, CommStatusesAndUnknownKindsOnlyChangeTheStateWhereTheyShould) {
  Build(kConnectionTypeSerial);
  struct Case {
    int32_t kind, value, stateAfter;
  } cases[] = {
      {kDriverStatusComm, dataReceived, commLoss}, {kDriverStatusComm, commError, commLoss},
      {kDriverStatusComm, 17, commLoss},           {9, commOK, commLoss},
      {kDriverStatusComm, commOK, commOK},         {kDriverStatusComm, dataTransmitted, commOK},
      {kDriverStatusComm, commError, commOK},      {kDriverStatusComm, commLoss, commLoss},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(session->PostDriverStatus(c.kind, c.value));
    Settle();
    EXPECT_EQ(session->CommunicationState(), c.stateAfter) << c.kind << "/" << c.value;
  }
  // In a software upgrade comm statuses are not acted on.
  session->SetCommState(kCommSoftwareUpg);
  ASSERT_TRUE(session->PostDriverStatus(kDriverStatusComm, commLoss));
  Settle();
  EXPECT_EQ(session->CommunicationState(), kCommSoftwareUpg);
}

// A refused frame gives the user status 0 without any report from the box. The status comes by way
// of the session's thread, hence the wait.
TEST_F(SessionTest, FrameRefusedByTheDriverBoxComesBackAsFailedStatus) {
  Build(kConnectionTypeSerial);
  session->SetCommState(commOK);
  box.refuse = true;
  Send(8);
  ASSERT_TRUE(WaitFor([&] { return user.Statuses().size() == 1; }));
  EXPECT_EQ(user.Statuses(), std::vector<int32_t>{0});
  EXPECT_EQ(layers->driver->PendingCount(), 0u);
  // The endpoint is free again: the next message goes.
  box.refuse = false;
  Send(8);
  ASSERT_EQ(box.Frames().size(), 1u);
  // The refused frame used up id 1, so the first frame the box accepts carries id 2.
  EXPECT_EQ(box.Frames()[0].id, 2);
}

TEST_F(SessionTest, ReceivedBlocksReachTheEndpointOrGoOutAgainOrAreDropped) {
  Build(kConnectionTypeSerial);
  session->SetCommState(commOK);
  // Builds a received block by hand: a 12-byte network header, a 14-byte transport header, then
  // the payload at 26. For the five bytes of hello, the length at 4 is 31 and the transport length
  // at 20 is 19. Ports are at 16 (source) and 18 (destination), and the latter has to be the bound
  // one for the endpoint to get the message.
  auto block = [&](uint16_t destination, const Bytes& payload) {
    Bytes b(12 + 14 + payload.size());
    PutBE16(&b[0], NET_ADDR_COPY_CONTROLLER);
    PutBE16(&b[2], destination);
    PutBE16(&b[4], static_cast<uint16_t>(26 + payload.size()));
    b[10] = 2;
    b[12] = 2;
    b[14] = kTransportTypeLast;
    PutBE16(&b[16], 111);
    PutBE16(&b[18], port);
    PutBE16(&b[20], static_cast<uint16_t>(14 + payload.size()));
    std::copy(payload.begin(), payload.end(), b.begin() + 26);
    return b;
  };
  Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  Bytes toPc = block(NET_ADDR_PC, hello);
  ASSERT_TRUE(session->PostBlockInFromDriver(toPc.data(), static_cast<uint32_t>(toPc.size())));
  Settle();
  EXPECT_EQ(user.Messages(), std::vector<Bytes>{hello});

  // Addressed to the copier: sent out again unchanged.
  Bytes toCopier = block(NET_ADDR_NETWORK_CONTROLLER, hello);
  ASSERT_TRUE(session->PostBlockInFromDriver(toCopier.data(), static_cast<uint32_t>(toCopier.size())));
  Settle();
  ASSERT_EQ(box.Frames().size(), 1u);
  EXPECT_EQ(box.Frames()[0].bytes, toCopier);

  // Bad blocks: empty, shorter than a header, length beyond the block. Nothing arrives.
  Bytes shortBlock(5, 0);
  Bytes lying = toPc;
  // The block really has 31 bytes, but its header now claims 400.
  PutBE16(&lying[4], 400);
  // A null pointer is refused at the call. The blocks below are accepted for posting and dropped
  // only when the session's thread examines them.
  EXPECT_FALSE(session->PostBlockInFromDriver(nullptr, 4));
  ASSERT_TRUE(session->PostBlockInFromDriver(shortBlock.data(), 0));
  ASSERT_TRUE(session->PostBlockInFromDriver(shortBlock.data(), static_cast<uint32_t>(shortBlock.size())));
  ASSERT_TRUE(session->PostBlockInFromDriver(lying.data(), static_cast<uint32_t>(lying.size())));
  Settle();
  EXPECT_EQ(user.Messages().size(), 1u);
  EXPECT_EQ(box.Frames().size(), 1u);
}

// No CreateLayers here, so the session has nowhere to pass a block or status, yet each post must
// succeed. RunOnSession comes last so that the earlier posts are done with before the status is
// read.
TEST(LinkSessionPosts, WithoutAStackAreTakenAndIgnored) {
  LinkSession idle(nullptr, kConnectionTypeSerial);
  uint8_t b[30] = {};
  EXPECT_TRUE(idle.PostBlockInFromDriver(b, sizeof b));
  EXPECT_TRUE(idle.PostDriverStatus(kDriverStatusTxDone, 1));
  EXPECT_TRUE(idle.CheckDBStatus(DBReconnectAttempt));
  EXPECT_TRUE(idle.RunOnSession([] {}));
  EXPECT_EQ(idle.LastDBStatus(), DBReconnectAttempt);
}
