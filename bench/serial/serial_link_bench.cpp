// The serial link at 19200 baud (1920 bytes per second each way) against copier-sim, which
// throttles both directions of its relay and records every frame crossing it:
//  (1) TFTP of a 64 KB file, get and put: payload bytes per second against 1920 (goal: at least 80%);
//  (2) a burst of 100 small RPC calls: elapsed time against the line time of all frames that started
//      during the burst, acknowledgements included (goal: at most 1.15 times).
// The line time is the time with a frame on the line in either direction, each frame counted from
// its first byte to its last at 1920 bytes per second; where the two directions carry frames at the
// same time that time counts once. Pings are not counted (reported apart).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "SimProcess.h"
#include "common/Logger.h"
#include "sim/Traffic.h"

namespace {

constexpr double kBytesPerSecond = 1920;
constexpr size_t kFileBytes = 64 * 1024;
constexpr uint32_t kBurst = 100;
constexpr double kTftpGoal = 0.80;
constexpr double kBurstGoal = 1.15;
// The last reply's acknowledgement may start just after the delivery; the burst comes last, so
// nothing else but pings follows it.
constexpr int64_t kTailNs = 50'000'000;

void PrintLine(const char* what, const sim::LineUse& u, double elapsed) {
  std::printf("  %s: %llu frames (%llu acks) %llu bytes to the copier, %llu frames (%llu acks) %llu bytes to the PC, "
              "%llu pings\n",
              what, static_cast<unsigned long long>(u.frames[0]), static_cast<unsigned long long>(u.acks[0]),
              static_cast<unsigned long long>(u.bytes[0]), static_cast<unsigned long long>(u.frames[1]),
              static_cast<unsigned long long>(u.acks[1]), static_cast<unsigned long long>(u.bytes[1]),
              static_cast<unsigned long long>(u.pings));
  std::printf("  line time %.3f s (frames one after the other: %.3f s), elapsed %.3f s, idle line %.3f s\n",
              u.busySeconds, u.sumSeconds, elapsed, elapsed - u.busySeconds);
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path top = fs::temp_directory_path() / ("serial-link-bench-" + std::to_string(getpid()));
  fs::create_directories(top / "copier");
  fs::create_directories(top / "pc");
  struct Cleanup {
    fs::path p;
    bool keep = false;  // a failed run leaves its files for a look
    ~Cleanup() {
      std::error_code ec;
      if (!keep) fs::remove_all(p, ec);
    }
  } cleanup{top};
  // The PC side's error records, shown when the run fails.
  std::mutex logLock;
  std::vector<std::string> records;
  const auto t0 = std::chrono::steady_clock::now();
  common::SetLogHook([&](const common::LogRecordView& r) {
    if (r.type == LOG_TYPE_TRACE) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::lock_guard<std::mutex> l(logLock);
    records.push_back(std::to_string(ms.count()) + " ms: " + r.info);
  });
  std::string content(kFileBytes, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(top / "copier" / "from-copier.bin", std::ios::binary) << content;
  std::ofstream(top / "pc" / "from-pc.bin", std::ios::binary) << content;
  const std::string traffic = (top / "traffic.log").string();

  SimProcess sim;
  std::string pty;
  if (!sim.Start(COPIER_SIM, {"--serial", "--baud", "19200", "--catalogue", SIM_CATALOGUE, "--files",
                              (top / "copier").string(), "--traffic", traffic}, &pty)) {
    std::fprintf(stderr, "serial_link_bench: copier-sim did not start\n");
    return 1;
  }
  linkharness::Options o;
  o.devicePath = pty;
  o.catalogue = SIM_CATALOGUE;
  o.codecLibrary = LINK_CODECS;
  o.calls = {{"SMGetSWVersionV1", ""}};  // also asks rpcbind, before the burst
  o.burstCall = {"SMGetSWVersionV1", ""};
  o.burstCount = kBurst;
  o.folder = (top / "pc").string();
  o.transfers = {{false, "from-copier.bin", "got.bin"}, {true, "got-from-pc.bin", "from-pc.bin"}};
  std::ostringstream log;
  linkharness::Report r;
  std::string error;
  const bool ran = linkharness::Run(o, log, &r, &error);
  common::SetLogHook(nullptr);
  if (!ran) {
    std::fprintf(stderr, "serial_link_bench: %s\n%s", error.c_str(), log.str().c_str());
    for (const std::string& line : records) std::fprintf(stderr, "log %s\n", line.c_str());
    std::fprintf(stderr, "the files of the run, and the traffic record, are kept in %s\n", top.c_str());
    cleanup.keep = true;
    return 1;
  }
  std::vector<sim::FrameRecord> frames;
  if (!sim::ReadTraffic(traffic, &frames, &error)) {
    std::fprintf(stderr, "serial_link_bench: %s\n", error.c_str());
    return 1;
  }

  std::printf("serial link at 19200 baud (%.0f bytes/s each way), copier-sim relay throttling both directions\n",
              kBytesPerSecond);
  for (const linkharness::TransferResult& t : r.transfers) {
    const double elapsed = static_cast<double>(t.endNs - t.startNs) / 1e9;
    const double rate = static_cast<double>(t.bytes) / elapsed;
    std::ifstream in(top / (t.transfer.put ? "copier" : "pc") / (t.transfer.put ? t.transfer.remote : t.transfer.local),
                     std::ios::binary);
    const bool intact = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == content;
    std::printf("TFTP %s of %zu bytes: %.3f s, %.1f payload bytes/s = %.1f%% of %.0f (goal >= %.0f%%): %s\n",
                t.transfer.put ? "put" : "get", kFileBytes, elapsed, rate, 100 * rate / kBytesPerSecond,
                kBytesPerSecond, 100 * kTftpGoal,
                !intact ? "FILE DAMAGED" : rate >= kTftpGoal * kBytesPerSecond ? "met" : "MISSED");
    PrintLine("frames", sim::MeasureLine(frames, t.startNs, t.endNs), elapsed);
  }
  const linkharness::BurstResult& b = r.burst;
  const double elapsed = static_cast<double>(b.endNs - b.startNs) / 1e9;
  const sim::LineUse u = sim::MeasureLine(frames, b.startNs, b.endNs + kTailNs);
  const double ratio = elapsed / u.busySeconds;
  std::printf("burst of %u %s calls: %.3f s = %.3f x the line time of their frames (goal <= %.2f): %s\n", b.count,
              b.name.c_str(), elapsed, ratio, kBurstGoal, ratio <= kBurstGoal ? "met" : "MISSED");
  PrintLine("frames", u, elapsed);
  const sim::LineUse tail = sim::MeasureLine(frames, b.endNs + 1, b.endNs + kTailNs);
  if (tail.frames[0] + tail.frames[1] > tail.acks[0] + tail.acks[1])
    std::printf("  WARNING: data frames after the last delivery are counted as the burst's\n");
  return 0;
}
