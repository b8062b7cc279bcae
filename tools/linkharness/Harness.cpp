#include "Harness.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <optional>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "apixdr/XdrLookup.h"
#include "link/CriticalSectionObj.h"
#include "link/DriverBox.h"
#include "link/LinkSession.h"
#include "link/Rpc.h"
#include "link/RpcClient.h"
#include "link/UsbLinkDriver.h"
#include "platform/profile.h"
#include "platform/serial.h"
#include "sim/Catalogue.h"
#include "xmlutil/XmlScanner.h"

namespace linkharness {

using namespace devlink;

namespace {

constexpr uint32_t kPcProgram = 0x20000035;  // the PC's own program (calls from the copier)

// A decimal or hexadecimal byte text to bytes; false for anything else.
bool HexBytes(const std::string& text, std::vector<uint8_t>* bytes) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes->push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

// A request value decoded by its codec from XDR bytes; freed by the same codec.
class RequestValue {
 public:
  ~RequestValue() {
    if (value_ == nullptr) return;
    XdrStream s;
    s.Reset(XdrStream::kFree, nullptr, 0);
    proc_(&s, value_);
    std::free(value_);
  }
  bool Decode(XdrProc proc, const std::vector<uint8_t>& bytes, std::string* error) {
    proc_ = proc;
    if (bytes.size() > 0xFFFF) {
      *error = "request value longer than 65535 bytes";
      return false;
    }
    std::vector<uint8_t> copy = bytes;
    XdrStream s;
    s.Reset(XdrStream::kDecode, copy.data(), static_cast<uint16_t>(copy.size()));
    int ok = proc(&s, nullptr);
    value_ = s.m_pRootObject;
    if (ok == 0 || value_ == nullptr) {
      *error = "the request type's codec does not accept the given bytes";
      return false;
    }
    if (s.m_nBytesDone != copy.size()) {
      *error = "the request bytes hold more than one value of the request type";
      return false;
    }
    xml_ = s.GetXml();
    return true;
  }
  void* Value() const { return value_; }
  const std::string& Xml() const { return xml_; }

 private:
  XdrProc proc_ = nullptr;
  void* value_ = nullptr;
  std::string xml_;
};

// Waits for one notify's delivery (on an RPC worker thread).
struct Delivery {
  std::mutex lock;
  std::condition_variable cv;
  RpcNotify* notify = nullptr;

  static void Deliver(void* context, void*, RpcNotify* n) {
    auto* d = static_cast<Delivery*>(context);
    std::lock_guard<std::mutex> hold(d->lock);
    d->notify = n;
    d->cv.notify_all();
  }
  ~Delivery() { delete notify; }  // one that came after its wait gave up
  // Null when nothing came within ms, or when linkDown held first.
  RpcNotify* Wait(uint32_t ms, const std::function<bool()>& linkDown) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> hold(lock);
    while (notify == nullptr && std::chrono::steady_clock::now() < until && !linkDown())
      cv.wait_for(hold, std::chrono::milliseconds(20), [this] { return notify != nullptr; });
    RpcNotify* n = notify;
    notify = nullptr;
    return n;
  }
};

// Calls from the copier to the PC's programs are not part of the harness: taken and released.
void DropIncoming(void*, void*, RpcNotify* n) { delete n; }

const char* StateName(int32_t state) {
  switch (state) {
    case eDataIsValid: return "valid";
    case eRpcRequestTimeout: return "no answer (time-out, rejected or not sent)";
    case eDataEmpty: return "empty";
    case eNoDecodeRoutine: return "no codec for the reply type";
    case eDecodeFailed: return "the reply type's codec refused the reply";
    default: return "unknown state";
  }
}

// A folder of its own, removed at the end: the port settings (COM n pointed at the copier's line)
// and the driver extension's copy.
class PortSettings {
 public:
  const std::string& Folder() const { return dir_; }
  bool Make(int com, const std::string& device, std::string* error) {
    char pattern[] = "/tmp/link-harness-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      *error = "cannot make a folder for the port settings";
      return false;
    }
    dir_ = pattern;
    std::string file = dir_ + "/ports.ini";
    std::ofstream(file) << "[Ports]\nCOM" << com << "=" << device << "\n";
    win::SetCommPortSettingsFile(file);
    return true;
  }
  ~PortSettings() {
    if (dir_.empty()) return;
    win::SetCommPortSettingsFile("");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
};

// The serial link on the older machines; USB or RNDIS (the driver extension's) on the newer ones.
std::string ConnectionInfo(Link link, int com) {
  const char* machine = link == Link::serial ? "<Yarro/>" : link == Link::usb ? "<TALMO/>" : "<Quarn/>";
  return std::string("<?xml version=\"1.0\"?>\n<TarnelDoc>\n<kivoConxInfo:ConnectionInfo>\n<machine>") + machine +
         "</machine>\n<type><serial><port>" + std::to_string(com) +
         "</port></serial></type>\n</kivoConxInfo:ConnectionInfo>\n</TarnelDoc>\n";
}

const char* LinkName(Link link) { return link == Link::serial ? "serial" : link == Link::usb ? "USB" : "RNDIS"; }

// A copy of the driver extension whose link probe reports the link chosen and no other.
std::optional<DriverExtension> LoadExtension(const Options& o, const std::string& folder, std::string* error) {
  std::optional<DriverExtension> ext = DriverExtension::LoadCopy(folder, o.extensionSettings, error);
  const std::string copy = folder + "/MorvKivoSetup32.ini";
  if (ext && (!win::WritePrivateProfileString("Pontix", "USBLink", o.link == Link::usb ? "1" : "0", copy.c_str()) ||
              !win::WritePrivateProfileString("Pontix", "RNDISLink", o.link == Link::rndis ? "1" : "0", copy.c_str()))) {
    *error = "cannot write " + copy;
    return std::nullopt;
  }
  return ext;
}

}  // namespace

std::vector<CallRequest> DefaultCalls() {
  return {
      {"SMGetSWVersionV1", ""},
      {"SMListPlatformIdsV1", ""},
      {"SMListStatusesV1", "00000001 00000010"},             // client 1, at most 16 statuses
      {"DCPlatformManagerLOAValuesV1", "00000001 00000127"},  // attribute 295: the configuration
  };
}

CallRequest ParseCall(const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) return {text, ""};
  return {text.substr(0, eq), text.substr(eq + 1)};
}

bool Run(const Options& o, std::ostream& out, std::vector<CallResult>* results, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  if (o.comPort < 1 || o.comPort > 255) return fail("COM port number must be 1 to 255");
  if (o.link == Link::serial && o.devicePath.empty()) return fail("no device path for the serial line");

  // Codecs, by name from the codec library.
  XdrCodecLibrary codecs;
  if (!codecs.Load(o.codecLibrary)) return fail("cannot load the codec library " + o.codecLibrary + ": " + codecs.Error());
  SetCodecResolver([&codecs](const std::string& name) { return codecs.Find(name); });
  struct ResolverReset {
    ~ResolverReset() { SetCodecResolver(nullptr); }
  } resolverReset;

  // The call catalogue, and the calls checked against it before the link is opened.
  sim::Catalogue catalogue;
  std::string why;
  if (!catalogue.Load(o.catalogue, &why)) return fail("cannot read the call catalogue " + o.catalogue + ": " + why);
  const std::vector<CallRequest> calls = o.calls.empty() ? DefaultCalls() : o.calls;
  std::set<uint32_t> programs;
  for (const CallRequest& c : calls) {
    CallRow row;
    if (!catalogue.FindByName(c.name, &row)) return fail("call " + c.name + " is not in the call catalogue");
    if (row.program == kPcProgram) return fail("call " + c.name + " is a call from the copier, not to it");
    if (!row.requestType.empty() && codecs.Find(row.requestType) == nullptr)
      return fail("no codec for request type " + row.requestType + " of " + c.name);
    if (!row.responseType.empty() && codecs.Find(row.responseType) == nullptr)
      return fail("no codec for reply type " + row.responseType + " of " + c.name);
    if (row.requestType.empty() != c.requestHex.empty())
      return fail("call " + c.name + (row.requestType.empty() ? " takes no request value"
                                                               : " needs a request value of type " + row.requestType));
    programs.insert(row.program);
  }

  PortSettings ports;
  if (!ports.Make(o.comPort, o.link == Link::serial ? o.devicePath : "/dev/null", &why)) return fail(why);
  std::optional<DriverExtension> extension;
  if (o.link != Link::serial && !(extension = LoadExtension(o, ports.Folder() + "/extension", &why))) return fail(why);

  // Machine services' side: the session controller's thread, the stack, the driver box.
  LinkSession session(&catalogue, o.link == Link::serial ? kConnectionTypeSerial : kConnectionTypeUsb);
  if (!session.Started()) return fail("the session controller's thread did not start");
  CDriverBox box(&session, ConnectToZindle,
                 [&extension](DriverKind kind, CDriverBoxSupport* support) -> std::unique_ptr<CDriverBaseClass> {
                   if (kind == DriverKind::usb && extension) return std::make_unique<CVoskUsbDriver>(support, *extension);
                   return CDriverBox::MakeDriver(kind, support);
                 });
  if (box.ThreadId() == 0) return fail("the driver box did not start");
  session.CreateLayers([&box](const uint8_t* f, uint16_t n, int32_t id) { return box.Transmit(f, n, id); });
  Rpc::Initialize();
  RpcLayer::Process().SetHost(&session);
  std::vector<std::unique_ptr<Delivery>> deliveries;  // outlive the RPC layer's clients
  struct Teardown {
    LinkSession& session;
    CDriverBox& box;
    ~Teardown() {
      Rpc::Shutdown();
      RpcLayer::Process().SetHost(nullptr);
      session.RunOnSession([this] { box.ShutDownDriver(false); });
    }
  } teardown{session, box};

  const std::string where = o.link == Link::serial ? " on " + o.devicePath : std::string();
  if (o.link == Link::serial)
    out << "link: opening COM" << o.comPort << " (" << o.devicePath << ")\n";
  else
    out << "link: opening the " << LinkName(o.link) << " link\n";
  bool started = false;
  session.RunOnSession([&] { started = box.StartDriver(ConnectionInfo(o.link, o.comPort), false); });
  if (!started) return fail(std::string("the driver box could not start the ") + LinkName(o.link) + " link driver" + where);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.linkTimeoutMs);
  while (session.CommunicationState() != commOK) {
    if (session.LastDBStatus() == DBDriverFailure || session.LastDBStatus() == DBUnexpectedClose)
      return fail(std::string("the ") + LinkName(o.link) + " link driver failed" + where);
    if (std::chrono::steady_clock::now() > until)
      return fail("the link did not come up within " + std::to_string(o.linkTimeoutMs) + " ms (no answer to pings?)");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  out << "link: Comm OK\n";

  // The PC's rpcbind and own program, as a session start makes them; a client per program.
  Rpc::ServiceCreate(nullptr, DropIncoming, 0, NET_ADDR_PC, 0, 0, kRpcbindPort);
  Rpc::ServiceCreate(nullptr, DropIncoming, 0, NET_ADDR_PC, kPcProgram, 1, 0);
  for (uint32_t program : programs) {
    if (!Rpc::ClntCreate(o.destination, program, 1, "program " + std::to_string(program)))
      return fail("cannot create the RPC client of program " + std::to_string(program));
  }

  bool allOk = true;
  std::set<uint32_t> bound;  // programs whose rpcbind answer was shown
  auto linkDown = [&session] { return session.CommunicationState() != commOK; };
  std::vector<CallRequest> repeated;
  for (uint32_t i = 0; i < std::max<uint32_t>(o.repeat, 1); ++i) repeated.insert(repeated.end(), calls.begin(), calls.end());
  for (const CallRequest& c : repeated) {
    CallResult r;
    r.name = c.name;
    CallRow row;
    catalogue.FindByName(c.name, &row);
    r.requestType = row.requestType;
    r.replyType = row.responseType;
    RequestValue request;
    std::vector<uint8_t> bytes;
    if (!c.requestHex.empty()) {
      if (!HexBytes(c.requestHex, &bytes)) {
        r.error = "request value is not hex bytes";
      } else {
        request.Decode(codecs.Find(row.requestType), bytes, &r.error);
      }
    }
    if (r.error.empty()) {
      Delivery& delivery = *deliveries.emplace_back(std::make_unique<Delivery>());
      auto* notify = new RpcNotify(&delivery, &Delivery::Deliver, static_cast<void*>(nullptr));
      const auto start = std::chrono::steady_clock::now();
      if (!Rpc::Call(c.name, notify, request.Value(), 0, RpcSerializeBoth)) {
        // Refused before a client took it: the notify is still ours.
        delete notify;
        r.error = "the RPC layer refused the call";
      } else if (RpcNotify* n = delivery.Wait(o.callTimeoutMs, linkDown); n == nullptr) {
        // Still owned by the RPC layer, which frees it at shutdown.
        r.error = linkDown() ? "the link went down" : "no delivery within " + std::to_string(o.callTimeoutMs) + " ms";
      } else {
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::unique_ptr<RpcNotify> done(n);
        if (n->m_eNotifyState == eDataIsValid) {
          r.ok = true;
          r.xml = n->GetResultXml();
        } else {
          r.error = std::string("reply ") + StateName(n->m_eNotifyState);
        }
      }
      CCriticalSectionObj lock(RpcLayer::Process().ClientListLock(), "m_gClientListLock", true);
      if (RpcClient* client = RpcLayer::Process().FindClnt(row.program)) r.remotePort = client->RemotePort();
    }
    if (r.remotePort != 0 && bound.insert(row.program).second)
      out << "rpcbind: program " << row.program << " version 1 is at port " << r.remotePort << "\n";
    out << "<reply call=\"" << XmlEscape(r.name) << "\" program=\"" << row.program << "\" procedure=\""
        << row.procedure << "\" port=\"" << r.remotePort << "\" type=\"" << XmlEscape(r.replyType) << "\"";
    if (r.ok) {
      out << ">" << r.xml << "\n</reply>\n";
    } else {
      out << " error=\"" << XmlEscape(r.error) << "\"/>\n";
      allOk = false;
      if (error->empty()) *error = c.name + ": " + r.error;
    }
    if (results != nullptr) results->push_back(r);
    if (linkDown()) {
      out << "link: down\n";
      if (error->empty()) *error = "the link went down";
      return false;
    }
  }
  return allOk;
}

}  // namespace linkharness
