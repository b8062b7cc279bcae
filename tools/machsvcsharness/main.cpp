// machsvcs-harness: plays the router's side for one machine-services process. In a private
// runtime folder it publishes the router's application object, creates the machine-services
// document (a new TarnelMachSvcs process), sends a connection description, then requests with
// routing blocks, prints every text that comes back, and ends with ShutdownTarnelMachSvcs.
// Exit code 0 only when every request was answered.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "clientlib/TarnelClientLibP.h"
#include "platform/module_path.h"
#include "platform/objlink.h"
#include "platform/thread.h"
#include "platform/usb.h"
#include "sim/Control.h"
#include "xmlutil/XmlScanner.h"

using namespace win;

namespace {

// Plays the router for one machine-services process and checks that each step is answered.
// ServiceObject is published as the router's application object and hands out the MachineObject,
// on which the other process advises its sink. Texts go out through MachineObject::Fire and come
// back through XmlNotify, which appends them to g_received. main sends a step and then waits in
// PumpUntil, which dispatches the incoming calls, until Received finds the expected text. The
// private files and environment variables must be in place before the other process starts.
const char kUsage[] =
    "usage: machsvcs-harness --serial PATH | --usb | --rndis [--remote] [--by-hand] [--mode NAME]\n"
    "                        [--serial-number SN] [--reconnect] [--request TYPE[=PARAMETER-XML]]... [--burst N]\n"
    "                        [--repeat N] [--times] [--timeout-ms N] [--sim-control PATH]\n"
    "                        [--control COMMAND]... [--wait-for TEXT]... [--timing]\n";

struct Options {
  // link is "serial", "usb" or "rndis"; main refuses to run while it is empty. path is set only by
  // --serial.
  std::string link, path, mode = "NonDiagnosticsSession", serialNumber;
  bool reconnect = false;
  bool remote = false;  // the connection type "remote" over the link chosen
  bool byHand = false;  // TarnelMachSvcs started as by hand (offscreen): it attaches to the router itself
  // The steps in order: a request (type, parameters), a copier-sim command ("!control") or a
  // text to wait for ("!wait").
  std::vector<std::pair<std::string, std::string>> requests;
  std::string simControl;
  bool timing = false;  // print each request step's time on the error output
  // burst is how many copies of a request go out together (0 counts as 1), and repeat is how many
  // such rounds run one after another. With --burst 4 --repeat 3 a request uses 12 transaction
  // numbers.
  unsigned burst = 0;
  unsigned repeat = 1;
  bool times = false;
  // The limit for each single wait, not for the run: every transaction of a burst gets the full
  // time again.
  unsigned timeoutMs = 60000;
};

// Every text machine services sends to the router, printed as it arrives.
std::vector<std::string> g_received;

class MachineObject final : public tarnel::IKivoXmlNotifyP, public IConnectionPointContainer {
 public:
  // The class has two interface bases, each with its own IUnknown part. IUnknown is answered with
  // the IKivoXmlNotifyP one, so that the object has a single identity, and the casts give each
  // caller the pointer that matches the interface asked for.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == tarnel::IID_IKivoXmlNotifyP) {
      *out = static_cast<tarnel::IKivoXmlNotifyP*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  // The count never deletes anything, because the object is a local variable of main.
  ULONG Release() override { return --refs_; }  // lives as long as the harness
  HRESULT XmlNotify(const Bstr& message, std::int32_t) override {
    if (!message) return S_OK;
    std::printf("%s\n", message->c_str());
    std::fflush(stdout);
    // Texts are only ever appended, so an index noted earlier stays a valid starting point for
    // Received.
    g_received.push_back(*message);
    return S_OK;
  }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid != tarnel::IID_IKivoXmlNotifyP) return CONNECT_E_NOCONNECTION;
    // The caller receives a counted reference and has to release it.
    point_.AddRef();
    *out = &point_;
    return S_OK;
  }
  // Sends a text to every advised sink (the document's).
  size_t Fire(const std::string& text) {
    size_t n = 0;
    point_.ForEachSink([&](IUnknown* sink) {
      ComPtr<tarnel::IKivoXmlNotifyP> notify;
      HRESULT hr = sink->QueryInterface(tarnel::IID_IKivoXmlNotifyP, notify.OutVoid());
      if (SUCCEEDED(hr)) hr = notify->XmlNotify(Bstr(text), 0);
      if (SUCCEEDED(hr)) ++n;
      return hr;
    });
    return n;
  }
  // Above 0 once the other process has attached; main sends nothing before that.
  size_t Sinks() { return point_.SinkCount(); }

 private:
  std::atomic<ULONG> refs_{1};
  ConnectionPoint point_{static_cast<tarnel::IKivoXmlNotifyP*>(this), tarnel::IID_IKivoXmlNotifyP};
};

// The entry object that the other process finds under the service ProgID. Only the machine
// interface is served; the other getters answer E_NOTIMPL.
class ServiceObject final : public tarnel::IKivoXmlServiceP {
 public:
  // The pointer is not counted, so the machine must outlive this object; main ensures it by
  // declaring the machine first.
  explicit ServiceObject(MachineObject* machine) : machine_(machine) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid != IID_IUnknown && iid != tarnel::IID_IKivoXmlServiceP) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = this;
    return S_OK;
  }
  // Fixed numbers instead of a count: the object is a local of main and is not freed through
  // Release.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetClientInterface(IUnknown**) override { return E_NOTIMPL; }
  HRESULT GetMachineInterface(IUnknown** out) override {
    if (out == nullptr) return E_INVALIDARG;
    machine_->AddRef();
    *out = static_cast<tarnel::IKivoXmlNotifyP*>(machine_);
    return S_OK;
  }
  HRESULT GetBasicInterface(IUnknown**) override { return E_NOTIMPL; }
  HRESULT GetConnMgrInterface(IUnknown**) override { return E_NOTIMPL; }

 private:
  MachineObject* machine_;
};

// Runs the thread's messages (the calls of the other process) until done() or the time-out.
bool PumpUntil(const std::function<bool()>& done, unsigned timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // done() is tested before the clock, so a condition that already holds succeeds even with a
  // time-out of 0. The limit is looked at only between rounds; a long dispatched call can overrun
  // it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Wakes for a message or after 20 ms at the latest, so a condition that depends on time alone
    // is noticed as well.
    MsgWaitForMultipleObjects(0, nullptr, false, 20, QS_ALLINPUT);
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  }
  return true;
}

// Looks for a plain substring in the texts from index `from` on. With `from` equal to the current
// size, only texts still to come can match.
bool Received(const std::string& part, size_t from = 0) {
  for (size_t i = from; i < g_received.size(); ++i)
    if (g_received[i].find(part) != std::string::npos) return true;
  return false;
}

std::string Connection(const Options& o) {
  std::string machine = o.link == "serial" ? "<Yarro>0</Yarro>" : o.link == "usb" ? "<TALMO>1</TALMO>" : "<Quarn>2</Quarn>";
  // --remote replaces only the connection type; the machine element still follows the link, so
  // --usb --remote gives TALMO together with <remote/>.
  std::string type = o.remote ? "<remote/>" : o.link == "serial" ? "<serial><port>1</port></serial>" : "<usb/>";
  // Without --serial-number the whole element is left out, so no number is demanded of the copier.
  std::string serial = o.serialNumber.empty() ? std::string()
                                              : "<serialNumberOptions><serialNumber>" + XmlEscape(o.serialNumber) +
                                                    "</serialNumber><failOnMismatch>true</failOnMismatch>"
                                                    "</serialNumberOptions>";
  std::string reconnect = o.reconnect ? "<ReconnectionOptions><autoReconnect><maxRetries>0</maxRetries>"
                                        "<timeBetweenRetries>1000</timeBetweenRetries></autoReconnect>"
                                        "</ReconnectionOptions>"
                                      : "";
  // The mode is sent as an element name, not as a value: the default becomes
  // <NonDiagnosticsSession>0</NonDiagnosticsSession>.
  return "<TarnelDoc>\r\n<kivoConxInfo:ConnectionInfo xmlns:kivoConxInfo=\"ConnectionInfo.xsd\">"
         "<machine>" + machine + "</machine><type>" + type + "</type><sessionOptions><mode><" + XmlEscape(o.mode) +
         ">0</" + XmlEscape(o.mode) + "></mode><configReadOnConnect>true</configReadOnConnect>" + serial +
         "</sessionOptions>" + reconnect + "</kivoConxInfo:ConnectionInfo>\r\n</TarnelDoc>\r\n";
}

// The transId in the routing block is what main looks for in the replies, so each request needs a
// number of its own. type and params go in unescaped: params has to be ready XML, and when it is
// empty the parameter list is omitted.
std::string Request(const std::string& type, const std::string& params, int transaction) {
  return "<TarnelDoc>\r\n\t<TarnelClientLibInfo><ClientId>1</ClientId><MachId>00000001</MachId>"
         "<transId>" + std::to_string(transaction) + "</transId></TarnelClientLibInfo>\r\n"
         "\t<TarnelRequest xmlns:kivoreq = \"" + type + ".xsd\">\r\n\t\t<kivoreq:RequestType>" + type +
         "</kivoreq:RequestType>\r\n" + (params.empty() ? "" : "\t\t<kivoreq:ParameterList>" + params +
         "</kivoreq:ParameterList>\r\n") + "\t</TarnelRequest>\r\n</TarnelDoc>\r\n";
}

// Returns the exit code, so main can leave with "return Fail(...)" and the destructors of its
// locals still run.
int Fail(const std::string& why) {
  std::fprintf(stderr, "machsvcs-harness: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves on to the next argument only if there is one. An option that lacks its value gets
    // nullptr, its branch is not taken, and the chain ends at the usage text with code 2.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--serial" && (v = value())) {
      o.link = "serial";
      o.path = v;
    } else if (a == "--usb" || a == "--rndis") {
      o.link = a.substr(2);
    } else if (a == "--mode" && (v = value())) {
      o.mode = v;
    } else if (a == "--serial-number" && (v = value())) {
      o.serialNumber = v;
    } else if (a == "--by-hand") {
      o.byHand = true;
    } else if (a == "--remote") {
      o.remote = true;
    } else if (a == "--reconnect") {
      o.reconnect = true;
    } else if (a == "--request" && (v = value())) {
      std::string r = v;
      // Split at the first "=" only, so the parameter XML may hold more of them.
      // "GetMachineConfig=<function>trayInfo</function>" gives the type GetMachineConfig and the
      // rest as parameters; without "=" the parameters are empty.
      size_t eq = r.find('=');
      o.requests.emplace_back(r.substr(0, eq), eq == std::string::npos ? "" : r.substr(eq + 1));
    } else if ((a == "--control" || a == "--wait-for") && (v = value())) {
      // Commands and waits share the list with the requests, which keeps the order of the command
      // line. Their text is not split at "=".
      o.requests.emplace_back(a == "--control" ? "!control" : "!wait", v);
    } else if (a == "--timing") {
      o.timing = true;
    } else if (a == "--sim-control" && (v = value())) {
      o.simControl = v;
    } else if ((a == "--burst" || a == "--timeout-ms" || a == "--repeat") && (v = value())) {
      (a == "--burst" ? o.burst : a == "--repeat" ? o.repeat : o.timeoutMs) = unsigned(std::strtoul(v, nullptr, 10));
    } else if (a == "--times") {
      o.times = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (o.link.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // A private runtime folder, class table and settings folder, inherited by TarnelMachSvcs.
  char pattern[] = "/tmp/machsvcs-harness-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return Fail("cannot make a private folder");
  const std::string folder = pattern, bin = ModuleDirectory();
  // Each temporary stream here is closed at the end of its statement, so the files are complete
  // before another process reads them.
  std::ofstream(folder + "/classes.tab") << tarnel::kMachSvcsDocProgId << " {F5A59C0A-1FD9-4AD9-936B-566A009B9B9C} "
                                         << bin << "/TarnelMachSvcs single\n";
  // Without a serial path COM1 points at /dev/null, so the entry exists for the USB links too.
  std::ofstream(folder + "/ports.ini") << "[Ports]\nCOM1=" << (o.path.empty() ? "/dev/null" : o.path) << "\n";
  // The driver extension's settings, its link probe reporting the link chosen and no other.
  if (o.link != "serial") {
    const std::string extension = folder + "/MorvKivoSetup32.ini";
    std::error_code ec;
    std::filesystem::copy_file(bin + "/MorvKivoSetup32.ini", extension, ec);
    if (ec || !usb::ChooseLink(o.link == "rndis" ? 2 : 1, extension))
      return Fail("cannot write the driver extension's settings " + extension);
  }
  // The programs' settings, with a data folder of this run's own.
  std::stringstream settings;
  settings << std::ifstream(bin + "/config.xml").rdbuf();
  std::string config = settings.str();
  // Swaps the text between the tags; 9 is the length of "<DataDir>". For "<DataDir>C:/x</DataDir>"
  // at position 0 the end tag is at 13, so 13 - 0 - 9 = 4 characters are replaced. A config
  // without the tag is copied unchanged.
  size_t dataDir = config.find("<DataDir>"), dataEnd = config.find("</DataDir>");
  if (dataDir != std::string::npos && dataEnd > dataDir)
    config.replace(dataDir + 9, dataEnd - dataDir - 9, folder + "/Data/");
  std::filesystem::create_directories(folder + "/Data");
  std::ofstream(folder + "/config.xml") << config;
  std::ofstream(folder + "/registry.ini") << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << folder
                                          << "/config.xml\n";
  std::filesystem::create_directories(folder + "/run");
  setenv("XDG_RUNTIME_DIR", (folder + "/run").c_str(), 1);
  setenv("OBJLINK_CLASS_TABLE", (folder + "/classes.tab").c_str(), 1);
  setenv("COPIER_SETTINGS_DIR", folder.c_str(), 1);
  // Declared before the objects and the process guard below, so it is destroyed after them: the
  // folder goes only when a process started by hand has ended.
  struct Cleanup {
    std::string folder;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  } cleanup{folder};

  CoInitialize();
  tarnel::RegisterTarnelInterfaces();
  MachineObject machine;
  ServiceObject service(&machine);
  DWORD rot = 0;
  // Published before the other process is started, so that the process can find the router as soon
  // as it looks.
  if (FAILED(RegisterActiveObject(&service, tarnel::kServiceProgId, ACTIVEOBJECT_STRONG, &rot)))
    return Fail("cannot publish the router's application object");

  ComPtr<IUnknown> document;
  // Stays null with --by-hand, which later decides how the connection description is sent.
  ComPtr<tarnel::IKivoXmlNotifyP> entry;
  pid_t byHand = -1;
  if (o.byHand) {
    // No display: its dialog runs on the offscreen platform, and it makes its own document.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const std::string program = bin + "/TarnelMachSvcs";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&byHand, program.c_str(), nullptr, nullptr, argv, environ) != 0) return Fail("cannot start " + program);
  } else {
    HRESULT hr = CoCreateInstance(tarnel::CLSID_TarnelMachSvcsDoc, nullptr, CLSCTX_ALL, IID_IUnknown, document.OutVoid());
    if (FAILED(hr) || FAILED(OleRun(document.get()))) return Fail("cannot create the machine-services document");
    if (FAILED(document.As(tarnel::IID_IKivoXmlNotifyP, &entry))) return Fail("the document has no XML entry");
  }
  // Ends the process started by hand (its dialog would wait for a user) when the run ends.
  struct ByHandEnd {
    pid_t pid;
    ~ByHandEnd() {
      // Covers the run without --by-hand, where the pid is -1 and kill would reach far more than
      // one process. Otherwise the child is also waited for, so it is gone before the folder is
      // removed.
      if (pid <= 0) return;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } byHandEnd{byHand};
  // Fire reaches only advised sinks, so a request sent earlier would be lost without an error.
  if (!PumpUntil([&] { return machine.Sinks() > 0; }, o.timeoutMs)) return Fail("the document did not advise its sink");

  // A document created here takes the description directly through its own interface. With
  // --by-hand the harness holds no document, so the description goes out through the sink the
  // process advised.
  if (entry)
    entry->XmlNotify(Bstr(Connection(o)), 0);
  else
    machine.Fire(Connection(o));
  // A missing connection is noted but does not stop the run: the steps are still sent and their
  // replies printed, and the exit code becomes 1.
  bool allAnswered = PumpUntil([] { return Received(">connection_complete<"); }, o.timeoutMs);
  if (!allAnswered) std::fprintf(stderr, "machsvcs-harness: no connection_complete\n");

  // Runs on through all steps, so no two requests share a number.
  int transaction = 0;
  size_t since = 0;  // where a wait starts looking: at the last copier-sim command
  for (const auto& [type, params] : o.requests) {
    if (type == "!control") {
      // Noted before the command is sent, so nothing it causes is missed. With 5 texts received so
      // far, the waits that follow search from index 5; two waits after one command may match the
      // same text.
      since = g_received.size();
      std::string answer;
      // An answer that does not begin with "ok" counts as a refusal. The run then fails, but the
      // remaining steps still go ahead.
      if (!sim::SendControl(o.simControl, params, &answer) || answer.rfind("ok", 0) != 0) {
        std::fprintf(stderr, "machsvcs-harness: copier-sim refused \"%s\": %s\n", params.c_str(), answer.c_str());
        allAnswered = false;
      } else {
        std::fprintf(stderr, "machsvcs-harness: copier-sim \"%s\": %s\n", params.c_str(), answer.c_str());
      }
      continue;
    }
    if (type == "!wait") {
      if (!PumpUntil([&] { return Received(params, since); }, o.timeoutMs)) {
        std::fprintf(stderr, "machsvcs-harness: \"%s\" did not come\n", params.c_str());
        allAnswered = false;
      }
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    const unsigned copies = o.burst > 0 ? o.burst : 1;
    // --repeat 0, or a value that is not a number, still gives one round.
    for (unsigned r = 0; r < std::max(o.repeat, 1u); ++r) {
      int first = transaction + 1;
      // Taken before sending, so the search for replies passes over everything from earlier
      // rounds.
      const size_t seen = g_received.size();
      const auto sent = std::chrono::steady_clock::now();
      for (unsigned c = 0; c < copies; ++c) machine.Fire(Request(type, params, ++transaction));
      // With --burst 4 the third request waits for 9 to 12. The replies may arrive in any order,
      // since each number is searched among all texts since `seen`. One that never comes costs a
      // full time-out, then the next is tried.
      for (int t = first; t <= transaction; ++t) {
        // The closing tag belongs to the mark: without it, number 1 would also be found in the
        // reply to 12.
        std::string mark = "<transId>" + std::to_string(t) + "</transId>";
        if (!PumpUntil([&] { return Received(mark, seen); }, o.timeoutMs)) {
          std::fprintf(stderr, "machsvcs-harness: %s (transaction %d) was not answered\n", type.c_str(), t);
          allAnswered = false;
        }
      }
      if (o.times) {
        // Measures the whole round, from before the first copy is sent until the last wait ends,
        // time-outs included.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
        std::printf("rtt %lld\n", static_cast<long long>(us.count()));
      }
    }
    if (o.timing) {
      // Spans all rounds of --repeat, while the count printed with it is the copies of one round.
      // It goes to the error output, apart from the texts received.
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
      std::fprintf(stderr, "machsvcs-harness: timing %s %u %lld\n", type.c_str(), copies, static_cast<long long>(ns));
    }
  }

  // Sent even after failed steps, so that the other process is asked to end in any case. The reply
  // is recognised by its text, not by the transaction number.
  machine.Fire(Request("ShutdownTarnelMachSvcs", "", ++transaction));
  if (!PumpUntil([] { return Received(">shutdown_complete<"); }, o.timeoutMs)) {
    std::fprintf(stderr, "machsvcs-harness: no shutdown_complete\n");
    allAnswered = false;
  }
  // The references to the other process are given up while calls can still be made, before
  // CoUninitialize.
  entry.Reset();
  document.Reset();
  RevokeActiveObject(rot);
  // The other process's last calls and releases run here before the apartment ends.
  auto quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // The condition looks only at the clock, so this pumps messages for about 300 ms; the 2000 is
  // merely an upper limit.
  PumpUntil([&] { return std::chrono::steady_clock::now() > quietUntil; }, 2000);
  CoUninitialize();
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  return allAnswered ? 0 : 1;
}
