// Test support for the serial link: a session-controller double, a log recorder, and the copier's
// end of the ELT link on a pseudo-terminal (its own small encoder and decoder).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/Logger.h"
#include "link/RpcApmtLink.h"
#include "platform/serial.h"
#include "platform/thread.h"

namespace serialtest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Polls a condition until it holds or a generous limit passes (only stops a hung run).
inline bool Eventually(const std::function<bool()>& condition, int limitMs = 20000) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// Holds the threads that pass it while it is shut (a driver thread made to miss its end limit).
class Gate {
 public:
  void Shut() {
    std::lock_guard<std::mutex> hold(lock_);
    shut_ = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      shut_ = false;
    }
    opened_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> hold(lock_);
    if (shut_) ++held_;
    opened_.wait(hold, [&] { return !shut_; });
  }
  // Threads that were held here (counted when they came).
  int Held() {
    std::lock_guard<std::mutex> hold(lock_);
    return held_;
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool shut_ = false;
  int held_ = 0;
};

// Records every log record.
class LogRecorder {
 public:
  LogRecorder() {
    common::SetLogHook([this](const common::LogRecordView& r) {
      std::lock_guard<std::mutex> hold(lock_);
      records_.push_back(r);
    });
  }
  ~LogRecorder() { common::SetLogHook(nullptr); }
  bool Has(const std::string& info) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& r : records_)
      if (r.info == info) return true;
    return false;
  }
  int Count(const std::string& info) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const auto& r : records_)
      if (r.info == info) ++n;
    return n;
  }
  // Every error record's text, one a line (for failure messages).
  std::string Errors() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string all;
    for (const auto& r : records_)
      if (r.type & LOG_TYPE_ERROR) all += r.info + "\n";
    return all;
  }
  std::string Tail(size_t n) {
    std::lock_guard<std::mutex> hold(lock_);
    std::string all;
    for (size_t i = records_.size() > n ? records_.size() - n : 0; i < records_.size(); ++i)
      all += std::to_string(records_[i].time) + " " + records_[i].info + "\n";
    return all;
  }
  std::string AllMessages() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string all;
    for (const auto& r : records_) all += r.msg;
    return all;
  }

 private:
  std::mutex lock_;
  std::vector<common::LogRecordView> records_;
};

// The session controller as the link sees it: records what reaches it.
class FakeSession : public devlink::IRpcApmtLink {
 public:
  struct Status {
    int32_t kind;
    int32_t value;
  };
  bool PostBlockInFromDriver(const uint8_t* bytes, uint32_t length) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      blocks.emplace_back(bytes, bytes + length);
    }
    if (onBlock) onBlock();
    return true;
  }
  // Called on the receive thread after each block (set before the link opens).
  std::function<void()> onBlock;
  bool PostDriverStatus(int32_t kind, int32_t value) override {
    std::lock_guard<std::mutex> hold(lock_);
    statuses.push_back({kind, value});
    return true;
  }
  bool CheckDBStatus(int32_t code) override {
    std::lock_guard<std::mutex> hold(lock_);
    dbStatuses.push_back(code);
    return true;
  }
  std::vector<Bytes> Blocks() {
    std::lock_guard<std::mutex> hold(lock_);
    return blocks;
  }
  std::vector<int32_t> Values(int32_t kind) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<int32_t> v;
    for (const auto& s : statuses)
      if (s.kind == kind) v.push_back(s.value);
    return v;
  }
  int CountStatus(int32_t kind, int32_t value) {
    int n = 0;
    for (int32_t v : Values(kind)) n += v == value;
    return n;
  }
  int CountDB(int32_t code) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (int32_t c : dbStatuses) n += c == code;
    return n;
  }
  std::vector<int32_t> DB() {
    std::lock_guard<std::mutex> hold(lock_);
    return dbStatuses;
  }
  // Every status, in the order the driver reported them.
  std::vector<Status> All() {
    std::lock_guard<std::mutex> hold(lock_);
    return statuses;
  }

 private:
  std::mutex lock_;
  std::vector<Bytes> blocks;
  std::vector<Status> statuses;
  std::vector<int32_t> dbStatuses;
};

inline uint8_t Xor(const Bytes& b, size_t n) {
  uint8_t c = 0;
  for (size_t i = 0; i < n; ++i) c ^= b[i];
  return c;
}

// A data frame as the copier writes it.
inline Bytes DataFrame(uint8_t flags, const Bytes& packet) {
  Bytes f(2 + packet.size());
  f[0] = static_cast<uint8_t>(flags | (((packet.size() >> 8) & 3) << 4));
  f[1] = static_cast<uint8_t>(packet.size() & 0xFF);
  std::copy(packet.begin(), packet.end(), f.begin() + 2);
  f.push_back(Xor(f, f.size()));
  return f;
}

// A test packet of n bytes whose bytes never read as an acknowledgement (low bits 10).
inline Bytes Packet(int index, size_t n = 8) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((((index >> (6 * (i % 2))) + i * 7) & 0x3F) << 2 | 2);
  return p;
}

// The copier's end: a pseudo-terminal master whose slave end is COM 1 in a settings file.
// Automatic mode answers pings, acknowledges and receives frames by the ELT rules, and sends its
// own queue of packets with an alternating sequence bit and retransmission.
class PtyPeer {
 public:
  struct Received {
    uint8_t flag;
    Bytes packet;
  };

  PtyPeer() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    termios tio{};
    tcgetattr(master_, &tio);
    cfmakeraw(&tio);
    tcsetattr(master_, TCSANOW, &tio);
    slave_ = ptsname(master_);
    dir_ = std::filesystem::temp_directory_path() /
           ("serial_peer_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "ports.ini") << "[Ports]\nCOM1=" << slave_ << "\nCOM2=" << slave_
                                      << "\nCOM4=" << (dir_ / "missing").string() << "\n";
    win::SetCommPortSettingsFile((dir_ / "ports.ini").string());
    thread_ = std::thread([this] { Run(); });
  }
  ~PtyPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    win::SetCommPortSettingsFile("");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool Ok() const { return master_ >= 0 && !slave_.empty(); }

  // Controls (any thread).
  std::atomic<bool> automatic{true};   // acknowledge, receive and send data frames by the rules
  std::atomic<bool> answerPings{true};
  std::atomic<bool> acknowledge{true};
  std::atomic<int> resendMs{230};  // its own clock, out of step with the driver's periods
  // One byte of data frames in every 1/rate is damaged, at a random place within its stretch (so
  // faults never come in bursts), in each direction; half of them corrupted, half dropped.
  // Single-byte frames carry no check byte, so their damage cannot be told apart and they are
  // left whole. The seed repeats a run's choices.
  void SetFaults(double rate, unsigned seed, bool drops = true) {
    std::lock_guard<std::mutex> hold(faultLock_);
    drops_ = drops;
    period_ = rate > 0 ? static_cast<uint64_t>(1.0 / rate + 0.5) : 0;
    rng_.seed(seed);
    out_ = FaultLine{};
    in_ = FaultLine{};
  }

  void Queue(const Bytes& packet) {
    std::lock_guard<std::mutex> hold(lock_);
    outbox_.push_back(packet);
  }
  // A new program on the copier's end of the line: the sequence state of the one before is gone
  // and its first frame carries GSync.
  void StartAgain(const Bytes& packet) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      rxSeq_ = 0;
      txSeq_ = 0;
      lastKey_.clear();
      sending_ = false;
      outbox_.clear();
    }
    Send(DataFrame(0x40, packet));
  }
  void WriteRaw(const Bytes& bytes) {
    std::lock_guard<std::mutex> hold(writeLock_);
    WriteAll(bytes);
  }
  std::vector<Received> DataFrames() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
  }
  std::vector<Bytes> Delivered() {
    std::lock_guard<std::mutex> hold(lock_);
    return delivered_;
  }
  std::vector<uint8_t> SingleBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return singles_;
  }
  // The first byte of every frame and single byte from the driver, in the order they came.
  std::vector<uint8_t> Arrivals() {
    std::lock_guard<std::mutex> hold(lock_);
    return arrivals_;
  }
  int Count(uint8_t single) {
    int n = 0;
    for (uint8_t b : SingleBytes()) n += b == single;
    return n;
  }
  size_t OutboxLeft() {
    std::lock_guard<std::mutex> hold(lock_);
    return outbox_.size() + (sending_ ? 1 : 0);
  }
  void ClearRecords() {
    std::lock_guard<std::mutex> hold(lock_);
    frames_.clear();
    singles_.clear();
    arrivals_.clear();
  }

 private:
  void WriteAll(const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size() && !stop_) {
      ssize_t n = write(master_, bytes.data() + at, bytes.size() - at);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else {
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 5);
      }
    }
  }
  struct FaultLine {
    uint64_t position = 0;
    uint64_t next = UINT64_MAX;
  };
  enum class Fault { none, corrupt, drop };
  // The fault for the next byte of a direction.
  Fault NextFault(FaultLine& line) {
    std::lock_guard<std::mutex> hold(faultLock_);
    if (period_ == 0) return Fault::none;
    if (line.next == UINT64_MAX) line.next = rng_() % period_;
    const uint64_t at = line.position++;
    if (at != line.next) return Fault::none;
    line.next = (at / period_ + 1) * period_ + rng_() % period_;
    return rng_() % 2 || !drops_ ? Fault::corrupt : Fault::drop;
  }
  uint8_t Noise() {
    std::lock_guard<std::mutex> hold(faultLock_);
    return static_cast<uint8_t>(1 + rng_() % 255);
  }
  // Writes through the faulty line.
  void Send(const Bytes& bytes) {
    Bytes out;
    for (uint8_t b : bytes) {
      switch (bytes.size() > 1 ? NextFault(out_) : Fault::none) {
        case Fault::none: out.push_back(b); break;
        case Fault::corrupt: out.push_back(static_cast<uint8_t>(b ^ Noise())); break;
        case Fault::drop: break;
      }
    }
    std::lock_guard<std::mutex> hold(writeLock_);
    WriteAll(out);
  }
  // Whether bytes that came over the faulty line arrived whole (a damaged frame fails its check
  // or its length at the copier).
  bool ArrivedWhole(size_t length) {
    bool whole = true;
    for (size_t i = 0; i < length; ++i) whole = NextFault(in_) == Fault::none && whole;
    return whole;
  }

  void Run() {
    Bytes in;
    auto frameStart = Clock::now();
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      poll(&p, 1, 2);
      uint8_t buf[512];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        if (in.empty()) frameStart = Clock::now();
        in.insert(in.end(), buf, buf + n);
      }
      while (!in.empty()) {
        const uint8_t f = in[0];
        if ((f & 3) != 0) {
          in.erase(in.begin());
          OnSingle(f);
          frameStart = Clock::now();
          continue;
        }
        if (in.size() < 2) break;
        const size_t len = static_cast<size_t>(((f & 0x30) << 4) + in[1]);
        if (in.size() < len + 3) {
          if (Clock::now() - frameStart > std::chrono::milliseconds(500)) {
            in.erase(in.begin());  // a torn frame: look for the next start
            frameStart = Clock::now();
            continue;
          }
          break;
        }
        Bytes frame(in.begin(), in.begin() + static_cast<long>(len + 3));
        in.erase(in.begin(), in.begin() + static_cast<long>(len + 3));
        frameStart = Clock::now();
        OnData(frame);
      }
      if (automatic) Pump();
    }
  }

  void OnSingle(uint8_t b) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      singles_.push_back(b);
      arrivals_.push_back(b);
    }
    if ((b & 3) == 3 && (b & 0x10) == 0) {
      if (answerPings) Send({0x13});
    } else if (!automatic) {
      return;
    } else if ((b & 3) == 1 && sending_) {
      // Only the exact acknowledgement of a version of the frame in flight counts.
      if (b == ((sentFlag_ & 0xCD) | 1) || b == (((sentFlag_ | 0x04) & 0xCD) | 1)) {
        std::lock_guard<std::mutex> hold(lock_);
        sending_ = false;
        txSeq_ ^= 0x08;
      }
    } else if ((b & 3) == 2 && sending_) {
      resendNow_ = true;
    }
  }

  void OnData(const Bytes& frame) {
    const uint8_t f = frame[0];
    const size_t n = frame.size() - 3;
    {
      std::lock_guard<std::mutex> hold(lock_);
      frames_.push_back({f, Bytes(frame.begin() + 2, frame.end() - 1)});
      arrivals_.push_back(f);
    }
    if (!automatic) return;
    if (!ArrivedWhole(frame.size())) {
      if (Noise() % 2) Send({static_cast<uint8_t>((f & 0x0C) | 2)});
      return;
    }
    if (Xor(frame, n + 2) != frame[n + 2]) {
      Send({static_cast<uint8_t>((f & 0x0C) | 2)});
      return;
    }
    if (!acknowledge) return;
    Bytes packet(frame.begin() + 2, frame.end() - 1);
    Bytes key = packet;
    key.insert(key.begin(), static_cast<uint8_t>(f & ~0x84));
    bool accept = false;
    if ((f & 0xC0) != 0 && (f & 0x04) != 0 && key == lastKey_) {
      accept = false;
    } else if (f & 0x40) {
      rxSeq_ = 0;
      accept = true;
    } else if (f & 0x80) {
      rxSeq_ = static_cast<uint8_t>((f & 0x08) ^ 0x08);
      accept = true;
    } else if ((f & 0x08) == rxSeq_) {
      rxSeq_ ^= 0x08;
      accept = true;
    }
    if (accept) {
      lastKey_ = key;
      {
        std::lock_guard<std::mutex> hold(lock_);
        delivered_.push_back(packet);
      }
      Send({static_cast<uint8_t>((f & 0xCD) | 1)});
    } else if (f & 0x04) {
      Send({static_cast<uint8_t>((f & 0xCD) | 1)});
    }
  }

  void Pump() {
    Bytes frame;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!sending_ && !outbox_.empty()) {
        current_ = outbox_.front();
        outbox_.pop_front();
        sending_ = true;
        sentFlag_ = txSeq_;
        frame = DataFrame(sentFlag_, current_);
        sentAt_ = Clock::now();
      } else if (sending_ && (resendNow_ || Clock::now() - sentAt_ > std::chrono::milliseconds(resendMs.load()))) {
        resendNow_ = false;
        frame = DataFrame(static_cast<uint8_t>(sentFlag_ | 0x04), current_);
        sentAt_ = Clock::now();
      }
    }
    if (!frame.empty()) Send(frame);
  }

  static inline std::atomic<int> counter_{0};
  int master_ = -1;
  std::string slave_;
  std::filesystem::path dir_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::mutex writeLock_;
  std::mutex faultLock_;
  uint64_t period_ = 0;
  bool drops_ = true;
  std::mt19937 rng_;
  FaultLine out_;
  FaultLine in_;
  std::deque<Bytes> outbox_;
  Bytes current_;
  bool sending_ = false;
  std::atomic<bool> resendNow_{false};
  uint8_t sentFlag_ = 0;
  uint8_t txSeq_ = 0;
  uint8_t rxSeq_ = 0;
  Bytes lastKey_;
  Clock::time_point sentAt_;
  std::vector<Received> frames_;
  std::vector<Bytes> delivered_;
  std::vector<uint8_t> singles_;
  std::vector<uint8_t> arrivals_;
};

// A ConnectionInfo document.
inline std::string ConnectionInfo(const std::string& machine = "<Yarro/>", const std::string& port = "1",
                                  const std::string& reconnect = "") {
  return "<?xml version=\"1.0\"?>\n<TarnelDoc>\n<kivoConxInfo:ConnectionInfo>\n<machine>" + machine +
         "</machine>\n<type><serial><port>" + port + "</port></serial></type>\n" + reconnect +
         "</kivoConxInfo:ConnectionInfo>\n</TarnelDoc>\n";
}

}  // namespace serialtest
