#include "ui/MainDialog.h"

#include <cstdio>
#include <strings.h>

#include <QHostAddress>
#include <QTcpSocket>

#include "common/Logger.h"
#include "ui/Texts.h"
#include "ui/Trays.h"
#include "platform/thread.h"
#include "platform/xml.h"
#include "xmlutil/XmlDomHelpers.h"

namespace ui {

namespace {

void Trace(const std::string& info, const std::string& msg = {}) {
  PostLogMessage(LOG_TYPE_TRACE, info, msg.empty() ? nullptr : msg.c_str());
}
void Error(const std::string& info, const std::string& msg = {}) {
  PostLogMessage(LOG_TYPE_ERROR, info, msg.empty() ? nullptr : msg.c_str());
}
template <typename... A>
std::string Printf(const char* fmt, A... a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a...);
  return buf;
}
FormatArg M(const std::string& s) { return FormatArg::Markup(s); }

constexpr const char* kDecl = "<?xml version='1.0' encoding='UTF-8' ?>\n";

std::string Request(const char* type, const std::string& element) {
  return std::string(kDecl) + "<client-request request-type='" + type + "'>\n    " + element +
         "\n</client-request>\n";
}

// Language strings of the job's progress and the stapling list.
constexpr int kUndescribedReason = 117, kUnnumberedJobRefused = 118, kLinkLostJobStopped = 119;
constexpr int kLangProgress = 10161, kLangBypassInUse = 10162, kLangErrorsDefault = 10159,
              kLangTerminatedDefault = 10160, kLangStaplingNone = 10163, kLangStapling1 = 10164,
              kLangStapling2 = 10165, kLangAccountRefused = 10157, kLangAccountAccepted = 10158;

const struct {
  const char* word;
  int id;
} kJobStateTexts[] = {
    {"Waiting for information", 10110}, {"unknown", 10111},   {"pending", 10112},
    {"processing", 10113},              {"scanning", 10114},  {"printing", 10115},
    {"Wait For Client", 10116},         {"paused", 10117},    {"completed", 10118},
    {"completed - errors", 10119},      {"completed - terminated", 10120},
    {"cancelled", 10121},               {"held", 10122},
};

}  // namespace

// ---- requests --------------------------------------------------------------------------------

namespace requests {
std::string PaperTrayConfig(int id, int x, int y, int color, int type) {
  return Request("paper-tray-config",
                 Printf("<paper-tray-config id='%d' x='%d' y='%d' color='%d' type='%d' />", id, x, y,
                        color, type));
}
std::string CopyJobDelete(int jobId) {
  return Request("copy-job-status", Printf("<copy-job-status action='delete' jobid='%d' />", jobId));
}
std::string TripleAQuery(int jobId) {
  return Request("triplea-query", Printf("<triplea-query-mode action='check' jobid='%d' />", jobId));
}
std::string TripleAAccount(const std::string& pin) {
  return Request("triplea-account",
                 "<triplea-account action='check' pin='" + EscapeForSpeech(pin) + "' />");
}
std::string MachineConfig() { return Request("machine-config-request", "<machine-config-request />"); }
std::string TraysMediaSizeRange() { return Request("trays-mediasize-range", "<trays-mediasize-range />"); }
}  // namespace requests

// ---- attribute readers -----------------------------------------------------------------------

bool GetXmlAttrInt(const xml::Node& node, const char* name, int& value) {
  if (!node) throw xml::DomError(xml::kEPointer, "null node");
  auto v = node.getAttribute(name);
  if (!v) {
    value = -1;
    return false;
  }
  const char* p = v->c_str();
  char* end = nullptr;
  long long n = std::strtoll(p, &end, 10);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (end == p || *end != '\0') throw xml::DomError(xml::kTypeMismatch, "not a number: " + *v);
  if (n < INT32_MIN || n > INT32_MAX) throw xml::DomError(xml::kOverflow, "out of range: " + *v);
  value = static_cast<int>(n);
  return true;
}

bool GetXmlAttrString(const xml::Node& node, const char* name, std::string& text) {
  if (!node) throw xml::DomError(xml::kEPointer, "null node");
  auto v = node.getAttribute(name);
  text = v ? *v : std::string();
  return v.has_value();
}

// ---- job records -----------------------------------------------------------------------------

void CRequiredResources::Reset() {
  media.clear();
  for (auto& t : trays) t = Pair{};
  staples = Pair{};
}

void CRequiredResources::Dump() const {
  std::string text = "Dumping Required Resources...\n";
  auto line = [&](const std::string& what, const Pair& p) {
    text += Printf("    %s   Required: %-3s   Present: %-3s\n", what.c_str(), p.required ? "Yes" : "No",
                   p.present ? "Yes" : "No");
  };
  line("Staples", staples);
  for (int t = 0; t < kTrayCount; ++t) line(Printf("Tray %d", t), trays[t]);
  text += "End of dump.";
  Trace(text);
}

void CJobInfo::Reset(const CTexts& texts) {
  if (jobId > 0 && !numbersGone) previousJobId = jobId;
  numbersGone = false;
  statusWord = "Waiting for information";
  jobId = documentId = requested = completed = originals = trayInUse = 0;
  UpdateStatusText(texts);
}

void CJobInfo::UpdateStatusText(const CTexts& texts) {
  for (const auto& r : kJobStateTexts)
    if (statusWord == r.word) {
      statusText = texts.LoadLanguageString(r.id);
      return;
    }
}

// ---- connection ------------------------------------------------------------------------------

CTolviDlgModel::CTolviDlgModel(CTolviAppData& app, IMainWindow& window) : app_(app), window_(window) {
  app_.m_pMainDlg = this;
  announceTimer_.setSingleShot(true);
  QObject::connect(&announceTimer_, &QTimer::timeout, [this] { OnAnnounceTimer(); });
  m_jobInfo.UpdateStatusText(Texts());
}

CTolviDlgModel::~CTolviDlgModel() {
  delete farewell_;
  if (socket_) {
    socket_->Close();
    delete socket_;
    socket_ = nullptr;
  }
  if (app_.m_pMainDlg == this) app_.m_pMainDlg = nullptr;
}

void CTolviDlgModel::CreateSocket() {
  if (socket_) return;
  socket_ = new CTalkySocket([this](const std::string& m) { ProcessReceivedData(m); },
                             [this] {
                               // The bridge closed: count as disconnected so that the
                               // connect timer starts the bridge and connects again.
                               ConnectionLost();
                               DropSocket();
                               SetConnectionStatus(1, false);
                               window_.UpdateControls();
                             });
}

void CTolviDlgModel::ConnectToBridge(const std::string& host, int port, std::function<void(bool)> done) {
  CreateSocket();
  socket_->Connect(host, port, [this, done](bool ok) {
    if (ok) {
      m_bDroppedByUs = false;
      m_nConnectAttempts = 0;
      SetConnectionStatus(2, false);
    } else {
      ++m_nConnectAttempts;
      Trace(Printf("Unable to connect to client, attempt %d", m_nConnectAttempts));
    }
    if (done) done(ok);
  });
}

void CTolviDlgModel::ConnectionLost() {
  // Nothing will report the end of a job in progress, and the next job must not wait for it: it
  // is given up, and the user hears that the link went (the copier reported nothing), with the
  // copies made so far once the job has told them.
  if (m_nJobState != 0) {
    Trace(Printf("job %d lost with the bridge", m_jobInfo.jobId));
    std::string said = Texts().IniString(kLinkLostJobStopped);
    if (m_jobInfo.jobId > 0) {
      if (!said.empty() && said.back() == '.') said.pop_back();
      said = JobProgressText(said);
    }
    Speech().SayText(said, 6, 80, 1, true, 10);
  }
  m_nJobState = 0;
  m_jobInfo.ForgetJobNumbers();
  if (m_bPausePending) {
    announceTimer_.stop();
    m_bPausePending = false;
  }
  m_nAccountingMode = 0;
  // The number asked for can no longer be sent: the dialog goes with the connection.
  if (userNumberOpen_) window_.CloseTripleA();
}

void CTolviDlgModel::DropSocket() {
  if (!socket_) return;
  CTalkySocket* s = socket_;
  socket_ = nullptr;
  ++connection_;
  s->Close();
  s->deleteLater();
}

bool CTolviDlgModel::EndStartedBridge(const std::string& host, int port, std::function<bool()> bridgeRuns,
                                      int limitMs) {
  if (!socket_ || socket_->IsConnected() || farewell_ || !bridgeRuns || !bridgeRuns()) return false;
  DropSocket();
  farewellHost_ = host;
  farewellPort_ = port;
  farewellBridgeRuns_ = std::move(bridgeRuns);
  farewellDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  farewell_ = new QTcpSocket;
  QObject::connect(farewell_, &QTcpSocket::connected, farewell_, [this] {
    Trace("Closing: ended the session of the bridge started");
    FarewellDone();
  });
  QObject::connect(farewell_, &QTcpSocket::errorOccurred, farewell_, [this] {
    if (!farewellBridgeRuns_()) {
      FarewellDone();  // it ended on its own
      return;
    }
    if (std::chrono::steady_clock::now() < farewellDeadline_) {
      QTimer::singleShot(100, farewell_, [this] { FarewellAttempt(); });
      return;
    }
    PostLogMessage(LOG_TYPE_ERROR, "Closing: the bridge started could not be reached to end its session",
                   farewell_->errorString().toStdString());
    FarewellDone();
  });
  FarewellAttempt();
  return true;
}

void CTolviDlgModel::FarewellAttempt() {
  farewell_->abort();
  farewell_->connectToHost(QHostAddress(QString::fromStdString(farewellHost_)), static_cast<quint16>(farewellPort_));
}

void CTolviDlgModel::FarewellDone() {
  QTcpSocket* s = farewell_;
  farewell_ = nullptr;
  s->disconnect();
  s->abort();
  s->deleteLater();
}

long long CTolviDlgModel::SendRequest(const std::string& text) {
  return socket_ ? socket_->SendText(text) : -1;
}

void CTolviDlgModel::SetConnectionStatus(int state, bool announce) {
  if (announce) window_.StatusPane().ClearMessage(2);
  m_nConnectionState = state;
  if (m_bDroppedByUs) return;
  std::string text = Texts().IniString(2200 + state);
  window_.StatusPane().ShowMessage(text, announce ? 5 : 0, true, 2, 60, 1, true);
  Trace(Printf("Connection status set to %d (", state) + text + ")");
}

void CTolviDlgModel::RequestConfig() {
  if (!socket_) {
    Error("RequestConfig called with no open socket");
    return;
  }
  std::string text = requests::MachineConfig();
  Trace("Submitting config request", text);
  socket_->SendText(text);
}

void CTolviDlgModel::RequestTraysMediaSizeRange() {
  app_.ClearMediaSizeRanges();
  if (socket_) socket_->SendText(requests::TraysMediaSizeRange());
}

bool CTolviDlgModel::UsesMediaSizeRanges() const {
  const std::string b = app_.m_pConfig ? app_.m_pConfig->m_strBrand : "B";
  return b == "J" || b == "N" || b == "M";
}

// ---- intake ----------------------------------------------------------------------------------

void CTolviDlgModel::ProcessReceivedData(const std::string& text) {
  xml::Document doc = xml::Document::Create();
  doc.setProperty("SelectionLanguage", "XPath");
  if (!doc.loadXML(text)) {
    Error("Load XML failed!", text);
    return;
  }
  xml::Node root = doc.documentElement();
  const std::string name = root ? root.nodeName() : std::string();
  if (name == "info") return;
  if (name != "machine-message") {
    Error("ProcessReceivedData: I don't understand!", text);
    return;
  }
  using Handler = void (CTolviDlgModel::*)(const xml::Document&, const std::string&);
  static const struct {
    const char* type;
    Handler handler;
  } kHandlers[] = {
      {"machine-status", &CTolviDlgModel::ProcessMachineStatus},
      {"machine-config", &CTolviDlgModel::ProcessMachineConfig},
      {"job-status", &CTolviDlgModel::ProcessJobStatus},
      {"status-message", &CTolviDlgModel::ProcessStatusMessage},
      {"job-validation", &CTolviDlgModel::ProcessJobValidation},
      {"tray-state", &CTolviDlgModel::ProcessTrayState},
      {"system-mode", &CTolviDlgModel::ProcessSystemMode},
      {"copyPolicy", &CTolviDlgModel::ProcessCopyPolicy},
      {"triplePolicy", &CTolviDlgModel::ProcessTriplePolicy},
      {"trays-mediasize-range-response", &CTolviDlgModel::ProcessMediaSizeRange},
      {"err-return", &CTolviDlgModel::ProcessErrReturn},
  };
  const std::string type = root.getAttribute("type").value_or("");
  for (const auto& h : kHandlers) {
    if (type != h.type) continue;
    try {
      (this->*h.handler)(doc, text);
    } catch (const xml::DomError& e) {
      // A value that is not a number: the message is dropped.
      Error(std::string("ProcessReceivedData: bad value in ") + h.type + " (" + e.what() + ")", text);
    }
    return;
  }
}

// ---- handlers --------------------------------------------------------------------------------

void CTolviDlgModel::ProcessMachineStatus(const xml::Document& doc, const std::string& text) {
  xml::Node n = doc.selectSingleNode("//*/machine-status");
  std::string status;
  if (!n) {
    Error("bad machine-status message", text);
    return;
  }
  if (!GetXmlAttrString(n, "status", status)) {
    Error("bad machine-status message - no status attribute", text);
    return;
  }
  Trace("machine-status " + status);
  if (status == "ready") {
    m_jobInfo.ForgetJobNumbers();
    SetConnectionStatus(3, false);
    RequestConfig();
  } else if (status == "not-responding") {
    ConnectionLost();
    Speech().StopSpeech(0);
    SetConnectionStatus(0, false);
    window_.CloseSubDialog();
    if (window_.CurrentTab() != 0) window_.SelectTab(0, false);
    window_.RefreshControls(false, false, false);
    window_.SetFocusTo(IMainWindow::kExitButton, false);
    m_bDroppedByUs = true;
    DropSocket();
    SetConnectionStatus(1, false);
  } else {
    Error("Unrecognized machine status", text);
  }
}

void CTolviDlgModel::ProcessMachineConfig(const xml::Document& doc, const std::string& text) {
  CTrayTable old;
  CopyTrayTable(old, app_.m_trays);
  xml::NodeList trays = doc.selectNodes("//*/*/*/tray");
  if (trays.length() == 0) {
    Error("Got empty tray config!", text);
  } else {
    Trace("Got tray config", text);
    ResetTrayTable(app_.m_trays);
    for (size_t i = 0; i < trays.length(); ++i) {
      xml::Node t = trays.item(i);
      int id, w, h, type, colour, prio, assign;
      GetXmlAttrInt(t, "id", id);
      GetXmlAttrInt(t, "width", w);
      GetXmlAttrInt(t, "height", h);
      GetXmlAttrInt(t, "paper-type", type);
      GetXmlAttrInt(t, "paper-color", colour);
      GetXmlAttrInt(t, "priority", prio);
      GetXmlAttrInt(t, "assignment", assign);
      if (id < 0 || id >= kTrayCount) continue;
      CTray& r = app_.m_trays[id];
      r.id = id;
      r.width = w;
      r.height = h;
      r.paperType = type;
      r.paperColor = colour;
      r.priority = prio;
      r.assignment = assign;
      r.flags = 0;
    }
    window_.StatusPane().UpdateTrayFlags();
    // The user's tray, the automatic one included, stays chosen while the list still offers it,
    // also after the connection came back; a tray gone is replaced by the list's default, said.
    IComboBox& list = window_.List(IMainWindow::kPaperTrayList);
    const int chosen = list.GetCurSel() >= 0 ? list.GetItemData(list.GetCurSel()) : -1;
    bool kept;
    if (m_nConnectionState == 5) {
      const int flags = list.GetTrayFlags() >= 0 ? list.GetTrayFlags() : kFillNoInserter | kFillAutoTray;
      kept = FillTrayCombo(app_, list, app_.m_trays, true, flags);
      auto dump = [](const CTray& t) {
        return Printf("Dumping Tray %d, w %d, h %d, type %d, color %d, priority %d, assignment %d, flags %d, state %d",
                      t.id, t.width, t.height, t.paperType, t.paperColor, t.priority, t.assignment, t.flags,
                      t.state);
      };
      for (int t = 0; t < kTrayCount; ++t) {
        const CTray &a = old[t], &b = app_.m_trays[t];
        if (a.id == b.id && a.width == b.width && a.height == b.height && a.paperType == b.paperType &&
            a.paperColor == b.paperColor)
          continue;
        Trace(dump(a));
        Trace(dump(b));
        std::string desc;
        GetTrayDescription(app_, t, desc, 1);
        Speech().SayText(desc, 8, 20, 1, false, 10);
      }
    } else {
      SetConnectionStatus(5, true);
      window_.UpdateControls();
      kept = FillTrayCombo(app_, list, app_.m_trays, true, kFillNoInserter | kFillAutoTray);
    }
    const int now = list.GetCurSel() >= 0 ? list.GetItemData(list.GetCurSel()) : -1;
    if (chosen != -1 && !kept && now != chosen) {
      std::string name;
      if (now >= 0) GetTrayNameForSentence(app_, now, name, false);
      Speech().SayText(now >= 0 ? Texts().FormatString(31, {M(name)}) : Texts().IniString(2101), 8, 20, 1, false, 10);
    }
  }
  bool finisherAbsent = true;
  if (xml::Node f = doc.selectSingleNode("//*/*/finisher-config")) {
    std::string absent;
    GetXmlAttrString(f, "absent", absent);
    finisherAbsent = strcasecmp(absent.c_str(), "yes") == 0;
  } else {
    Trace("Can't find finisher-config");
  }
  IComboBox& stapling = window_.List(IMainWindow::kStaplingList);
  stapling.ResetContent();
  stapling.AddString(Texts().LoadLanguageString(kLangStaplingNone));
  if (!finisherAbsent) {
    stapling.AddString(Texts().LoadLanguageString(kLangStapling1));
    stapling.AddString(Texts().LoadLanguageString(kLangStapling2));
  }
  stapling.SetCurSel(0);
}

void CTolviDlgModel::ProcessStatusMessage(const xml::Document& doc, const std::string& text) {
  xml::Node n = doc.selectSingleNode("//*/status-message");
  if (!n) {
    Error("bad status-message", text);
    return;
  }
  std::string state, what;
  GetXmlAttrString(n, "state", state);
  if (state == "clearall") {
    window_.StatusPane().RemoveAllMessages();
    return;
  }
  int chain, link, ext;
  if (!GetXmlAttrInt(n, "chain", chain) || !GetXmlAttrInt(n, "link", link) ||
      !GetXmlAttrInt(n, "extension", ext) || !GetXmlAttrString(n, "text", what)) {
    Error("bad status-message", text);
    return;
  }
  const CStatusMap* row = FindStatusMapEntry(app_.Machine().GetStatusMap(), chain, link, ext);
  if (!row) {
    Trace(Printf("ProcessStatusMessage - can't find cle %d-%d-%d in map (msg was ", chain, link, ext) + what + ")",
          text);
    return;
  }
  Trace(Printf("ProcessStatusMessage - Got CLE %d-%d-%d status ", chain, link, ext) + state + " - " + what, text);
  const bool listed = !(row->flags & kStatusNotListed) && !m_bDroppedByUs;
  const bool hasTray = row->tray >= 0 && row->tray < kTrayCount;
  if (state == "set" || state == "SCSset") {
    if (listed) {
      CStatusMessage msg{chain, link, ext, 50, row->textId, row->clearTextId, row->flags, row->tray, false,
                         CutUtf8(what, kStatusDescriptionMax)};
      if (window_.CurrentTemplateId() != IMainWindow::kMainTemplate) {
        msg.textId = row->altTextId ? row->altTextId : row->textId;
        msg.alternative = true;
      }
      window_.StatusPane().AddMessage(msg);
      if (hasTray) ApplyStatusFlags(app_.m_trays, row->tray, row->flags);
    }
    DispatchStatusCode(*row, true);
  } else {
    if (listed) {
      window_.StatusPane().RemoveMessage(chain, link, ext);
      if (hasTray) window_.StatusPane().UpdateTrayFlags();
    }
    DispatchStatusCode(*row, false);
  }
  window_.UpdateControls();
}

void CTolviDlgModel::DispatchStatusCode(const CStatusMap& row, bool set) {
  app_.Machine().ProcessStatusCode(row, set);
  // The not-ready mark only tells what a listed row means; the dialogs act on the others.
  if ((row.flags & ~kStatusNotReady) == 0) return;
  IDialogView* current = window_.CurrentDialog();
  if (current) current->OnStatusChange(row, set);
  if (current != &window_) window_.OnStatusChange(row, set);
}

void CTolviDlgModel::ProcessTrayState(const xml::Document& doc, const std::string& text) {
  xml::Node n = doc.selectSingleNode("//*/tray-state");
  if (!n) {
    Error("Malformed tray-state, can't find tray-state node", text);
    return;
  }
  int tray, state;
  if (!GetXmlAttrInt(n, "tray", tray)) Error("Malformed tray-state, can't find tray attribute", text);
  if (!GetXmlAttrInt(n, "state", state)) Error("Malformed tray-state, can't find state attribute", text);
  if (tray >= 0 && tray < kTrayCount) {
    app_.m_trays[tray].state = state;
    Trace(Printf("Setting tray %d to state %d", tray, state));
  }
}

void CTolviDlgModel::ProcessSystemMode(const xml::Document& doc, const std::string& text) {
  int mode;
  if (!GetXmlAttrInt(doc.documentElement(), "mode", mode)) {
    Error("system-mode without mode; dropped", text);
    return;
  }
  m_nSystemMode = mode;
  window_.ApplySystemMode(mode);
  Trace(Printf("System mode set to %d", mode));
}

void CTolviDlgModel::ProcessErrReturn(const xml::Document&, const std::string& text) {
  Trace("got error return", text);
  if (m_nJobState == 0) return;
  Speech().SayString(98, 6, 80, 1, true, 10);
  m_nJobState = 0;
  window_.UpdateControls();
}

void CTolviDlgModel::ProcessJobValidation(const xml::Document& doc, const std::string& text) {
  if (!doc.selectSingleNode("//*/job-validation")) return;
  Trace("got job validation", text);
  xml::Node details = doc.selectSingleNode("//*/*/details");
  if (!details) return;
  int jve;
  GetXmlAttrInt(details, "jve", jve);
  if (jve == 25) return;
  // A reason without a text of its own is said as one the copier did not describe.
  std::string reason;
  if (jve < 0 || jve > 99 || !Texts().LoadIniString(2800 + jve, reason, false)) reason = Texts().IniString(kUndescribedReason);
  // A job the copier refused before numbering it is not named by a number.
  int jobId = m_jobInfo.jobId;
  if (jobId == 0) GetXmlAttrInt(details, "jobid", jobId);
  const std::string said = jobId > 0 ? Texts().FormatString(69, {jobId, jve, M(reason)})
                                     : Texts().FormatString(kUnnumberedJobRefused, {jve, M(reason)});
  Speech().SayText(said, 6, 80, 1, true, 10);
  window_.StatusPane().ClearMessage(8);
  m_nJobState = 0;
  window_.UpdateControls();
}

void CTolviDlgModel::ProcessMediaSizeRange(const xml::Document& doc, const std::string&) {
  xml::NodeList values = doc.selectNodes("//value");
  for (size_t i = 0; i < values.length(); ++i) {
    xml::Node v = values.item(i);
    Trace("ProcessMediaSizeRange", v.xml());
    int tray = GetXmlNodeInt(v, "trayNumber");
    int maxFeed = GetXmlNodeInt(v, "acceptableRange/maxSize/feedDirection");
    int maxCross = GetXmlNodeInt(v, "acceptableRange/maxSize/crossFeedDirection");
    int minFeed = GetXmlNodeInt(v, "acceptableRange/minSize/feedDirection");
    int minCross = GetXmlNodeInt(v, "acceptableRange/minSize/crossFeedDirection");
    if (tray < 0 || tray >= kTrayCount) continue;
    app_.m_maxRanges[tray] = std::make_unique<CMediaSizeRange>(CMediaSizeRange{maxCross, maxFeed, {}});
    app_.m_minRanges[tray] = std::make_unique<CMediaSizeRange>(CMediaSizeRange{minCross, minFeed, {}});
  }
  DumpMediaSizeRanges(app_);
}

void CTolviDlgModel::SendTripleAAccount(const std::string& pin) {
  if (!socket_) return;
  socket_->SendText(requests::TripleAAccount(pin));
  Trace("triplea-account request sent");
}

void CTolviDlgModel::ProcessCopyPolicy(const xml::Document& doc, const std::string& text) {
  int policy;
  if (!GetXmlAttrInt(doc.documentElement(), "authPolicy", policy)) {
    Error("copyPolicy without authPolicy; dropped", text);
    return;
  }
  Trace(Printf("authPolicy %d", policy));
  if (policy == m_nAccountingMode) return;
  // Stored before the dialog runs, so that a repeat arriving during it does not open another.
  m_nAccountingMode = policy;
  if (policy == 1) {
    Speech().StopSpeech(0);
    Speech().SayString(105, 3, 60, 2, false, 0);
    AskForUserNumber();
  }
}

void CTolviDlgModel::AskForUserNumber() {
  userNumberFor_ = connection_;
  if (userNumberOpen_) {
    Trace("the user-number dialog is open already");
    return;
  }
  userNumberOpen_ = true;
  // The dialog's modal loop must not run inside the socket's notification: messages go on being
  // handled while it is open, and the socket may go meanwhile.
  QTimer::singleShot(0, &queued_, [this] {
    if (userNumberFor_ != connection_) {
      userNumberOpen_ = false;
      Trace("user number not asked for: the bridge that asked for it is gone");
      return;
    }
    std::string pin;
    const bool ok = window_.RunTripleA(pin);
    userNumberOpen_ = false;
    if (!ok) return;
    if (!socket_ || userNumberFor_ != connection_) {
      Trace("user number not sent: the bridge that asked for it is gone");
      return;
    }
    Trace("user number entered");
    SendTripleAAccount(pin);
  });
}

void CTolviDlgModel::ProcessTriplePolicy(const xml::Document& doc, const std::string& text) {
  int status, account;
  if (!GetXmlAttrInt(doc.documentElement(), "TripleAReturnStatus", status) ||
      !GetXmlAttrInt(doc.documentElement(), "accountNumber", account)) {
    Error("triplePolicy without its attributes; dropped", text);
    return;
  }
  Speech().StopSpeech(0);
  if (status != 0) {
    Trace(Printf("TripleAReturnStatus %d", status));
    Speech().SayText(Texts().LoadLanguageString(kLangAccountRefused), 4, 40, 3, false, 0);
    AskForUserNumber();
  } else {
    Speech().SayText(Texts().LoadLanguageString(kLangAccountAccepted), 4, 40, 3, false, 0);
  }
}

// ---- job status ------------------------------------------------------------------------------

std::string CTolviDlgModel::JobProgressText(const std::string& lead) {
  const CJobInfo& j = m_jobInfo;
  const bool one = j.completed == 1;
  if (j.trayInUse == 0)
    return Texts().FormatString(!one ? 85 : j.requested == 1 ? 87 : 86, {M(lead), j.completed, j.requested, j.jobId});
  std::string tray;
  GetTrayName(app_, j.trayInUse, tray, false);
  return Texts().FormatString(!one ? 24 : j.requested == 1 ? 26 : 25,
                              {M(lead), j.completed, j.requested, M(tray), j.jobId});
}

void CTolviDlgModel::ProcessJobStatus(const xml::Document& doc, const std::string& text) {
  if (m_nJobState == 0) {
    Trace("ignoring job status, since we aren't running a job", text);
    return;
  }
  // The bridge reports the last job's details again when a tray changes, also once the next job
  // is started and before its first status: that is not the new job's end.
  if (m_jobInfo.previousJobId > 0) {
    int id = -1;
    xml::Node details = doc.selectSingleNode("//*/*/details");
    if (details && GetXmlAttrInt(details, "jobid", id) && id == m_jobInfo.previousJobId) {
      Trace("ignoring job status of the job before this one", text);
      return;
    }
  }
  xml::Node js = doc.selectSingleNode("//*/job-status");
  if (!js) {
    Error("bad job-status message", text);
    return;
  }
  Trace("got job status", text);
  std::string status;
  GetXmlAttrString(js, "status", status);
  const std::string oldWord = m_jobInfo.statusWord;
  const int oldCompleted = m_jobInfo.completed;
  const int oldJobState = m_nJobState;
  m_jobInfo.statusWord = status;
  m_jobInfo.UpdateStatusText(Texts());
  Trace("status " + status);

  if (xml::Node res = doc.selectSingleNode("//*/*/resources")) {
    Trace("got resources tag", res.xml());
    bool trayFound = false, mediumFound = false, available = true;
    CRequiredMedia medium;
    std::string avail;
    if (!res.getAttribute("available")) {
      Error("Can't get available from resources", text);
    } else if (status != "scanning") {
      GetXmlAttrString(res, "available", avail);
      Trace("the available attribute " + avail);
      available = strcasecmp(avail.c_str(), "yes") == 0;
    }
    int tray;
    if (GetXmlAttrInt(res, "tray", tray)) {
      Trace("got resources - tray", res.xml());
      trayFound = true;
      if (tray >= 0 && tray < kTrayCount) {
        m_requiredResources.trays[tray].required = true;
        m_requiredResources.trays[tray].present = available;
      }
      Trace(Printf("I needeth tray %d", tray));
      m_requiredResources.Dump();
    }
    if (GetXmlAttrInt(res, "mediumType", medium.type)) {
      Trace("got resources - medium", res.xml());
      mediumFound = true;
      if (!GetXmlAttrInt(res, "mediumColor", medium.colour)) medium.colour = 0;
      if (!GetXmlAttrInt(res, "mediumFeedSize", medium.feed)) medium.feed = 0;
      if (!GetXmlAttrInt(res, "mediumCrossFeedSize", medium.crossFeed)) medium.crossFeed = 0;
    }
    if (!trayFound && mediumFound && !available) {
      Trace("resources - adding medium", res.xml());
      auto& list = m_requiredResources.media;
      if (std::find(list.begin(), list.end(), medium) == list.end()) list.push_back(medium);
    }
    if (res.getAttribute("staples")) {
      m_requiredResources.staples.required = true;
      m_requiredResources.staples.present = available;
      m_requiredResources.Dump();
    }
  }

  xml::Node details = doc.selectSingleNode("//*/*/details");
  if (!details) return;
  GetXmlAttrInt(details, "jobid", m_jobInfo.jobId);
  GetXmlAttrInt(details, "documentid", m_jobInfo.documentId);
  GetXmlAttrInt(details, "quantity-completed", m_jobInfo.completed);
  GetXmlAttrInt(details, "n-originals", m_jobInfo.originals);
  GetXmlAttrInt(details, "tray-in-use", m_jobInfo.trayInUse);

  const Family family = app_.Machine().GetFamily();
  const int bypass = family == Family::Ostel ? 4 : 5;
  std::string trayText;
  int inUse = m_jobInfo.trayInUse;
  if (inUse == bypass && family != Family::Ferlo) {
    trayText = Texts().LoadLanguageString(kLangBypassInUse);
  } else {
    if ((family == Family::Quarn || family == Family::Civra) && inUse >= 6 && inUse <= 9) --inUse;
    trayText = std::to_string(inUse);
  }
  const std::string progress = Texts().FormatLanguageString(
      kLangProgress, {m_jobInfo.completed, M(trayText), M(m_jobInfo.statusText)});

  if (m_bPausePending && status != "paused") {
    announceTimer_.stop();
    m_bPausePending = false;
  }

  IStatusPane& pane = window_.StatusPane();
  bool ended = false;
  auto finish = [&] {
    pane.ClearMessage(8);
    pane.ShowMessage(progress, 5, false, 8, 50, 3, false);
    m_nJobState = 0;
    ended = true;
  };
  // The end of a job with a reason: 'okValue' speaks as "completed".
  auto finishWithReason = [&](const char* attr, int okValue, int sayId, int textBase, int langDefault) {
    finish();
    int reason;
    GetXmlAttrInt(js, attr, reason);
    if (reason == okValue) {
      Speech().SayString(3, 8, 40, 1, true, 5);
      return;
    }
    std::string reasonText;
    if (!Texts().LoadIniString(textBase + reason, reasonText, false) &&
        !Texts().LoadIniString(textBase, reasonText, false))
      reasonText = Texts().LoadLanguageString(langDefault);
    Speech().SayText(Texts().IniString(sayId) + " " + FormatText(reasonText, {reason}), 8, 40, 1, true, 10);
  };

  if (status == "completed") {
    Speech().SayString(3, 8, 40, 1, true, 5);
    finish();
  } else if (status == "completed - errors") {
    finishWithReason("errors", 8, 17, 2600, kLangErrorsDefault);
  } else if (status == "completed - terminated") {
    finishWithReason("terminated", 0, 18, 2700, kLangTerminatedDefault);
  } else if (status == "cancelled") {
    Speech().SayString(19, 8, 40, 1, true, 5);
    finish();
  } else if (status == "held") {
    pane.ShowMessage(progress, 0, false, 8, 50, 3, false);
    m_nJobState = 5;
    if (oldJobState != 5) {
      Speech().SayText(Texts().FormatString(23, {M(Texts().IniString(2255))}), 8, 40, 1, true, 0);
      window_.SpeakMissingResources();
    }
  } else if (status == "paused") {
    pane.ShowMessage(progress, 0, false, 8, 50, 3, false);
    if (m_nJobState != 1 && m_nJobState != 2) {
      m_nJobState = 5;
      if (oldJobState != 5) {
        if (!m_bPausePending) announceTimer_.start(static_cast<int>(win::ScaledTimeout(kAnnounceTimerMs)));
        m_bPausePending = true;
        if (app_.Machine().ReportsRequiredResources()) window_.SpeakMissingResources();
      }
    }
  } else {
    pane.ShowMessage(progress, 0, false, 8, 50, 3, false);
    if (m_nJobState != 1 && m_nJobState != 2) m_nJobState = 4;
    if (app_.m_pOptions && app_.m_pOptions->m_bVerboseJobStatus) {
      if (status != oldWord) {
        int wordId = status == "pending"           ? 2250
                     : status == "processing"      ? 2251
                     : status == "scanning"        ? 2252
                     : status == "printing"        ? 2253
                     : status == "Wait For Client" ? 2251
                                                   : 0;
        if (status == "Wait For Client") m_nJobState = 2;
        if (wordId) Speech().SayText(Texts().FormatString(22, {M(Texts().IniString(wordId))}), 8, 20, 3, true, 0);
      } else if (m_jobInfo.completed != oldCompleted && m_jobInfo.requested > 1) {
        Speech().SayText(std::to_string(m_jobInfo.completed), 8, 20, 3, true, 0);
      }
    }
  }

  if (m_nJobState == 1 && status != "unknown" && status != "processing" && status != "scanning") {
    m_nJobState = 2;
    Speech().SayString(113, 4, 20, 3, true, 5);
  }

  const bool oldStoppable = Speech().SetSpeechStoppable(false);
  if (ended) {
    if (window_.CurrentTab() != 0) window_.SelectTab(0, true);
    window_.RefreshControls(true, false, true);
  } else {
    window_.UpdateControls();
    if (m_nJobState == 4 && window_.FocusedControl() != IMainWindow::kJobDetailsButton) {
      if (window_.FocusedControl() == 0)
        window_.SetFocusTo(IMainWindow::kJobDetailsButton, true);
      else if (oldJobState != 4)
        window_.SetFocusTo(IMainWindow::kJobDetailsButton, false);
    }
  }
  Speech().SetSpeechStoppable(oldStoppable);
}

void CTolviDlgModel::OnAnnounceTimer() {
  announceTimer_.stop();
  m_bPausePending = false;
  Speech().SayText(Texts().FormatString(23, {M(Texts().IniString(2254))}), 8, 40, 1, true, 0);
}

// ---- application data ------------------------------------------------------------------------

int CTolviAppData::JobState() const { return m_pMainDlg ? m_pMainDlg->m_nJobState : 0; }

void CTolviAppData::ClearMediaSizeRanges() {
  for (auto& r : m_maxRanges) r.reset();
  for (auto& r : m_minRanges) r.reset();
}

}  // namespace ui
