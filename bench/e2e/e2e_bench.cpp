// The whole system timed as its user meets it: Tolvi under Xvfb, keys typed into its window, the
// voice on a sink that stamps each utterance's first sample (steady clock), copier-sim stamping
// what it sends. One run reports:
//   1. serial at 19200 baud: F10 to "complete" spoken, against the line time of the job's frames
//      (goal: at most 1.10 times);
//   2. USB: the job-complete notification leaving copier-sim to the first sample of its
//      announcement (goal: median under 30 ms), and a Tab press to the first sample of the focused
//      control's name, the key sent from this process through the server's test extension (goal:
//      median under 10 ms), each beside its floor measured in this run;
//   3. cold start over USB: Tolvi's launch to its first utterance (goal under 1 s) and to "ready"
//      spoken, with each process's share.
#include <espeak-ng/speak_lib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Run.h"
#include "XKeys.h"
#include "platform/speech.h"
#include "sim/Traffic.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2ebench::XKeys;
using Clock = std::chrono::steady_clock;

constexpr const char* kReady = "The copier is ready to copy.";
constexpr const char* kComplete = "The copy job is complete.";
constexpr int kJobs = 5, kTabs = 15;

long long Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

bool Eventually(const std::function<bool()>& done, int limitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Stamp {
  long long ns = 0;
  std::string text;
};

// Lines "<ns>\t<text>" (the voice's stamps) or "<ns>\t<call>\t<note>" (copier-sim's sent file).
std::vector<Stamp> ReadStamps(const std::string& path) {
  std::vector<Stamp> all;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    all.push_back({std::atoll(line.c_str()), line.substr(tab + 1)});
  }
  return all;
}

// The first stamp after `afterNs` whose text says `text` (as the whole utterance or whole sentences
// of it; "" for any), waiting for it.
long long WaitStamp(const std::string& path, const std::string& text, long long afterNs, int limitMs = 120000) {
  long long found = 0;
  const e2e::Phrase said(text);
  Eventually(
      [&] {
        for (const Stamp& s : ReadStamps(path)) {
          if (s.ns > afterNs && (text.empty() || said.In(s.text))) {
            found = s.ns;
            return true;
          }
        }
        return false;
      },
      limitMs);
  return found;
}

// When the first log record holding `text` (Tolvi's connection states) was posted (its tick, the steady clock's
// milliseconds, taken to nanoseconds near `nearNs`); 0 for none.
long long RecordNs(const std::string& records, const std::string& text, long long nearNs) {
  std::istringstream in(records);
  for (std::string line; std::getline(in, line);) {
    // "<program's title> [tick] type info | msg"
    const size_t at = line.find("> [");
    if (line.empty() || line[0] != '<' || at == std::string::npos || line.find(text) == std::string::npos) continue;
    const unsigned long tick = std::strtoul(line.c_str() + at + 3, nullptr, 16);
    const long long nearMs = nearNs / 1000000;
    long long ms = (nearMs & ~0xffffffffLL) | static_cast<long long>(tick);
    if (ms - nearMs > 0x80000000LL) ms -= 0x100000000LL;
    if (nearMs - ms > 0x80000000LL) ms += 0x100000000LL;
    return ms * 1000000;
  }
  return 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// When a process started, on the steady clock (the kernel's start time has a tick's resolution).
long long ProcessStartNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string field;
  for (size_t i = close + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      f.push_back(field);
      field.clear();
    } else {
      field += stat[i];
    }
  }
  if (f.size() < 20) return 0;
  const long long ticks = std::atoll(f[19].c_str());  // field 22 of the line
  timespec boot{}, mono{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const long long bootNs = boot.tv_sec * 1000000000LL + boot.tv_nsec, monoNs = mono.tv_sec * 1000000000LL + mono.tv_nsec;
  return ticks * (1000000000LL / sysconf(_SC_CLK_TCK)) - (bootNs - monoNs);
}

// Floors: espeak-ng's own time to its first sample, a bare loopback socket hop, and xdotool's own
// round trip to the X server (what a typed key costs before Tolvi sees it).
double EspeakFirstSampleMs() {
  std::vector<double> v;
  auto sink = std::make_shared<long long>(0);
  auto voice = speech::MakeEspeakVoice([sink] {
    auto s = std::make_unique<speech::MemorySink>();
    s->onWrite = [sink](size_t) {
      if (*sink == 0) *sink = Now();
    };
    return s;
  });
  for (int i = 0; i < 10; ++i) {
    *sink = 0;
    const long long t0 = Now();
    voice->Speak("Tray 2");
    Eventually([&] { return voice->IsDone(); }, 10000);
    if (*sink) v.push_back((*sink - t0) / 1e6);
  }
  return Median(v);
}

double SocketHopMs() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listener, 1);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const int server = ::accept(listener, nullptr, nullptr);
  std::vector<double> v;
  long long sent = 0;
  for (int i = 0; i < 200; ++i) {
    std::thread reader([&] {
      char c;
      if (::read(server, &c, 1) == 1) v.push_back((Now() - sent) / 1e6);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    sent = Now();
    ::write(client, "x", 1);
    reader.join();
  }
  ::close(server);
  ::close(client);
  ::close(listener);
  return Median(v);
}

// The floor of the Tab path: the same key, sent the same way, to a bare window of two line edits
// on an X server of its own, timed to the second one's focus-in. Measured by this program started
// again with --bare-focus on that server (Qt's connection stays out of this process): it prints
// the median.
int BareFocusMain() {
  int argc = 1;
  char name[] = "e2e_bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* a = new QLineEdit(&window);
  auto* b = new QLineEdit(&window);
  layout->addWidget(a);
  layout->addWidget(b);
  struct FocusStamp : QObject {
    long long at = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::FocusIn && at == 0) at = Now();
      return false;
    }
  } stamp;
  a->installEventFilter(&stamp);
  b->installEventFilter(&stamp);
  window.show();
  XKeys keys(qgetenv("DISPLAY").toStdString());
  const bool focused = keys.Ok() && Eventually(
                                        [&] {
                                          QApplication::processEvents();
                                          keys.Focus(window.winId());
                                          return QApplication::focusWidget() != nullptr;
                                        },
                                        30000);
  std::vector<double> v;
  for (int i = 0; focused && i < kTabs * 4; ++i) {
    stamp.at = 0;
    const long long sent = keys.PressTab();
    Eventually(
        [&] {
          QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
          return stamp.at != 0;
        },
        10000);
    if (stamp.at) v.push_back((stamp.at - sent) / 1e6);
  }
  std::printf("%.3f\n", v.empty() ? -1.0 : Median(v));
  return v.empty() ? 1 : 0;
}

double BareFocusEventMs() {
  e2e::Xvfb xvfb;
  std::string error;
  if (!xvfb.Start(&error)) {
    std::fprintf(stderr, "e2e_bench: %s\n", error.c_str());
    return -1;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0) env.push_back(v);
  }
  env.push_back("DISPLAY=" + xvfb.Display());
  env.push_back("QT_QPA_PLATFORM=xcb");
  e2e::SessionBus bus;  // Qt on X11 without a session bus starts one that outlives the window
  if (!bus.Start(env, &error)) {
    std::fprintf(stderr, "e2e_bench: %s\n", error.c_str());
    return -1;
  }
  TestProcess bare;
  if (!bare.Start("/proc/self/exe", {"--bare-focus"}, bus.Environment(env), "")) return -1;
  bare.Wait(120000);
  return bare.Output().empty() ? -1 : std::atof(bare.Output().c_str());
}

bool Fail(e2e::Run& run, const std::string& why) {
  std::fprintf(stderr, "e2e_bench: %s\n%s", why.c_str(), run.Logs().c_str());
  return false;
}

bool SerialJob() {
  char dir[] = "/tmp/e2e-bench-XXXXXX";
  if (!::mkdtemp(dir)) return false;
  const std::string traffic = std::string(dir) + "/traffic.txt";
  e2e::Run run({.link = chain::Link::serial,
                .simArgs = {"--baud", "19200", "--traffic", traffic},
                .tickMs = 5,
                .tolvi = true,
                .stampSpeech = true});
  std::string error;
  if (!run.Start(&error)) return Fail(run, error);
  const std::string stamps = run.Chain().Folder() + "/stamps.txt";
  if (WaitStamp(stamps, kReady, 0, 300000) == 0) return Fail(run, "not ready over serial");
  // Originals on the glass (this family needs it), two copies, tray 1.
  run.Keys().Focus(run.Window());
  run.Keys().Type({"alt+2", "alt+o", "Home", "Down", "alt+1", "alt+q", "BackSpace", "2", "alt+p", "Down"});
  if (run.WaitUtterance(e2e::TrayValue("Tray 1")) < 0) return Fail(run, "the tray list did not reach Tray 1");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long long f10 = Now();
  run.Keys().Type({"F10"});
  const long long done = WaitStamp(stamps, kComplete, f10, 300000);
  if (done == 0) return Fail(run, "the job was not spoken complete");
  std::vector<sim::FrameRecord> frames;
  if (!sim::ReadTraffic(traffic, &frames, &error)) return Fail(run, error);
  const sim::LineUse u = sim::MeasureLine(frames, f10, done);
  const double elapsed = (done - f10) / 1e9, ratio = elapsed / u.busySeconds;
  std::printf("serial 19200 baud, F10 to \"complete\" spoken: %.3f s = %.3f x the line time of the job's frames "
              "(%.3f s busy, %.3f s summed; %llu+%llu frames) (goal <= 1.10): %s   [load %s]\n",
              elapsed, ratio, u.busySeconds, u.sumSeconds, static_cast<unsigned long long>(u.frames[0]),
              static_cast<unsigned long long>(u.frames[1]), ratio <= 1.10 ? "met" : "MISSED", Load().c_str());
  run.Stop();
  fs::remove_all(dir);
  return true;
}

bool Usb() {
  char dir[] = "/tmp/e2e-bench-XXXXXX";
  if (!::mkdtemp(dir)) return false;
  const std::string sent = std::string(dir) + "/sent.txt";
  e2e::Run run({.link = chain::Link::usb, .simArgs = {"--sent", sent}, .tickMs = 20, .tolvi = true, .stampSpeech = true});
  std::string error;
  if (!run.Start(&error)) return Fail(run, error);
  const std::string stamps = run.Chain().Folder() + "/stamps.txt";
  const long long launch = run.TolviStartNs();

  // 3. Cold start.
  const long long first = WaitStamp(stamps, "", 0, 300000);
  const long long ready = WaitStamp(stamps, kReady, 0, 300000);
  if (ready == 0) return Fail(run, "not ready over USB");
  std::map<std::string, long long> started;
  for (const chain::RunProcess& p : run.ChainProcesses()) started[p.program] = ProcessStartNs(p.pid);
  // Shown, not said: Tolvi's records of its connection states tell when.
  const std::string records = run.Chain().Records();
  const long long connected = RecordNs(records, "Connection status set to 2 (", launch),
                  linkUp = RecordNs(records, "Connection status set to 3 (", launch);
  auto ms = [&](long long t) { return t ? (t - launch) / 1e6 : -1.0; };
  std::printf("cold start over USB, from Tolvi's launch: first utterance %.0f ms (goal < 1000: %s), \"ready\" spoken "
              "%.0f ms   [load %s]\n",
              ms(first), first && ms(first) < 1000 ? "met" : "MISSED", ms(ready), Load().c_str());
  std::printf("  start: Tolvi's process %.0f ms, the bridge started %.0f ms, the router %.0f ms, machine services "
              "%.0f ms (process start times, 10 ms ticks)\n",
              ms(started["Tolvi"]), ms(started["HalbrinClient"]), ms(started["TarnelClientLib"]),
              ms(started["TarnelMachSvcs"]));
  std::printf("  attach: Tolvi connected to the bridge at %.0f ms; link up (the copier answered) at "
              "%.0f ms; configuration (trays read) to \"ready\" %.0f ms\n",
              ms(connected), ms(linkUp), linkUp ? (ready - linkUp) / 1e6 : -1.0);

  // 2a. Job-complete notification to the first sample of its announcement.
  run.Keys().Focus(run.Window());
  run.Keys().Type({"alt+q", "BackSpace", "1"});
  std::vector<double> notify;
  long long after = ready;
  for (int i = 0; i < kJobs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.Keys().Focus(run.Window());
    run.Keys().Type({"F10"});
    const long long spoken = WaitStamp(stamps, kComplete, after);
    if (spoken == 0) return Fail(run, "job " + std::to_string(i + 1) + " was not spoken complete");
    long long sentAt = 0;
    for (const Stamp& s : ReadStamps(sent))
      if (s.ns > after && s.ns < spoken && s.text.find("job state 7") != std::string::npos) sentAt = s.ns;
    if (sentAt) notify.push_back((spoken - sentAt) / 1e6);
    after = spoken;
  }
  const double espeak = EspeakFirstSampleMs(), hop = SocketHopMs();
  std::printf("USB, job-complete notification sent to the first sample of its announcement: median %.2f ms of %zu "
              "(goal < 30): %s; floors: a bare socket hop %.3f ms, espeak-ng's first sample %.2f ms   [load %s]\n",
              Median(notify), notify.size(), !notify.empty() && Median(notify) < 30 ? "met" : "MISSED", hop, espeak,
              Load().c_str());

  // 2b. Tab to the first sample of the focused control's name.
  std::vector<double> tab;
  {
    XKeys keys(run.Display());  // closed before its server ends
    if (!keys.Ok()) return Fail(run, "no test extension on " + run.Display());
    run.Keys().Focus(run.Window());
    for (int i = 0; i < kTabs; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      const long long sent = keys.PressTab();
      const long long s = WaitStamp(stamps, "", sent, 10000);
      if (s) tab.push_back((s - sent) / 1e6);
    }
  }
  // 4. Closing: from the window's close message to every process of the chain ended.
  const long long closing = Now();
  if (!run.CloseTolvi(&error)) return Fail(run, error);
  std::string left;
  const bool ended = run.CheckEnd(&left);
  const double closeMs = (Now() - closing) / 1e6;
  run.Stop();
  fs::remove_all(dir);
  const double bare = BareFocusEventMs();
  std::printf("USB, Tab (sent through the test extension) to the first sample of the focused control's name: median "
              "%.2f ms of %zu (goal < 10): %s; floors: a bare window's focus-in on the same key %.2f ms, espeak-ng's "
              "first sample %.2f ms   [load %s]\n",
              Median(tab), tab.size(), !tab.empty() && Median(tab) < 10 ? "met" : "MISSED", bare, espeak,
              Load().c_str());
  std::printf("USB, Tolvi closed: every process of the chain ended, nothing stale, %.0f ms after the close message "
              "(goal < 5000): %s   [load %s]\n%s",
              closeMs, ended && closeMs < 5000 ? "met" : "MISSED", Load().c_str(), left.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--bare-focus") return BareFocusMain();
  for (const char* program : {"Xvfb", "xdotool"}) {
    if (e2e::FindProgram(program).empty()) {
      std::printf("e2e_bench: %s is not installed; nothing measured\n", program);
      return 0;
    }
  }
  // --serial: only the serial job (F10 to "complete"), without the USB figures.
  const bool serialOnly = argc == 2 && std::string(argv[1]) == "--serial";
  if (argc > 1 && !serialOnly) {
    std::fprintf(stderr, "usage: e2e_bench [--serial]\n");
    return 2;
  }
  const bool usb = serialOnly || Usb();
  const bool serial = SerialJob();
  return usb && serial ? 0 : 1;
}
