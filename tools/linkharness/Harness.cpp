/*
 * Drives a copier over a serial, USB or RNDIS link: makes catalogued RPC calls, then file
 * transfers, then a burst of one call, and writes the results to a stream and a report. Run checks
 * options, codecs and call names before it opens the link, waits for the link to come up, and then
 * creates one RPC client per program. Answers arrive as RpcNotify objects on other threads, and
 * Delivery or BurstWaiter takes them over under a lock. Run's local objects depend on each other,
 * so their order of declaration sets the order of the shutdown and must be kept.
 */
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
#include "link/Tftp.h"
#include "link/TimerThread.h"
#include "platform/serial.h"
#include "platform/usb.h"
#include "sim/Catalogue.h"
#include "xmlutil/XmlScanner.h"

namespace linkharness {

using namespace devlink;

namespace {

constexpr uint32_t kPcProgram = 0x20000035;  // the PC's own program (calls from the copier)

// A decimal or hexadecimal byte text to bytes; false for anything else.
bool HexBytes(const std::string& text, std::vector<uint8_t>* bytes) {
  // White space is dropped before the digits are paired, so "1 23 4" reads as the bytes 12 and 34.
  // Nothing is appended to bytes unless the whole text is accepted.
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
    // The codec's free pass releases what the value points to; the root object itself is then
    // freed separately.
    s.Reset(XdrStream::kFree, nullptr, 0);
    proc_(&s, value_);
    std::free(value_);
  }
  bool Decode(XdrProc proc, const std::vector<uint8_t>& bytes, std::string* error) {
    proc_ = proc;
    // The stream's length is 16 bits wide: without this check the cast below would turn 65536
    // bytes into 0.
    if (bytes.size() > 0xFFFF) {
      *error = "request value longer than 65535 bytes";
      return false;
    }
    std::vector<uint8_t> copy = bytes;
    XdrStream s;
    s.Reset(XdrStream::kDecode, copy.data(), static_cast<uint16_t>(copy.size()));
    int ok = proc(&s, nullptr);
    // Stored before the result is checked, so that the destructor also frees a value whose
    // decoding stopped half way.
    value_ = s.m_pRootObject;
    if (ok == 0 || value_ == nullptr) {
      *error = "the request type's codec does not accept the given bytes";
      return false;
    }
    // A codec that consumes 4 of 8 given bytes ends here, so surplus input is reported instead of
    // being silently ignored.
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

  // Takes ownership of the notify. The context is the Delivery itself, which therefore has to live
  // as long as a delivery can still come.
  static void Deliver(void* context, void*, RpcNotify* n) {
    auto* d = static_cast<Delivery*>(context);
    std::lock_guard<std::mutex> hold(d->lock);
    d->notify = n;
    d->cv.notify_all();
  }
  ~Delivery() { delete notify; }  // one that came after its wait gave up
  // Null when nothing came within ms, or when linkDown held first.
  RpcNotify* Wait(uint32_t ms, const std::function<bool()>& linkDown = nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> hold(lock);
    // The wait goes in slices of 20 ms because nothing signals cv when the link is lost; linkDown
    // has to be polled. With ms 0 the loop is not entered and only a notify already delivered is
    // returned.
    while (notify == nullptr && std::chrono::steady_clock::now() < until && !(linkDown && linkDown()))
      cv.wait_for(hold, std::chrono::milliseconds(20), [this] { return notify != nullptr; });
    RpcNotify* n = notify;
    // Ownership passes to the caller. Clearing the slot keeps the destructor from deleting the
    // notify a second time.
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
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/link-harness-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      *error = "cannot make a folder for the port settings";
      return false;
    }
    // Set as soon as the folder exists: a non-empty dir_ is what makes the destructor reset the
    // setting and remove the folder.
    dir_ = pattern;
    std::string file = dir_ + "/ports.ini";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is named as the settings file.
    std::ofstream(file) << "[Ports]\nCOM" << com << "=" << device << "\n";
    win::SetCommPortSettingsFile(file);
    return true;
  }
  ~PortSettings() {
    if (dir_.empty()) return;
    win::SetCommPortSettingsFile("");
    // With an error code remove_all reports a file system error there instead of throwing out of
    // the destructor.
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
  // The setting is written to the copy's own file in the given folder. When LoadCopy gave nothing,
  // ChooseLink is skipped and error keeps what LoadCopy left in it.
  if (ext && !usb::ChooseLink(o.link == Link::rndis ? 2 : 1, copy)) {
    *error = "cannot write " + copy;
    return std::nullopt;
  }
  return ext;
}

// Steady clock time has no calendar meaning; only differences between two values are of use.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts the deliveries of a burst; every notify delivered is kept until the end.
struct BurstWaiter {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::unique_ptr<RpcNotify>> delivered;
  uint32_t valid = 0;
  int64_t lastNs = 0;

  static void Deliver(void* context, void*, RpcNotify* n) {
    auto* w = static_cast<BurstWaiter*>(context);
    std::lock_guard<std::mutex> hold(w->lock);
    // Overwritten by each delivery, so in the end it holds the time of the latest one, valid or
    // not.
    w->lastNs = NowNs();
    if (n->m_eNotifyState == eDataIsValid) ++w->valid;
    // Keeping the notifies alive also keeps their addresses unique. If they were freed here, a new
    // notify could get an old one's address and Delivered would find it wrongly.
    w->delivered.emplace_back(n);
    w->cv.notify_all();
  }
  // Compares addresses only; a true result means the waiter owns n and the caller must not delete
  // it.
  bool Delivered(const RpcNotify* n) {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& d : delivered) {
      if (d.get() == n) return true;
    }
    return false;
  }
  bool WaitFor(size_t count, uint32_t ms) {
    std::unique_lock<std::mutex> hold(lock);
    // Returns at once when count is 0 or already reached; false means that the time ran out with
    // fewer deliveries.
    return cv.wait_for(hold, std::chrono::milliseconds(ms), [&] { return delivered.size() >= count; });
  }
};

// The answers of the PC's client transfers.
struct TransferAnswers : TftpHost {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> texts;
  void PostOutFromCore(const std::string& text) override {
    std::lock_guard<std::mutex> hold(lock);
    // Answers are kept in order of arrival. Run reads texts[i] for transfer i, which holds because
    // it runs transfers one at a time and stops at the first that fails.
    texts.push_back(text);
    cv.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> hold(lock);
    return cv.wait_until(hold, until, [&] { return texts.size() >= count; });
  }
};

// The peer's error line of a transfer, if it sent one.
std::string PeerError(CTFtpClient* t) {
  for (const std::string& line : t->Lines()) {
    // The match asks for a space before "Error", but the returned text starts after it: "x Error
    // Code=2" gives "Error Code=2".
    if (line.find(" Error Code=") != std::string::npos) return line.substr(line.find("Error Code="));
  }
  return std::string();
}

// The copier's side of a transfer closes up to a timer tick after ours; until then it ignores a new
// request.
constexpr auto kTransferGap = std::chrono::milliseconds(1000);

// Checks a call against the catalogue and the codecs; empty when it can be made.
std::string CheckCall(const CallRequest& c, sim::Catalogue& catalogue, XdrCodecLibrary& codecs, CallRow* row) {
  // Fills row as well, which the caller goes on to use for the program number and the types.
  if (!catalogue.FindByName(c.name, row)) return "call " + c.name + " is not in the call catalogue";
  if (row->program == kPcProgram) return "call " + c.name + " is a call from the copier, not to it";
  if (!row->requestType.empty() && codecs.Find(row->requestType) == nullptr)
    return "no codec for request type " + row->requestType + " of " + c.name;
  if (!row->responseType.empty() && codecs.Find(row->responseType) == nullptr)
    return "no codec for reply type " + row->responseType + " of " + c.name;
  // Type and value must both be there or both be missing. A call written as "NAME=" has an empty
  // value and counts as having none.
  if (row->requestType.empty() != c.requestHex.empty())
    return "call " + c.name +
           (row->requestType.empty() ? " takes no request value" : " needs a request value of type " + row->requestType);
  return std::string();
}

// Decodes a call's request value from its hex text (nothing to do without one); false with error.
bool DecodeRequest(const CallRequest& c, const CallRow& row, XdrCodecLibrary& codecs, RequestValue* value,
                   std::string* error) {
  // The value then stays null, and that null is what goes to Rpc::Call for a call without a
  // request.
  if (c.requestHex.empty()) return true;
  std::vector<uint8_t> bytes;
  if (!HexBytes(c.requestHex, &bytes)) {
    *error = "request value is not hex bytes";
    return false;
  }
  return value->Decode(codecs.Find(row.requestType), bytes, error);
}

double Seconds(int64_t fromNs, int64_t toNs) { return static_cast<double>(toNs - fromNs) / 1e9; }
}  // namespace

std::vector<CallRequest> DefaultCalls() {
  // The values are hexadecimal words of four bytes: 00000010 is 16, and 00000127 is 256 + 32 + 7 =
  // 295.
  return {
      {"SMGetSWVersionV1", ""},
      {"SMListPlatformIdsV1", ""},
      {"SMListStatusesV1", "00000001 00000010"},             // client 1, at most 16 statuses
      {"DCPlatformManagerLOAValuesV1", "00000001 00000127"},  // attribute 295: the configuration
  };
}

CallRequest ParseCall(const std::string& text) {
  // Only the first '=' separates. A later one stays in the value, where HexBytes refuses it.
  size_t eq = text.find('=');
  if (eq == std::string::npos) return {text, ""};
  return {text.substr(0, eq), text.substr(eq + 1)};
}

bool Run(const Options& o, std::ostream& out, Report* report, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  Report ignored;
  // Lets the rest of the function fill in a report without asking whether the caller wanted one.
  if (report == nullptr) report = &ignored;
  if (o.comPort < 1 || o.comPort > 255) return fail("COM port number must be 1 to 255");
  if (o.link == Link::serial && o.devicePath.empty()) return fail("no device path for the serial line");
  if (!o.transfers.empty() && !std::filesystem::is_directory(o.folder))
    return fail("no folder for the transferred files (" + o.folder + ")");

  // Codecs, by name from the codec library.
  XdrCodecLibrary codecs;
  if (!codecs.Load(o.codecLibrary)) return fail("cannot load the codec library " + o.codecLibrary + ": " + codecs.Error());
  SetCodecResolver([&codecs](const std::string& name) { return codecs.Find(name); });
  // Declared after codecs and so destroyed before it: the resolver holds a reference to codecs and
  // must be gone first, on every return path.
  struct ResolverReset {
    ~ResolverReset() { SetCodecResolver(nullptr); }
  } resolverReset;

  // The call catalogue, and the calls checked against it before the link is opened.
  sim::Catalogue catalogue;
  std::string why;
  if (!catalogue.Load(o.catalogue, &why)) return fail("cannot read the call catalogue " + o.catalogue + ": " + why);
  // The default calls stand in only when no call, burst or transfer was asked for. With transfers
  // alone, calls stays empty.
  const bool nothingAsked = o.calls.empty() && o.burstCount == 0 && o.transfers.empty();
  const std::vector<CallRequest> calls = nothingAsked ? DefaultCalls() : o.calls;
  std::set<uint32_t> programs;
  // Only names, types and the presence of a value are checked here. A value that does not decode
  // fails its own call later, and the other calls still run.
  for (const CallRequest& c : calls) {
    CallRow row;
    if (std::string e = CheckCall(c, catalogue, codecs, &row); !e.empty()) return fail(e);
    programs.insert(row.program);
  }
  CallRow burstRow;
  // Destroyed before codecs, whose codec its destructor calls. It also outlives teardown, so the
  // value still exists while the RPC layer shuts down.
  RequestValue burstRequest;
  if (o.burstCount != 0) {
    if (std::string e = CheckCall(o.burstCall, catalogue, codecs, &burstRow); !e.empty()) return fail(e);
    // Decoded once, since all calls of the burst share this value.
    if (!DecodeRequest(o.burstCall, burstRow, codecs, &burstRequest, &why)) return fail(o.burstCall.name + ": " + why);
    programs.insert(burstRow.program);
  }

  PortSettings ports;
  if (!ports.Make(o.comPort, o.link == Link::serial ? o.devicePath : "/dev/null", &why)) return fail(why);
  std::optional<DriverExtension> extension;
  if (o.link != Link::serial && !(extension = LoadExtension(o, ports.Folder() + "/extension", &why))) return fail(why);

  // Machine services' side: the session controller's thread, the stack, the driver box.
  LinkSession session(&catalogue, o.link == Link::serial ? kConnectionTypeSerial : kConnectionTypeUsb);
  if (!session.Started()) return fail("the session controller's thread did not start");
  // The lambda refers to extension, which is declared earlier and therefore outlives the box. Only
  // the USB kind with a loaded extension is made here; the rest goes to the default factory.
  CDriverBox box(&session, ConnectToZindle,
                 [&extension](DriverKind kind, CDriverBoxSupport* support) -> std::unique_ptr<CDriverBaseClass> {
                   if (kind == DriverKind::usb && extension) return std::make_unique<CVoskUsbDriver>(support, *extension);
                   return CDriverBox::MakeDriver(kind, support);
                 });
  if (box.ThreadId() == 0) return fail("the driver box did not start");
  ProtocolLayers& layers =
      session.CreateLayers([&box](const uint8_t* f, uint16_t n, int32_t id) { return box.Transmit(f, n, id); });
  Rpc::Initialize();
  RpcLayer::Process().SetHost(&session);
  std::vector<std::unique_ptr<Delivery>> deliveries;  // outlive the RPC layer's clients
  BurstWaiter burst;
  // Declared after deliveries, burst, session and box, so it runs before they are destroyed. The
  // RPC layer goes down first, while the objects its notifies point to still exist; then it loses
  // its host, and last the driver is stopped on the session's thread.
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
  // The next line reads started, so this relies on RunOnSession coming back only after the lambda
  // has run.
  session.RunOnSession([&] { started = box.StartDriver(ConnectionInfo(o.link, o.comPort), false); });
  if (!started) return fail(std::string("the driver box could not start the ") + LinkName(o.link) + " link driver" + where);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.linkTimeoutMs);
  // Polled every 10 ms. A driver that reports failure or an unexpected close ends the wait early
  // instead of using up the time limit.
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
  // Records a failure and lets the run go on. Only the first reason is kept, so error must come in
  // empty or the old text stays.
  auto failed = [&](const std::string& why) {
    allOk = false;
    if (error->empty()) *error = why;
  };
  std::set<uint32_t> bound;  // programs whose rpcbind answer was shown
  auto linkDown = [&session] { return session.CommunicationState() != commOK; };
  std::vector<CallRequest> repeated;
  // A repeat of 0 counts as 1. Calls A and B with repeat 2 run as A B A B, not as A A B B.
  for (uint32_t i = 0; i < std::max<uint32_t>(o.repeat, 1); ++i) repeated.insert(repeated.end(), calls.begin(), calls.end());
  for (const CallRequest& c : repeated) {
    CallResult r;
    r.name = c.name;
    CallRow row;
    catalogue.FindByName(c.name, &row);
    r.requestType = row.requestType;
    r.replyType = row.responseType;
    RequestValue request;
    if (DecodeRequest(c, row, codecs, &request, &r.error)) {
      // Each Delivery is allocated on its own, so its address, which the notify keeps, does not
      // change when the vector grows.
      Delivery& delivery = *deliveries.emplace_back(std::make_unique<Delivery>());
      auto* notify = new RpcNotify(&delivery, &Delivery::Deliver, static_cast<void*>(nullptr));
      const auto start = std::chrono::steady_clock::now();
      // A refusal can leave the notify in either of two places, and a wait of 0 ms tells which.
      // Exactly one pointer is deleted, and one taken from the Delivery is no longer freed by it.
      if (!Rpc::Call(c.name, notify, request.Value(), 0, RpcSerializeBoth)) {
        // Refused: before a client took it (still ours), or by the client, which delivered it.
        RpcNotify* delivered = delivery.Wait(0);
        delete (delivered != nullptr ? delivered : notify);
        r.error = "the RPC layer refused the call";
      } else if (RpcNotify* n = delivery.Wait(o.callTimeoutMs, linkDown); n == nullptr) {
        // Still owned by the RPC layer, which frees it at shutdown.
        r.error = linkDown() ? "the link went down" : "no delivery within " + std::to_string(o.callTimeoutMs) + " ms";
      } else {
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Frees the notify at the end of this branch, after the XML has been copied into the
        // result.
        std::unique_ptr<RpcNotify> done(n);
        if (n->m_eNotifyState == eDataIsValid) {
          r.ok = true;
          r.xml = n->GetResultXml();
        } else {
          r.error = std::string("reply ") + StateName(n->m_eNotifyState);
        }
      }
      // Held to the end of this block, so the client list stays locked while the found client's
      // port is read.
      CCriticalSectionObj lock(RpcLayer::Process().ClientListLock(), "m_gClientListLock", true);
      if (RpcClient* client = RpcLayer::Process().FindClnt(row.program)) r.remotePort = client->RemotePort();
    }
    // Port 0 counts as not known yet. The insert succeeds once per program, so repeated calls do
    // not print the line again.
    if (r.remotePort != 0 && bound.insert(row.program).second)
      out << "rpcbind: program " << row.program << " version 1 is at port " << r.remotePort << "\n";
    out << "<reply call=\"" << XmlEscape(r.name) << "\" program=\"" << row.program << "\" procedure=\""
        << row.procedure << "\" port=\"" << r.remotePort << "\" type=\"" << XmlEscape(r.replyType) << "\"";
    if (r.ok) {
      out << ">" << r.xml << "\n</reply>\n";
    } else {
      out << " error=\"" << XmlEscape(r.error) << "\"/>\n";
      failed(c.name + ": " + r.error);
    }
    report->calls.push_back(r);
    // A lost link ends the run here: the remaining calls, the transfers and the burst are not
    // tried. An earlier failure stays as the reported error.
    if (linkDown()) {
      out << "link: down\n";
      if (error->empty()) *error = "the link went down";
      return false;
    }
  }

  if (!o.transfers.empty()) {
    // The PC's transfer service, with the timer thread that machine services run for it.
    SimulatedTimerThread timers;
    TransferAnswers answers;
    TftpService files(layers.transport.get(), timers.Clock(), o.folder, &answers);
    for (size_t i = 0; i < o.transfers.size(); ++i) {
      const Transfer& t = o.transfers[i];
      if (i != 0) std::this_thread::sleep_for(kTransferGap);
      TransferResult& r = report->transfers.emplace_back();
      r.transfer = t;
      FtpRequest request;
      request.command = t.put ? kFtpPut : kFtpGet;
      // Source and destination follow the direction: a put reads the local file and writes the
      // remote one, a get does the reverse.
      request.source = t.put ? t.local : t.remote;
      request.destination = t.put ? t.remote : t.local;
      request.mode = t.mode;
      request.peerAddress = o.destination;
      const std::string text = "<TarnelRequest>RunFTPCommand</TarnelRequest>";
      // One deadline covers both the transfer and the wait for its answer, so a slow transfer
      // leaves less time for the answer.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.transferTimeoutMs);
      r.startNs = NowNs();
      CTFtpClient* transfer = files.CreateFtpClient(request, text, kFtpRoleClient, 0);
      // The last block's passage is the end of the transfer; the answer comes after its closing wait.
      while (transfer->Incomplete() && transfer->GetState() < CTFtpClient::kClosing && r.error.empty()) {
        r.error = PeerError(transfer);
        if (std::chrono::steady_clock::now() > limit) r.error = "no end within the time limit";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      r.endNs = NowNs();
      bool succeeded = !transfer->Incomplete();
      // One answer is expected per transfer, so transfer i waits until i + 1 have come in.
      if (r.error.empty() && !answers.WaitFor(i + 1, limit)) r.error = "no answer within the time limit";
      if (r.error.empty()) {
        std::lock_guard<std::mutex> hold(answers.lock);
        // Success needs both signs: the transfer is no longer incomplete, and its answer text says
        // so.
        succeeded = succeeded && answers.texts[i].find(">ftp_success<") != std::string::npos;
      }
      if (r.error.empty() && !succeeded) {
        r.error = "the transfer failed:";
        for (const std::string& line : transfer->Lines()) r.error += " " + line + ";";
      }
      r.ok = r.error.empty();
      std::error_code ec;
      r.bytes = std::filesystem::file_size(files.PathOf(t.local), ec);
      // On an error file_size returns the largest possible value, which must not be reported as a
      // size.
      if (ec) r.bytes = 0;
      // The transfer pointer is not used after this call; the lines needed for an error text were
      // copied above.
      files.Reap();
      out << "tftp: " << (t.put ? "put " : "get ") << t.remote << (t.put ? " from " : " to ") << t.local << ": ";
      if (r.ok) {
        out << r.bytes << " bytes in " << Seconds(r.startNs, r.endNs) << " s\n";
      } else {
        out << r.error << "\n";
        failed("tftp " + t.remote + ": " + r.error);
        break;  // the failed transfer holds the single slot until it has closed
      }
    }
  }
  // Also runs after a failed call or transfer, since those only record their error.
  if (o.burstCount != 0) {
    // Every call handed over at once; the RPC client sends them one after the other.
    BurstResult& b = report->burst;
    b.name = o.burstCall.name;
    b.count = o.burstCount;
    b.startNs = NowNs();
    // Counts the notifies that have been or will be delivered. Calls refused without a delivery
    // are left out, or the wait below would always run to its time limit.
    uint32_t handed = 0;
    for (uint32_t i = 0; i < o.burstCount; ++i) {
      auto* notify = new RpcNotify(&burst, &BurstWaiter::Deliver, static_cast<void*>(nullptr));
      if (Rpc::Call(o.burstCall.name, notify, burstRequest.Value(), 0, RpcSerializeBoth)) {
        ++handed;
      } else if (burst.Delivered(notify)) {
        ++handed;  // refused by the client, which delivered it as failed
      } else {
        // No client took this one, so it is still owned here.
        delete notify;
      }
    }
    // The call time limit applies to the whole burst from this point on, not to each call.
    const bool allDelivered = burst.WaitFor(handed, o.callTimeoutMs);
    {
      // After a time-out deliveries can still be coming in, so the counters are read under the
      // lock.
      std::lock_guard<std::mutex> hold(burst.lock);
      b.answered = burst.valid;
      b.endNs = burst.lastNs;
    }
    if (!allDelivered) {
      b.error = "not every call was delivered within " + std::to_string(o.callTimeoutMs) + " ms";
    } else if (b.answered != b.count) {
      b.error = std::to_string(b.count - b.answered) + " calls failed";
    }
    out << "burst: " << b.answered << " of " << b.count << " " << b.name << " calls answered";
    // lastNs is still 0 when nothing was delivered; the duration is then left out.
    if (b.endNs > b.startNs) out << " in " << Seconds(b.startNs, b.endNs) << " s";
    out << "\n";
    if (!b.error.empty()) failed("burst of " + b.name + ": " + b.error);
  }

  return allOk;
}

}  // namespace linkharness
