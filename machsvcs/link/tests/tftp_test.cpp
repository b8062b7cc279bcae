// TFTP over the in-memory link: gets and puts in both roles, losses, duplicates, bad names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "LinkHarness.h"
#include "common/Logger.h"
#include "link/Clock.h"
#include "link/Tftp.h"
#include "link/Timing.h"

using namespace devlink;
using namespace devlink::test;

namespace {

// Numbers are big-endian: acknowledging block 258 (0x0102) gives the bytes 1, 2. Both strings of a
// request need their closing zero, so dropping the last byte, or keeping only the first five, must
// make parsing fail.
TEST(TftpPackets, BuildAndParse) {
  Bytes rrq = TftpRequestPacket(TFTP_RRQ, "log.txt", "octet");
  EXPECT_EQ(rrq, (Bytes{0, 1, 'l', 'o', 'g', '.', 't', 'x', 't', 0, 'o', 'c', 't', 'e', 't', 0}));
  uint16_t kind;
  std::string file, mode;
  ASSERT_TRUE(ParseTftpRequest(rrq.data(), rrq.size(), &kind, &file, &mode));
  EXPECT_EQ(kind, TFTP_RRQ);
  EXPECT_EQ(file, "log.txt");
  EXPECT_EQ(mode, "octet");
  EXPECT_FALSE(ParseTftpRequest(rrq.data(), rrq.size() - 1, &kind, &file, &mode));  // mode unterminated
  EXPECT_FALSE(ParseTftpRequest(rrq.data(), 5, &kind, &file, &mode));                // name unterminated
  EXPECT_EQ(TftpAckPacket(258), (Bytes{0, 4, 1, 2}));
  uint8_t d[3] = {7, 8, 9};
  EXPECT_EQ(TftpDataPacket(1, d, 3), (Bytes{0, 3, 0, 1, 7, 8, 9}));
  EXPECT_EQ(TftpErrorPacket(2, "x"), (Bytes{0, 5, 0, 2, 'x', 0}));
  for (const char* bad : {"", ".", "..", "../etc/passwd", "a/b", "/abs", "a\\b", "c:x"})
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  EXPECT_TRUE(IsPlainFileName("report.log"));
  // Only the exact names "." and ".." are refused for their dots; a longer name may begin with
  // them.
  EXPECT_TRUE(IsPlainFileName("..hidden"));
}

// The copier's side of a transfer: files in memory.
class TftpPeer : public TransportUser {
 public:
  // Port kTftpPort makes the peer a server that waits for requests; with 0 it uses whatever port
  // Bind returns. The stack must outlive the peer, which closes its endpoint there.
  TftpPeer(Stack& stack, uint16_t port) : stack_(stack) {
    endpoint_ = stack_.transport.CreateEndpoint(this, kEndpointClassHadraV2, 5000, 30);
    port_ = stack_.transport.Bind(endpoint_, port);
  }
  ~TftpPeer() override { stack_.transport.Close(endpoint_); }

  // Plays the peer's half of the protocol one packet at a time. A request sets the direction and
  // sends the first block or acknowledgement 0; after that each expected ACK or DATA packet
  // triggers the next step. The source port of the incoming packet becomes the address for the
  // replies, since a transfer need not go on from the port the request was sent to.
  bool TransportNotify(NetworkDataPacket* p) override {
    Bytes b(p->payload, p->payload + p->payloadLength);
    uint16_t port = p->sourcePort;
    delete p;
    std::lock_guard<std::mutex> l(lock);
    received.push_back(b);
    // Too short for an operation code and a block number; it stays in the received list but starts
    // nothing.
    if (b.size() < 4) return true;
    uint16_t op = GetBE16(b.data()), n = GetBE16(b.data() + 2);
    if (op == TFTP_RRQ || op == TFTP_WRQ) {
      uint16_t kind;
      std::string file, mode;
      ParseTftpRequest(b.data(), b.size(), &kind, &file, &mode);
      pcPort = port;
      current = file;
      if (op == TFTP_RRQ) {
        sending = true;
        block = 1;
        SendBlockLocked();
      } else {
        sending = false;
        block = 1;
        files[file].clear();
        SendLocked(TftpAckPacket(0));
      }
    } else if (op == TFTP_ACK && sending) {
      pcPort = port;
      // Only an acknowledgement of the current block moves the transfer on, so a repeated or late
      // one sends nothing. After the final short block it marks the transfer as done instead.
      if (n == block && !lastSent) {
        ++block;
        SendBlockLocked();
      } else if (n == block && lastSent) {
        done = true;
      }
    } else if (op == TFTP_DATA && !sending) {
      pcPort = port;
      // Data with any other block number is neither stored nor acknowledged, so a gap in the
      // sequence stops the transfer here.
      if (n == block) {
        files[current].insert(files[current].end(), b.begin() + 4, b.end());
        SendLocked(TftpAckPacket(n));
        if (duplicateAcks) SendLocked(TftpAckPacket(n));
        ++block;
        // A block that is not full ends the file. If the size is a multiple of 512, that is an
        // empty block.
        if (b.size() - 4 < kTftpBlockSize) done = true;
      }
    } else if (op == TFTP_ERROR) {
      errors.push_back(b);
    }
    return true;
  }
  bool TransportStatus(NetworkDataPacket* p) override {
    delete p;
    return true;
  }

  // Starts a transfer from the copier's side. Sends from the test's thread go out after the
  // lock: the transport delivers to this peer under its own lock.
  void Request(uint16_t op, const std::string& file) {
    Bytes b = TftpRequestPacket(op, file, "octet");
    {
      std::lock_guard<std::mutex> l(lock);
      current = file;
      sending = op == TFTP_RRQ ? false : true;  // the copier reads: it receives
      block = sending ? 0 : 1;
      if (!sending) files[file].clear();
      pcPort = kTftpPort;
      last = b;
    }
    Transmit(b, kTftpPort);
  }
  // Sends any bytes, well formed or not, and remembers them and the port for RetransmitLast.
  void SendRaw(const Bytes& b, uint16_t port) {
    {
      std::lock_guard<std::mutex> l(lock);
      pcPort = port;
      last = b;
    }
    Transmit(b, port);
  }
  // Copies the packet and port under the lock and sends after releasing it, as Request does.
  void RetransmitLast() {
    Bytes b;
    uint16_t port;
    {
      std::lock_guard<std::mutex> l(lock);
      b = last;
      port = pcPort;
    }
    Transmit(b, port);
  }
  bool Done() {
    std::lock_guard<std::mutex> l(lock);
    return done;
  }
  // An unknown name gives an empty result, so a test may poll for a file before its first block
  // has arrived.
  Bytes File(const std::string& name) {
    std::lock_guard<std::mutex> l(lock);
    return files[name];
  }

  // Guards the transfer state and the records, which the delivering thread changes while the
  // test's thread waits on them.
  std::mutex lock;
  std::map<std::string, Bytes> files;
  std::vector<Bytes> received, errors;
  bool duplicateAcks = false;
  bool oversize = false;  // DATA blocks of 600 bytes
  bool skipBlock2 = false;  // block 3 follows block 1

 private:
  // The caller holds the lock. Sends the part of the file that belongs to the current block
  // number: with 1300 bytes, block 3 starts at 1024 and carries 276, which makes it the last. With
  // 1024 bytes it carries none and still has to be sent, as the end mark.
  void SendBlockLocked() {
    // Ignores the file's contents and never counts as the last block.
    if (oversize) {
      Bytes big(600, 0xEE);
      lastSent = false;
      SendLocked(TftpDataPacket(block, big.data(), big.size()));
      return;
    }
    // The counter itself jumps, so the data sent is really that of block 3 and not block 2 under a
    // wrong number.
    if (skipBlock2 && block == 2) block = 3;
    const Bytes& f = files[current];
    size_t at = size_t{block - 1u} * kTftpBlockSize;
    size_t n = at < f.size() ? std::min<size_t>(kTftpBlockSize, f.size() - at) : 0;
    lastSent = n < kTftpBlockSize;
    // The offset is capped at the file's size so that the pointer stays within the buffer when the
    // block is empty.
    SendLocked(TftpDataPacket(block, f.data() + std::min(at, f.size()), n));
  }
  // Recording the packet before it is sent lets RetransmitLast repeat it even if the link loses
  // it.
  void SendLocked(const Bytes& b) {
    last = b;
    Transmit(b, pcPort);
  }
  // Uses only the endpoint and port set in the constructor, so it can be called with or without
  // the lock.
  void Transmit(const Bytes& b, uint16_t to) {
    endpoint_->Send(new NetworkDataPacket(NET_ADDR_PC, port_, to, b.data(), static_cast<uint16_t>(b.size())));
  }
  Stack& stack_;
  TransportEndpoint* endpoint_;
  uint16_t port_;
  uint16_t pcPort = 0;
  std::string current;
  bool sending = false;
  bool lastSent = false;
  bool done = false;
  uint16_t block = 0;
  Bytes last;
};

// Collects the answers the service gives for client transfers, under a lock because they may come
// from another thread than the test's.
struct Answers : TftpHost {
  void PostOutFromCore(const std::string& text) override {
    std::lock_guard<std::mutex> l(lock);
    texts.push_back(text);
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(lock);
    return texts.size();
  }
  std::mutex lock;
  std::vector<std::string> texts;
};

// Joins two stacks in memory and runs the TFTP service on the PC side, with a folder and a
// simulated clock of its own. Each test adds a TftpPeer on the other side if it wants one to
// answer.
struct TftpLink : ::testing::Test {
  LinkPair link;
  RTClockDriver driver{RTClockDriver::kDefaultPeriod};
  ReferenceClock clock{"rtc", &driver};
  std::filesystem::path folder;
  Answers answers;
  std::unique_ptr<TftpService> service;
  std::atomic<bool> ticking{true};
  std::thread ticker;

  TftpLink() {
    win::SetTimeoutDivisorForTesting(10);  // ticks of 50 ms, limits of 200 and 500 ms
    folder = std::filesystem::temp_directory_path() / ("tftp_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    // The subfolder exists so that a name such as inner/x.bin is not refused merely because its
    // folder is missing.
    std::filesystem::create_directories(folder / "inner");
    service = std::make_unique<TftpService>(&link.pc.transport, &clock, folder.string(), &answers);
    // The simulated timer thread of machine services.
    ticker = std::thread([this] {
      while (ticking) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        driver.Advance(1);
        driver.Tick();
      }
    });
  }
  ~TftpLink() override {
    // The service goes first, while the ticker still drives the clock it uses. The thread is then
    // stopped and joined before the driver it ticks is destroyed.
    service.reset();
    ticking = false;
    ticker.join();
    std::filesystem::remove_all(folder);
    win::SetTimeoutDivisorForTesting(1);
  }
  void WriteLocal(const std::string& name, const Bytes& b) {
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // A missing file reads as empty, so an empty result does not tell whether the file exists.
  Bytes ReadLocal(const std::string& name) {
    std::ifstream in(folder / name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Byte i is i * 31 + 7 modulo 256: 7, 38, 69 and so on, up to 255 at index 8 and then 30 at
  // index 9.
  static Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
    return b;
  }
  // Starts a transfer with the PC as client. The returned transfer is for reading its lines before
  // WaitAnswer is called, since that reaps finished transfers.
  CTFtpClient* ClientTransfer(int32_t command, const std::string& source, const std::string& destination,
                              const std::string& mode = "octet") {
    FtpRequest r;
    r.command = command;
    r.source = source;
    r.destination = destination;
    r.mode = mode;
    r.peerAddress = NET_ADDR_COPY_CONTROLLER;
    return service->CreateFtpClient(r, "<TarnelRequest>x</TarnelRequest>", kFtpRoleClient, 0);
  }
  // Waits for exactly one answer, so a test that starts several transfers must clear the texts in
  // between. On a time-out it returns an empty string, which makes the caller's search fail
  // instead of reading a missing element.
  std::string WaitAnswer() {
    EXPECT_TRUE(WaitFor([&] { return answers.Count() == 1; }));
    service->Reap();
    std::lock_guard<std::mutex> l(answers.lock);
    return answers.texts.empty() ? "" : answers.texts[0];
  }
};

// Blocks 1 and 2 are full, so only the empty block 3 can tell the client that the file is
// complete. Done() on the peer shows that this block was acknowledged too.
TEST_F(TftpLink, ClientGetOf1024BytesEndsWithAnEmptyBlock) {
  TftpPeer peer(link.peer, kTftpPort);
  Bytes content = Pattern(1024);
  peer.files["remote.bin"] = content;
  ClientTransfer(kFtpGet, "remote.bin", "local.bin");
  std::string answer = WaitAnswer();
  EXPECT_NE(answer.find("<TarnelRequest>x</TarnelRequest>\r\n\t<TarnelResponse"), std::string::npos);
  EXPECT_NE(answer.find(">ftp_success<"), std::string::npos);
  EXPECT_EQ(ReadLocal("local.bin"), content);
  EXPECT_TRUE(peer.Done());
}

// 100 bytes fit in one short block, which is both the first and the last, so its acknowledgement
// ends the transfer.
TEST_F(TftpLink, ClientPutOf100BytesCompletesOnTheLastAck) {
  TftpPeer peer(link.peer, kTftpPort);
  Bytes content = Pattern(100);
  WriteLocal("up.bin", content);
  ClientTransfer(kFtpPut, "up.bin", "remote.bin");
  EXPECT_NE(WaitAnswer().find(">ftp_success<"), std::string::npos);
  EXPECT_EQ(peer.File("remote.bin"), content);
}

// 1500 bytes go as 512, 512 and 476. If the second ACK of a block were taken for that of the next,
// a block would be passed over and the peer's copy would differ.
TEST_F(TftpLink, PutWithDuplicateAcknowledgementsSkipsNoBlock) {
  TftpPeer peer(link.peer, kTftpPort);
  peer.duplicateAcks = true;
  Bytes content = Pattern(1500);
  WriteLocal("up.bin", content);
  ClientTransfer(kFtpPut, "up.bin", "remote.bin");
  EXPECT_NE(WaitAnswer().find(">ftp_success<"), std::string::npos);
  EXPECT_EQ(peer.File("remote.bin"), content);
}

TEST_F(TftpLink, GetWithALostBlockRecoversWhenThePeerSendsItAgain) {
  TftpPeer peer(link.peer, kTftpPort);
  Bytes content = Pattern(1300);
  peer.files["remote.bin"] = content;
  std::atomic<bool> lost{false};
  // The 12-byte network header and 14-byte transport header put the operation code at 26 and the
  // block number at 28. The flag lets the repeated block through.
  link.peer.link.loseFrame = [&](const Bytes& f) {
    // DATA block 2, once
    if (f.size() >= 30 && GetBE16(&f[26]) == TFTP_DATA && GetBE16(&f[28]) == 2 && !lost) {
      lost = true;
      return true;
    }
    return false;
  };
  ClientTransfer(kFtpGet, "remote.bin", "local.bin");
  ASSERT_TRUE(WaitFor([&] { return lost.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(15));  // the peer's own time-out
  // The peer recorded block 2 before the link lost it, so this sends that same block again.
  peer.RetransmitLast();
  EXPECT_NE(WaitAnswer().find(">ftp_success<"), std::string::npos);
  EXPECT_EQ(ReadLocal("local.bin"), content);
}

// A block of 600 bytes exceeds the 512 allowed. The client must reject it at block 1 and write
// none of its bytes to the file.
TEST_F(TftpLink, OversizedDataBlockIsRefused) {
  TftpPeer peer(link.peer, kTftpPort);
  peer.oversize = true;
  peer.files["remote.bin"] = Pattern(10);
  CTFtpClient* t = ClientTransfer(kFtpGet, "remote.bin", "local.bin");
  ASSERT_TRUE(WaitFor([&] {
    for (auto& l : t->Lines())
      if (l == "<TFTP Client> Invalid Rcvd Block(1)") return true;
    return false;
  }));
  EXPECT_NE(WaitAnswer().find(">ftp_failure<"), std::string::npos);
  EXPECT_EQ(ReadLocal("local.bin").size(), 0u);
}

// A block out of sequence is not acknowledged: the transfer fails and keeps nothing of the file,
// under its name or another.
TEST_F(TftpLink, GetWithABlockOutOfSequenceFailsAndKeepsNoFile) {
  TftpPeer peer(link.peer, kTftpPort);
  peer.skipBlock2 = true;
  peer.files["remote.bin"] = Pattern(1300);
  CTFtpClient* t = ClientTransfer(kFtpGet, "remote.bin", "local.bin");
  // The lines are read before WaitAnswer, while the transfer is still held by the service.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& l : t->Lines())
      if (l == "<TFTP Client> Invalid Rcvd Block(3)") return true;
    return false;
  }));
  EXPECT_NE(WaitAnswer().find(">ftp_failure<"), std::string::npos);
  // rfind with position 0 matches only at the start of the name, so this also catches a leftover
  // such as local.bin with a suffix.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().rfind("local.bin", 0), std::string::npos) << entry.path();
}

TEST_F(TftpLink, PutWithALostBlockAbortsAndAnswersFailure) {
  TftpPeer peer(link.peer, kTftpPort);
  WriteLocal("up.bin", Pattern(1300));
  // Loses block 2 each time it is sent, unlike the lost block in the get test, so sending it again
  // cannot help and the client has to give up.
  link.pc.link.loseFrame = [&](const Bytes& f) {
    return f.size() >= 30 && GetBE16(&f[26]) == TFTP_DATA && GetBE16(&f[28]) == 2;
  };
  CTFtpClient* t = ClientTransfer(kFtpPut, "up.bin", "remote.bin");
  ASSERT_TRUE(WaitFor([&] {
    for (auto& l : t->Lines())
      if (l == ">> Aborting Transfer") return true;
    return false;
  }));
  EXPECT_NE(WaitAnswer().find(">ftp_failure<"), std::string::npos);
}

TEST_F(TftpLink, NoAnswerFromThePeerAbortsWithFailure) {
  ClientTransfer(kFtpGet, "remote.bin", "local.bin");  // nobody listens on port 69
  EXPECT_NE(WaitAnswer().find(">ftp_failure<"), std::string::npos);
}

// Each row has one thing wrong: a local name that leaves the folder or names a subfolder, a mode
// in capitals, an absolute source path, or an empty source name.
TEST_F(TftpLink, LocalNamesAndModesAreChecked) {
  struct Case {
    int32_t command;
    const char* source;
    const char* destination;
    const char* mode;
  };
  const Case cases[] = {
      {kFtpGet, "remote.bin", "../escape.bin", "octet"},
      {kFtpGet, "remote.bin", "inner/x.bin", "octet"},
      {kFtpGet, "remote.bin", "local.bin", "OCTET"},
      {kFtpPut, "/etc/passwd", "remote.bin", "octet"},
      {kFtpGet, "", "local.bin", "octet"},
  };
  for (const Case& c : cases) {
    // WaitAnswer expects a count of one, so the previous row's answer has to go first.
    answers.texts.clear();
    ClientTransfer(c.command, c.source, c.destination, c.mode);
    EXPECT_NE(WaitAnswer().find(">ftp_failure<"), std::string::npos) << c.source << c.destination << c.mode;
  }
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "escape.bin"));
}

TEST_F(TftpLink, ReadOnlyDestinationIsNotOverwritten) {
  TftpPeer peer(link.peer, kTftpPort);
  peer.files["remote.bin"] = Pattern(10);
  WriteLocal("keep.bin", Bytes{1, 2, 3});
  std::filesystem::permissions(folder / "keep.bin", std::filesystem::perms::owner_read);
  // Root may write to the file whatever its permissions, so the refusal could not be seen.
  if (::access((folder / "keep.bin").c_str(), W_OK) == 0) GTEST_SKIP() << "running as root";
  ClientTransfer(kFtpGet, "remote.bin", "keep.bin");
  EXPECT_NE(WaitAnswer().find(">ftp_failure<"), std::string::npos);
  EXPECT_EQ(ReadLocal("keep.bin"), (Bytes{1, 2, 3}));
}

// Here the peer makes the request and the service's listener takes the server role. The 700 bytes
// arrive as blocks of 512 and 188.
TEST_F(TftpLink, CopierWritesAndReadsThroughTheListener) {
  service->StartListener();
  TftpPeer peer(link.peer, 0);
  Bytes content = Pattern(700);
  peer.files["from_copier.bin"] = content;
  peer.Request(TFTP_WRQ, "from_copier.bin");  // the copier sends a file
  ASSERT_TRUE(WaitFor([&] { return peer.Done(); }));
  ASSERT_TRUE(WaitFor([&] { return service->FinishedCount() == 1; }));
  // Clears the finished transfer, so that the count of one awaited further down is that of the
  // second.
  service->Reap();
  EXPECT_EQ(ReadLocal("from_copier.bin"), content);
  EXPECT_EQ(answers.Count(), 0u);  // the server role answers nobody

  WriteLocal("to_copier.bin", Pattern(512));
  // A second peer starts with fresh transfer state; the first would still report its transfer as
  // done.
  TftpPeer reader(link.peer, 0);
  reader.Request(TFTP_RRQ, "to_copier.bin");  // the copier fetches a file: 512 bytes, then an empty block
  ASSERT_TRUE(WaitFor([&] { return reader.File("to_copier.bin").size() == 512; }));
  // The file reaches 512 bytes with block 1 already, so the end of the transfer, after the empty
  // block, is awaited separately.
  ASSERT_TRUE(WaitFor([&] { return service->FinishedCount() == 1; }));
  service->Reap();
}

TEST_F(TftpLink, CopierRequestLeavingTheFolderIsRefused) {
  std::vector<std::string> logs;
  std::mutex logLock;
  common::SetLogHook([&](const common::LogRecordView& r) {
    // Records may be logged from the service's side while the test counts them, hence a lock of
    // their own.
    std::lock_guard<std::mutex> l(logLock);
    logs.push_back(r.info);
  });
  service->StartListener();
  TftpPeer peer(link.peer, 0);
  peer.Request(TFTP_WRQ, "../outside.bin");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(peer.lock);
    return !peer.errors.empty();
  }));
  // An ERROR packet carries its code in bytes 2 and 3; 2 is TFTP's access violation.
  EXPECT_EQ(GetBE16(&peer.errors[0][2]), 2);
  // The refusal comes before a transfer is set up, so there is none to wait for or reap.
  EXPECT_EQ(service->Current(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "outside.bin"));
  // A request without its terminating zeros, and an unknown kind, are dropped with a log record.
  peer.SendRaw(Bytes{0, 2, 'a', 'b'}, kTftpPort);
  peer.SendRaw(Bytes{0, 9, 'a', 0, 'o', 'c', 't', 'e', 't', 0}, kTftpPort);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(logLock);
    return std::count(logs.begin(), logs.end(), "FtpParent : malformed request dropped") == 2;
  }));
  EXPECT_EQ(service->Current(), nullptr);
  // The hook refers to the local list and lock, so it is removed before they go out of scope.
  common::SetLogHook(nullptr);
}

}  // namespace
