// The main dialog's model: the bridge connection state, the machine-message handlers, the job
// as the bridge reports it, and the requests the UI sends. The window (IMainWindow) shows it.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "ui/App.h"
#include "ui/Connection.h"
#include "ui/SpeechQueue.h"
#include "ui/TalkySocket.h"
#include "ui/Views.h"

namespace xml {
class Document;
class Node;
}  // namespace xml

namespace ui {

struct CRequiredMedia {
  int type = 0, colour = 0, feed = 0, crossFeed = 0;
  bool operator==(const CRequiredMedia&) const = default;
  // Says what paper this is and its size.
  void Speak(CTolviAppData& app) const;
};

struct CRequiredResources {
  struct Pair {
    bool required = false;
    bool present = true;
  };
  std::vector<CRequiredMedia> media;
  Pair trays[kTrayCount];
  Pair staples;

  CRequiredResources() { Reset(); }
  void Reset();
  void Dump() const;
  // Says the job's resources, or only those not present; trays by description or by name.
  // stopFirst: what is being said is stopped first (not when the list follows other news).
  void Speak(CTolviAppData& app, bool onlyMissing, bool describeTrays, bool stopFirst = true) const;
};

struct CJobInfo {
  std::string statusWord = "Waiting for information";
  int jobId = 0, documentId = 0, requested = 0, completed = 0, originals = 0, trayInUse = 0;
  std::string statusText;
  // The id of the job before this one (0 when none was known): a status naming it is late.
  int previousJobId = 0;
  // The copier's job numbers hold while its connection does: a copier switched off and on numbers
  // its jobs from 1 again, and a new bridge reports no job before. Once the connection has gone or
  // come back, this job is not the next one's job before, followed or not, until the copier
  // reports it again (a status of its own, not the bridge's "unknown").
  bool numbersGone = false;
  // The copies were last heard before the PC lost its way to the copier: said as last reported,
  // until the copier reports the job again.
  bool countsStale = false;
  // The user heard the job's end was not known: its end is told with the copies made.
  bool endUnknownTold = false;
  // The bridge reports the job as one the copier's answers do not prove its session's: told, and
  // never acted on (Delete Job is not offered for it).
  bool observed = false;

  // A new job: its fields start again, the job before is remembered.
  void Reset(const CTexts& texts);
  // The connection went or came back: no job known so far is the job before of the next.
  void ForgetJobNumbers() {
    previousJobId = 0;
    numbersGone = true;
  }
  void UpdateStatusText(const CTexts& texts);
};

// The UI's request texts.
namespace requests {
std::string PaperTrayConfig(int id, int x, int y, int color, int type);
std::string CopyJobDelete(int jobId);
// Asks a new bridge to follow a job lost with the link (its number).
std::string CopyJobFollow(int jobId, int copies);
std::string TripleAQuery(int jobId);
std::string TripleAAccount(const std::string& pin);
std::string Ping();
std::string MachineConfig();
std::string TraysMediaSizeRange();
}  // namespace requests

// XML attribute readers of the handlers: false (and -1 or empty) when absent. A value that is
// not a number throws xml::DomError, as does a null node.
bool GetXmlAttrInt(const xml::Node& node, const char* name, int& value);
bool GetXmlAttrString(const xml::Node& node, const char* name, std::string& text);

class CTolviDlgModel {
 public:
  static constexpr int kAnnounceTimerMs = 1000;

  CTolviDlgModel(CTolviAppData& app, IMainWindow& window);
  ~CTolviDlgModel();

  IMainWindow& Window() { return window_; }
  CTolviAppData& App() { return app_; }

  // The bridge connection.
  void ConnectToBridge(const std::string& host, int port, std::function<void(bool)> done = {});
  CTalkySocket* Socket() { return socket_; }
  // A new, unconnected socket object (when there is none).
  void CreateSocket();
  void DropSocket();
  // On closing: when the bridge this UI started was never reached (a socket, not connected), a
  // connection opened and closed at once ends that bridge's session, and the bridge with it.
  // Attempts repeat while the bridge runs, up to the limit. False when there is nothing to end.
  bool EndStartedBridge(const std::string& host, int port, std::function<bool()> bridgeRuns, int limitMs);
  bool EndingStartedBridge() const { return farewell_ != nullptr; }
  void SetConnectionStatus(int state, bool announce, bool speak = true);
  void RequestConfig();
  void RequestTraysMediaSizeRange();
  bool UsesMediaSizeRanges() const;
  long long SendRequest(const std::string& text);

  // Intake: one received message.
  void ProcessReceivedData(const std::string& text);

  // Handlers.
  void ProcessMachineStatus(const xml::Document& doc, const std::string& text);
  void ProcessMachineConfig(const xml::Document& doc, const std::string& text);
  void ProcessStatusMessage(const xml::Document& doc, const std::string& text);
  void ProcessTrayState(const xml::Document& doc, const std::string& text);
  void ProcessSystemMode(const xml::Document& doc, const std::string& text);
  void ProcessErrReturn(const xml::Document& doc, const std::string& text);
  void ProcessJobValidation(const xml::Document& doc, const std::string& text);
  void ProcessMediaSizeRange(const xml::Document& doc, const std::string& text);
  void ProcessCopyPolicy(const xml::Document& doc, const std::string& text);
  void ProcessTriplePolicy(const xml::Document& doc, const std::string& text);
  void ProcessJobStatus(const xml::Document& doc, const std::string& text);
  void DispatchStatusCode(const CStatusMap& row, bool set);

  // The job's copies so far after the lead sentence (no full stop): "<lead>. 3 of 10 copies made,
  // from tray 2. Job 7." (the tray when the job reported one); "<lead>. The copier last reported
  // 3 of 10 copies made, ..." while the counts are not the copier's of now.
  std::string JobProgressText(const std::string& lead);
  // The [Strings] sentence, followed by the job's copies so far once the job has a number.
  std::string SentenceWithProgress(int id);
  // Who took the connection away: the copier (its link, as the bridge reported it) or a program of
  // this PC (the bridge itself went, or it reported the router or machine services gone).
  enum class LostBy { Copier, Pc };
  // A job cut off by the lost connection: its end is said not known, in the words of what was lost,
  // with the copies made so far once the job told them; a job with a number is kept to be followed
  // when the copier is back. The bridge tells a job's number before it runs it: a job without one
  // was never run, and is said so.
  void SayJobCutByLostLink(LostBy by);

  // A program of this PC does not answer (the chain behind the bridge, as the bridge reports it,
  // or the bridge itself, as Tolvi's watch finds it): said once, with a job in progress said cut
  // off, its end not known; the socket stays, and the job is followed once the program answers.
  void ProgramSilent(CConnection::Silent why);
  // Tolvi's watch of the bridge, run every second while connected: a Ping to a quiet bridge, the
  // bridge's silence past the bound.
  void WatchBridge();

  // The job has ended, however it ended: the user is where a completed job leaves them, on the
  // first page, its first control focused, the settings theirs to change.
  void JobEnded();

  // Timer 3: the paused job's announcement.
  void OnAnnounceTimer();
  bool AnnounceTimerActive() const { return announceTimer_.isActive(); }

  CConnection m_connection;
  int& m_nConnectionState = m_connection.state;
  int m_nConnectAttempts = 0;
  bool& m_bDroppedByUs = m_connection.droppedByUs;
  int m_nJobState = 0;
  int m_nSystemMode = 0;
  int m_nAccountingMode = 0;
  bool m_bPausePending = false;
  // The job lost with the link, to be followed at the next "ready"; once followed, its first news
  // is still to be told as what became of it.
  bool m_bJobLostWithLink = false;
  bool m_bJobFollowedAfterLoss = false;
  CJobInfo m_jobInfo;
  CRequiredResources m_requiredResources;

 private:
  CSpeechQueue& Speech() { return *app_.m_pSpeech; }
  CTexts& Texts() { return app_.Texts(); }
  void SendTripleAAccount(const std::string& pin);
  // Runs the user-number dialog once the current handler has returned; one at a time.
  void AskForUserNumber();
  // The connection is gone (the bridge said the copier no longer answers, or the bridge itself
  // went): a job in progress is lost with it, said with the copies made when the job had reported
  // them, and the next bridge reports its own accounting.
  void ConnectionLost(LostBy by);
  // The copier is back: a job lost with the link is asked after and followed.
  void FollowLostJob();
  // Every message of the bridge: it is heard, and one silent is back.
  void BridgeHeard(const std::string& message);
  void FarewellAttempt();
  void FarewellDone();

  CTolviAppData& app_;
  IMainWindow& window_;
  CTalkySocket* socket_ = nullptr;
  // Counts the sockets dropped, so that an answer asked for by one connection never goes to another.
  unsigned connection_ = 0;
  bool userNumberOpen_ = false;    // the user-number dialog is queued or open
  unsigned userNumberFor_ = 0;     // the connection that last asked for it
  QObject queued_;                 // context of queued calls: they end with the model
  QTimer announceTimer_;
  QTimer watchTimer_;
  QTcpSocket* farewell_ = nullptr;
  std::string farewellHost_;
  int farewellPort_ = 0;
  std::function<bool()> farewellBridgeRuns_;
  std::chrono::steady_clock::time_point farewellDeadline_;
};

}  // namespace ui
