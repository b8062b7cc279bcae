// A file transfer through machine services at 19200 baud (1920 bytes per second each way): the
// router's RunFTPCommand fetches a 64 KB file from copier-sim, whose relay throttles both
// directions. Payload bytes per second, from the request to the file's arrival under its name in
// the data folder, against 1920 (goal: at least 80%, as the link's own TFTP). The answer comes
// later, after the transfer's closing waits; that time is shown apart.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ConfigFixture.h"
#include "SimProcess.h"
#include "apixdr/XdrLookup.h"
#include "link/RpcNotify.h"
#include "platform/serial.h"
#include "service/RpcApmt.h"

namespace {

// Must match the --baud 19200 given to copier-sim in main: the rate is never read back from the
// simulator, so changing one alone skews the percentage and the verdict.
constexpr double kBytesPerSecond = 1920;
constexpr size_t kFileBytes = 64 * 1024;
// 0.80 of 1920 is 1536 bytes per second, so the 65536 bytes must arrive within about 42.7 s for
// the verdict "met".
constexpr double kGoal = 0.80;

// Texts are only added, never taken out, so a wait also finds an answer that came before the wait
// began.
struct Outbox {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> texts;
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> l(lock);
    texts.push_back(text);
    changed.notify_all();
  }
  bool WaitFor(const std::string& part, int seconds) {
    std::unique_lock<std::mutex> l(lock);
    // The predicate is checked before the first sleep and after each wake, under the lock that Add
    // takes; on a timeout the result is its last value, false.
    return changed.wait_for(l, std::chrono::seconds(seconds), [&] {
      for (const std::string& t : texts)
        if (t.find(part) != std::string::npos) return true;
      return false;
    });
  }
};

}  // namespace

int main() {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  fixture::SettingsFolder settings;  // config.xml naming the data folder <dir>/Data
  const std::string copier = settings.dir + "/copier", data = settings.dir + "/Data";
  fs::create_directories(copier);
  std::string content(kFileBytes, '\0');
  // Varied bytes (0, 187, 119 for i = 0, 1, 2) rather than one repeated value, so that a lost or
  // swapped block can show in the comparison at the end.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // copier-sim starts.
  std::ofstream(copier + "/from-copier.bin", std::ios::binary) << content;

  SimProcess sim;
  std::string pty;
  if (!sim.Start(COPIER_SIM, {"--serial", "--baud", "19200", "--catalogue", SIM_CATALOGUE, "--files", copier}, &pty)) {
    std::fprintf(stderr, "tftp_bench: copier-sim did not start\n");
    return 1;
  }
  // COM1 leads to the simulator's pty; this must be in place before the connection request below,
  // which names serial port 1.
  std::ofstream(settings.dir + "/ports.ini") << "[Ports]\nCOM1=" << pty << "\n";
  win::SetCommPortSettingsFile(settings.dir + "/ports.ini");
  XdrCodecLibrary codecs;
  if (!codecs.Load(SIM_CODECS)) {
    std::fprintf(stderr, "tftp_bench: %s\n", codecs.Error().c_str());
    return 1;
  }
  // The resolver keeps a reference to the local codecs, so it has to be taken out again before
  // main returns.
  devlink::SetCodecResolver([&codecs](const std::string& name) { return codecs.Find(name); });
  CCallCatalogue::Process().Load(SIM_CATALOGUE, nullptr);
  int status = 1;
  {
    // Declared before apmt, whose callback refers to it, so it is destroyed after apmt.
    Outbox out;
    CRPCApmt apmt([&out](const std::string& text) {
      out.Add(text);
      return true;
    });
    CXmlRequest converter(&apmt, COPIER_BIN_DIR);
    auto send = [&converter](const std::string& text) {
      Bstr request = text;
      converter.SendRequest(request);
    };
    send("<TarnelDoc><kivoConxInfo:ConnectionInfo xmlns:kivoConxInfo=\"ConnectionInfo.xsd\"><machine><Yarro>0</Yarro>"
         "</machine><type><serial><port>1</port></serial></type><sessionOptions><mode><NonDiagnosticsSession>0"
         "</NonDiagnosticsSession></mode></sessionOptions></kivoConxInfo:ConnectionInfo></TarnelDoc>");
    // The angle brackets make the word match only as an element's whole text. The transfer is
    // requested only after this, which keeps the connection time out of the measurement.
    if (!out.WaitFor(">connection_complete<", 300)) {
      std::fprintf(stderr, "tftp_bench: the session did not connect\n");
    } else {
      const fs::path got = data + "/got.bin";
      const auto start = Clock::now();
      send("<TarnelDoc>\r\n\t<TarnelRequest xmlns:kivoreq = \"RunFTPCommand.xsd\">\r\n\t\t<kivoreq:RequestType>"
           "RunFTPCommand</kivoreq:RequestType>\r\n\t\t<kivoreq:ParameterList><command>0</command><file_source>"
           "from-copier.bin</file_source><file_destination>got.bin</file_destination><file_type>octet</file_type>"
           "<net_destination>1</net_destination></kivoreq:ParameterList>\r\n\t</TarnelRequest>\r\n</TarnelDoc>\r\n");
      // The file takes its name when the last block is in.
      std::error_code ec;
      // At full line rate 65536 bytes need about 34 s, so polling each millisecond hardly affects
      // the result. If the file never appears, the loop ends after 600 s and the comparison below
      // fails on an empty read.
      while (!fs::exists(got, ec) && Clock::now() - start < std::chrono::seconds(600))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto arrived = Clock::now();
      // Waited for only after the arrival time is taken, so the closing waits do not lower the
      // rate.
      const bool answered = out.WaitFor(">ftp_success<", 120);
      const auto answer = Clock::now();
      std::ifstream in(got, std::ios::binary);
      const bool intact = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == content;
      const double seconds = std::chrono::duration<double>(arrived - start).count();
      const double rate = kFileBytes / seconds;
      std::printf("machine services, serial link at 19200 baud (%.0f bytes/s each way), copier-sim relay throttling\n",
                  kBytesPerSecond);
      std::printf("RunFTPCommand get of %zu bytes: %.3f s to the file, %.1f payload bytes/s = %.1f%% of %.0f "
                  "(goal >= %.0f%%): %s\n",
                  kFileBytes, seconds, rate, 100 * rate / kBytesPerSecond, kBytesPerSecond, 100 * kGoal,
                  !intact ? "FILE DAMAGED" : rate >= kGoal * kBytesPerSecond ? "met" : "MISSED");
      std::printf("  answer ftp_success %s %.3f s after the request (the transfer's closing waits included)\n",
                  answered ? "came" : "did NOT come", std::chrono::duration<double>(answer - start).count());
      // The exit status covers the content and the answer; a missed speed goal is only printed.
      status = intact && answered ? 0 : 1;
    }
    apmt.Shutdown(false);
  }
  devlink::SetCodecResolver(nullptr);
  CCallCatalogue::Process().Clear();
  win::SetCommPortSettingsFile("");
  return status;
}
