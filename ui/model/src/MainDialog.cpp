#include "ui/MainDialog.h"

#include <chrono>
#include <cstdio>
#include <strings.h>
#include <utility>

#include <QHostAddress>
#include <QTcpSocket>

#include "common/Logger.h"
#include "ui/Texts.h"
#include "ui/Trays.h"
#include "MainDialogShared.h"
#include "platform/thread.h"
#include "platform/xml.h"
#include "xmlutil/XmlDomHelpers.h"

namespace ui {

using namespace dlg;

namespace {

constexpr const char* kDecl = "<?xml version='1.0' encoding='UTF-8' ?>\n";

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Request(const char* type, const std::string& element) {
  return std::string(kDecl) + "<client-request request-type='" + type + "'>\n    " + element +
         "\n</client-request>\n";
}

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
std::string CopyJobFollow(int jobId, int copies) {
  // The copies asked let the bridge tell the job from another program's of the same number.
  if (copies > 0)
    return Request("copy-job-status",
                   Printf("<copy-job-status action='follow' jobid='%d' copies='%d' />", jobId, copies));
  return Request("copy-job-status",
                 Printf("<copy-job-status action='follow' jobid='%d' />", jobId));
}
std::string TripleAQuery(int jobId) {
  return Request("triplea-query", Printf("<triplea-query-mode action='check' jobid='%d' />", jobId));
}
std::string TripleAAccount(const std::string& pin) {
  return Request("triplea-account",
                 "<triplea-account action='check' pin='" + EscapeForSpeech(pin) + "' />");
}
std::string Ping() { return Request("Ping", "<Ping />"); }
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
  countsStale = false;
  endUnknownTold = false;
  observed = false;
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
  QObject::connect(&watchTimer_, &QTimer::timeout, [this] { WatchBridge(); });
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
  socket_ = new CTalkySocket(
      [this](const std::string& m) {
        BridgeHeard(m);
        ProcessReceivedData(m);
      },
                             [this] {
                               // The bridge closed: count as disconnected so that the
                               // connect timer starts the bridge and connects again.
                               const bool jobCut = m_nJobState != 0;
                               ConnectionLost(LostBy::Pc);
                               DropSocket();
                               SetConnectionStatus(1, false);
                               // A job cut off ends on the first page, as any job's end.
                               if (jobCut && window_.CurrentTab() != 0) window_.SelectTab(0, true);
                               window_.UpdateControls();
                             });
}

void CTolviDlgModel::ConnectToBridge(const std::string& host, int port, std::function<void(bool)> done) {
  CreateSocket();
  socket_->Connect(host, port, [this, done](bool ok) {
    if (ok) {
      m_bDroppedByUs = false;
      m_nConnectAttempts = 0;
      m_connection.ResetWatch(NowMs());
      watchTimer_.start(static_cast<int>(win::ScaledTimeout(1000)));
      SetConnectionStatus(kBridgeConnected, false);
    } else {
      ++m_nConnectAttempts;
      Trace(Printf("Unable to connect to client, attempt %d", m_nConnectAttempts));
    }
    if (done) done(ok);
  });
}

void CTolviDlgModel::ConnectionLost(LostBy by) {
  // Nothing reports the end of a job in progress while the copier does not answer (the link away,
  // a program of the chain stalled, or the bridge gone): the user hears that the copier, or a program
  // of this PC, no longer answers and that the job's end is not known yet, with the copies made so far once the job has told them; a job
  // the copier numbered is followed again once the copier is back.
  if (m_nJobState != 0) {
    Trace(Printf("job %d lost with the bridge", m_jobInfo.jobId));
    m_jobInfo.countsStale = true;
    if (m_connection.silent == CConnection::Silent::None) {
      SayJobCutByLostLink(by);
    } else {
      // Said cut off when the program went silent: followed once the copier is back.
      m_bJobLostWithLink = m_jobInfo.jobId > 0;
      m_bJobFollowedAfterLoss = false;
    }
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

void CTolviDlgModel::FollowLostJob() {
  if (!std::exchange(m_bJobLostWithLink, false) || m_nJobState != 0) return;
  // The copier may have gone on with the job while the link was away: the bridge asks it what
  // became of the job, and follows it from there. Meanwhile the job is in progress again.
  if (SendRequest(requests::CopyJobFollow(m_jobInfo.jobId, m_jobInfo.requested)) < 0) return;
  Trace(Printf("following job %d, lost with the link", m_jobInfo.jobId));
  m_nJobState = 3;
  m_bJobFollowedAfterLoss = true;
  // Its number holds on this connection only once the copier reports the job: a copier switched
  // off and on meanwhile gives its next job that number again.
  window_.UpdateControls();
}

void CTolviDlgModel::DropSocket() {
  if (!socket_) return;
  CTalkySocket* s = socket_;
  socket_ = nullptr;
  ++connection_;
  watchTimer_.stop();
  m_connection.ResetWatch(0);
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

void CTolviDlgModel::SetConnectionStatus(int state, bool announce, bool speak) {
  if (announce) window_.StatusPane().ClearMessage(2);
  m_nConnectionState = state;
  if (m_bDroppedByUs) return;
  // Ready to copy only where the keys work: while a job still holds them (one followed once the
  // copier or a program of the PC is back), the job as the copier last reported it, and ready to
  // copy once it has ended (JobEnded).
  const bool jobHeld = state == kUsable && m_nJobState != 0;
  const std::string text =
      jobHeld ? SentenceWithProgress(2200 + kBridgeConnected) : Texts().IniString(2200 + state);
  // Shown always; said only where what the user can do changed.
  const bool said = speak && m_connection.IsNews(state, jobHeld);
  if (said) m_connection.Said(state, jobHeld);
  window_.StatusPane().ShowMessage(text, announce ? 5 : 0, said, 2, 60, 1, true);
  Trace(Printf("Connection status set to %d (", state) + text + (said ? ")" : "), shown"));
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
  // The Ping's answer is no XML document: it only tells the bridge is there.
  if (IsPingAnswer(text)) return;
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
  std::string cause;
  GetXmlAttrString(n, "cause", cause);
  if (status == "ready") {
    // The chain behind the bridge answers again: the bridge asks after the job itself.
    if (m_connection.silent == CConnection::Silent::Chain) m_connection.silent = CConnection::Silent::None;
    m_connection.CopierAnswers();
    m_jobInfo.ForgetJobNumbers();
    SetConnectionStatus(kCopierReady, false);
    RequestConfig();
    FollowLostJob();
  } else if (status == "not-responding" && cause == "chain") {
    ProgramSilent(CConnection::Silent::Chain);
  } else if (status == "not-responding") {
    // Shown, not said again: the user heard this loss when it came.
    const bool news = m_connection.IsNews(kCopierLost);
    ConnectionLost(LostBy::Copier);
    if (news) Speech().StopSpeech(0);
    SetConnectionStatus(kCopierLost, false);
    window_.CloseSubDialog();
    // Also while a job held the pages: the job is over.
    if (window_.CurrentTab() != 0) window_.SelectTab(0, true);
    window_.RefreshControls(false, false, false);
    window_.SetFocusTo(IMainWindow::kExitButton, false);
    m_bDroppedByUs = true;
    DropSocket();
    SetConnectionStatus(kNotConnected, false);
  } else {
    Error("Unrecognized machine status", text);
  }
}

void CTolviDlgModel::ProgramSilent(CConnection::Silent why) {
  if (m_connection.silent != CConnection::Silent::None) return;
  m_connection.backMs = 0;
  Trace(why == CConnection::Silent::Chain ? "a program behind the bridge does not answer"
                                          : "the bridge does not answer");
  m_connection.silent = why;
  m_connection.beforeSilence = m_nConnectionState;
  const bool news = m_connection.IsNews(kProgramSilent);
  if (m_nJobState != 0) {
    // The job goes on where the copier has it: its end is not known until the program answers,
    // and its first news then tells what became of it. Said once, also where the bridge, silent
    // first, then reports the chain behind it silent.
    m_jobInfo.countsStale = true;
    if (!std::exchange(m_jobInfo.endUnknownTold, true))
      Speech().SayText(SentenceWithProgress(kProgramLostJobEndUnknown), 6, 80, 1, true, 10);
    m_bJobFollowedAfterLoss = m_jobInfo.jobId > 0;
  }
  if (news) Speech().StopSpeech(0);
  SetConnectionStatus(kProgramSilent, false);
  window_.UpdateControls();
}

void CTolviDlgModel::BridgeHeard(const std::string& message) {
  m_connection.HeardAt(NowMs());
  if (m_connection.silent != CConnection::Silent::Bridge) return;
  Trace("the bridge answers again");
  m_connection.silent = CConnection::Silent::None;
  // Said once: by the copier's state where the bridge's first word tells it, else as the state
  // the silence interrupted (also while a job is in progress: the user last heard the silence),
  // a moment later, so that a bridge that answers only to tell the chain behind it silent is not
  // first said answering.
  // The controls follow the state as it is said: until then the state stays the silence's and the
  // keys where it put them, so that no control is named that news of the chain's silence takes the
  // keys from again.
  const bool tellsState = message.find("type='machine-status'") != std::string::npos;
  if (tellsState) {
    SetConnectionStatus(m_connection.beforeSilence, false, false);
    return;
  }
  m_connection.backMs = m_connection.heardMs;
}

void CTolviDlgModel::WatchBridge() {
  if (m_connection.backMs != 0 && NowMs() - m_connection.backMs >=
                                      static_cast<long long>(win::ScaledTimeout(CConnection::kBackSayMs))) {
    m_connection.backMs = 0;
    if (m_connection.silent == CConnection::Silent::None && !m_bDroppedByUs) {
      // Back from the silence, unless the bridge told another state meanwhile.
      SetConnectionStatus(m_nConnectionState == kProgramSilent ? m_connection.beforeSilence : m_nConnectionState,
                          false);
      window_.UpdateControls();
    }
  }
  if (!socket_ || !socket_->IsConnected() || m_bDroppedByUs || m_connection.silent == CConnection::Silent::Bridge)
    return;
  const long long quiet = static_cast<long long>(win::ScaledTimeout(CConnection::kQuietMs));
  const long long bound = static_cast<long long>(win::ScaledTimeout(CConnection::kAnswerMs));
  switch (m_connection.Watch(NowMs(), quiet, bound)) {
    case CConnection::WatchStep::Ping:
      SendRequest(requests::Ping());
      break;
    case CConnection::WatchStep::Silent:
      ProgramSilent(CConnection::Silent::Bridge);
      break;
    case CConnection::WatchStep::Wait:
      break;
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

// ---- application data ------------------------------------------------------------------------

int CTolviAppData::JobState() const { return m_pMainDlg ? m_pMainDlg->m_nJobState : 0; }

void CTolviAppData::ClearMediaSizeRanges() {
  for (auto& r : m_maxRanges) r.reset();
  for (auto& r : m_minRanges) r.reset();
}

}  // namespace ui
