#include "ui/MainDialog.h"

#include <optional>
#include <utility>
#include <vector>

#include "MainDialogShared.h"
#include "platform/xml.h"
#include "ui/Texts.h"
#include "ui/Trays.h"
#include "xmlutil/XmlDomHelpers.h"

namespace ui {

using namespace dlg;

// ---- job end ---------------------------------------------------------------------------------

std::string CTolviDlgModel::SentenceWithProgress(int id) {
  std::string said = Texts().IniString(id);
  if (m_jobInfo.jobId <= 0) return said;
  if (!said.empty() && said.back() == '.') said.pop_back();
  return JobProgressText(said);
}

void CTolviDlgModel::SayJobCutByLostLink(LostBy by) {
  if (m_jobInfo.jobId <= 0) {
    // The bridge tells a job's number before it runs the job, and before it reports the job's
    // loss: without one, the bridge never ran it, whether it reported the loss or went away.
    m_bJobLostWithLink = m_bJobFollowedAfterLoss = false;
    Speech().SayString(kJobNotReached, 6, 80, 1, true, 10);
    return;
  }
  // Counts not heard from the copier of now: said as what it last reported. A program of this PC
  // that went is never said as the copier, which may still be making the job.
  m_jobInfo.countsStale = true;
  Speech().SayText(SentenceWithProgress(by == LostBy::Pc ? kProgramLostJobEndUnknown : kLinkLostJobEndUnknown),
                   6, 80, 1, true, 10);
  m_jobInfo.endUnknownTold = true;
  // The copier may go on with a job it numbered: the job is asked after once it is back.
  m_bJobLostWithLink = m_jobInfo.jobId > 0;
  m_bJobFollowedAfterLoss = false;
}

namespace {
// Machine services' error for a request that needs the link while the link is down.
constexpr int kNoLinkError = 9025;
// The bridge's own numbers for a job it ended without the copier's word.
constexpr int kJobNotReachedError = 9008, kJobUndescribedError = 9009, kJobHeldUndeletedError = 9010;

struct PassedError {
  std::string owner;
  int number;
};

// The errors the bridge passes on with an err-return, each with its source owner and number (-1
// where it has none).
std::vector<PassedError> PassedErrors(const xml::Document& doc) {
  std::vector<PassedError> passed;
  const xml::Node info = doc.selectSingleNode("//*/err-return/errorAdditionalInfo");
  if (!info) return passed;
  xml::Document errors = xml::Document::Create();
  errors.setProperty("SelectionLanguage", "XPath");
  // The reasons may come after the failed command's own result: more than one root.
  if (!errors.loadXML(info.text()) && !errors.loadXML("<passed>" + info.text() + "</passed>"))
    return passed;
  const xml::NodeList found = errors.selectNodes("//Error");
  for (size_t i = 0; i < found.length(); ++i) {
    const xml::Node error = found.item(i);
    const xml::Node owner = error.selectSingleNode("sourceOwner");
    const xml::Node number = error.selectSingleNode("number");
    int n = -1;
    try {
      if (number) n = number.typedIntValue();
    } catch (const xml::DomError&) {
    }
    passed.push_back({owner ? owner.text() : std::string(), n});
  }
  return passed;
}

// The job failed because the chain lost its way to the copier, not because the copier refused it:
// the errors the bridge passes on name machine services without a link, or come from the router
// or the bridge themselves, which write one only when a program behind them went away.
// What a job's failure the chain caused was lost with: the copier's link (machine services
// without it), or a program of this PC (the router or the bridge telling one behind it gone).
std::optional<CTolviDlgModel::LostBy> FailedForLostLink(const std::vector<PassedError>& errors) {
  for (const PassedError& e : errors) {
    if (e.owner == "TarnelClientLib" || e.owner == "HalbrinClient") return CTolviDlgModel::LostBy::Pc;
    if (e.owner == "TarnelMachSvcs" && e.number == kNoLinkError) return CTolviDlgModel::LostBy::Copier;
  }
  return std::nullopt;
}

// The bridge ended the job on its own finding, the copier having said nothing of it: the job did
// not reach the copier, or the copier does not describe it. The text to say, or 0.
int EndedByTheBridge(const std::vector<PassedError>& errors) {
  for (const PassedError& e : errors) {
    if (e.owner != "HalbrinClient") continue;
    if (e.number == kJobNotReachedError) return kJobNotReached;
    if (e.number == kJobUndescribedError) return kLostJobNotReported;
    if (e.number == kJobHeldUndeletedError) return kHeldJobNotDeleted;
  }
  return 0;
}

// The bridge numbers the failures of a copy job 1001-1003, wherever it found them; a job-control
// command refused (pause, delete) leaves the job running. A copy-job request refused as unreadable
// is the job's too. Any other error answers a request of its own (a query, a tray's confirmation).
bool FailedTheJob(const xml::Document& doc) {
  const xml::Node id = doc.selectSingleNode("//*/err-return/errorId");
  const xml::Node function = doc.selectSingleNode("//*/err-return/errorFunction");
  const xml::Node what = doc.selectSingleNode("//*/err-return/errorText");
  int number = 0;
  try {
    if (id) number = id.typedIntValue();
  } catch (const xml::DomError&) {
    return false;
  }
  if (number >= 1001 && number <= 1003)
    return !function || function.text() != "ProcessCopyJobStatus";
  return number == 1 && what && what.text().rfind("Malformed copy-job (", 0) == 0;
}
}  // namespace

void CTolviDlgModel::ProcessErrReturn(const xml::Document& doc, const std::string& text) {
  Trace("got error return", text);
  if (m_nJobState == 0) return;
  if (!FailedTheJob(doc)) {
    Error("an error of a request that is not the job's; the job goes on", text);
    return;
  }
  const std::vector<PassedError> errors = PassedErrors(doc);
  const int bridgeFinding = EndedByTheBridge(errors);
  // A job that reported copies made is never said to have made none: where the copier no longer
  // reports it, its end is not known, said with the copies it last reported.
  const auto sayNotReported = [&] {
    m_jobInfo.countsStale = true;
    if (m_jobInfo.completed > 0)
      Speech().SayText(SentenceWithProgress(kLostJobNotReported), 6, 80, 1, true, 10);
    else
      Speech().SayString(kLostJobNotReported, 6, 80, 1, true, 10);
  };
  if (bridgeFinding != 0) {
    m_bJobFollowedAfterLoss = false;
    if (bridgeFinding == kLostJobNotReported || (bridgeFinding == kJobNotReached && m_jobInfo.completed > 0))
      sayNotReported();
    else
      Speech().SayString(bridgeFinding, 6, 80, 1, true, 10);
  } else if (const std::optional<LostBy> lost = FailedForLostLink(errors);
             m_connection.silent != CConnection::Silent::None && (lost || errors.empty())) {
    // Ended, with no word of the copier's, while a program of this PC is told silent: its end was
    // said not known then, and the job is asked after once the chain answers again.
    m_jobInfo.countsStale = true;
    if (m_jobInfo.jobId <= 0) {
      m_bJobLostWithLink = m_bJobFollowedAfterLoss = false;
      Speech().SayString(kJobNotReached, 6, 80, 1, true, 10);
    } else {
      if (!std::exchange(m_jobInfo.endUnknownTold, true))
        Speech().SayText(SentenceWithProgress(kProgramLostJobEndUnknown), 6, 80, 1, true, 10);
      m_bJobLostWithLink = true;
      m_bJobFollowedAfterLoss = false;
    }
  } else if (lost) {
    // The loss itself is reported after the failed call: the user hears it, once.
    SayJobCutByLostLink(*lost);
  } else if (std::exchange(m_bJobFollowedAfterLoss, false)) {
    // Asked after the job lost with the link, the copier does not report it.
    sayNotReported();
  } else {
    Speech().SayString(98, 6, 80, 1, true, 10);
  }
  m_nJobState = 0;
  JobEnded();
}

void CTolviDlgModel::JobEnded() {
  // Ready to copy, held back while the job held the keys, is said now that they work: after the
  // job's end words, before where the keys go.
  if (m_nConnectionState == kUsable && m_connection.UsableOwed()) {
    SetConnectionStatus(kUsable, false, false);
    m_connection.Said(kUsable);
    Speech().SayString(2200 + kUsable, 2, 40, 1, false, 0);
  }
  const bool oldStoppable = Speech().SetSpeechStoppable(false);
  if (window_.CurrentTab() != 0) window_.SelectTab(0, true);
  window_.RefreshControls(true, false, true);
  Speech().SetSpeechStoppable(oldStoppable);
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
  JobEnded();
}

// ---- job status ------------------------------------------------------------------------------

std::string CTolviDlgModel::JobProgressText(const std::string& lead) {
  const CJobInfo& j = m_jobInfo;
  const bool one = j.completed == 1;
  // Counts not heard from the copier of now are said as what it last reported.
  const int stale = j.countsStale ? kLastReportedOffset : 0;
  if (j.trayInUse == 0)
    return Texts().FormatString((!one ? 85 : j.requested == 1 ? 87 : 86) + stale,
                                {M(lead), j.completed, j.requested, j.jobId});
  std::string tray;
  GetTrayName(app_, j.trayInUse, tray, false);
  return Texts().FormatString((!one ? 24 : j.requested == 1 ? 26 : 25) + stale,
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
  // A glass job between its originals: the copier waits for the next one.
  const auto waitsForOriginal = [](int jobState, const std::string& word) {
    return (jobState == 1 || jobState == 2) && (word == "paused" || word == "Wait For Client");
  };
  const bool awaitsOriginal = waitsForOriginal(oldJobState, status);
  if (awaitsOriginal) m_jobInfo.statusText = Texts().LoadLanguageString(kLangAwaitsOriginal);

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
  // The first news of a job followed after the link's loss tells what became of it.
  const bool afterLoss = std::exchange(m_bJobFollowedAfterLoss, false);
  GetXmlAttrInt(details, "jobid", m_jobInfo.jobId);
  GetXmlAttrInt(details, "documentid", m_jobInfo.documentId);
  GetXmlAttrInt(details, "quantity-completed", m_jobInfo.completed);
  GetXmlAttrInt(details, "n-originals", m_jobInfo.originals);
  GetXmlAttrInt(details, "tray-in-use", m_jobInfo.trayInUse);
  std::string observed;
  GetXmlAttrString(details, "observed", observed);
  m_jobInfo.observed = observed == "yes";
  m_jobInfo.countsStale = false;
  // The copier reports the job on this connection: its number holds here. The bridge's "unknown"
  // is no report of the copier's (it names the job it follows, also one the copier never had).
  if (m_jobInfo.jobId > 0 && status != "unknown") m_jobInfo.numbersGone = false;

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
  // A job that names no tray (0, as the bridge reports one it was not told) shows none.
  constexpr int kLangProgressNoTray = 10217;
  const std::string progress =
      m_jobInfo.trayInUse > 0
          ? Texts().FormatLanguageString(kLangProgress, {m_jobInfo.completed, M(trayText), M(m_jobInfo.statusText)})
          : Texts().FormatLanguageString(kLangProgressNoTray, {m_jobInfo.completed, M(m_jobInfo.statusText)});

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

  const bool ends = status == "completed" || status == "completed - errors" ||
                    status == "completed - terminated" || status == "cancelled";
  if (afterLoss && !ends)
    Speech().SayText(SentenceWithProgress(kLostJobStillHeld), 8, 40, 1, true, 10);
  if (status == "completed") {
    // A job whose end the user heard was not known is told complete with the copies made.
    if (afterLoss || m_jobInfo.endUnknownTold) {
      Speech().SayText(SentenceWithProgress(3), 8, 40, 1, true, 10);
    } else {
      Speech().SayString(3, 8, 40, 1, true, 5);
    }
    finish();
  } else if (status == "completed - errors") {
    finishWithReason("errors", 8, 17, 2600, kLangErrorsDefault);
  } else if (status == "completed - terminated") {
    finishWithReason("terminated", 0, 18, 2700, kLangTerminatedDefault);
  } else if (status == "cancelled") {
    // Said with the copies made, as the copier reports them at the end.
    const CJobInfo& j = m_jobInfo;
    if (j.jobId <= 0) {
      Speech().SayString(19, 8, 40, 1, true, 5);
    } else {
      const int form = j.completed != 1 ? 0 : j.requested == 1 ? 2 : 1;
      std::string tray;
      if (j.trayInUse != 0) GetTrayName(app_, j.trayInUse, tray, false);
      Speech().SayText(j.trayInUse == 0
                           ? Texts().FormatString(kCancelledNoTray + form, {j.completed, j.requested, j.jobId})
                           : Texts().FormatString(kCancelledFromTray + form,
                                                  {j.completed, j.requested, M(tray), j.jobId}),
                       8, 40, 1, true, 10);
    }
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
    if (awaitsOriginal) {
      // Said below, as the wait.
    } else if (app_.m_pOptions && app_.m_pOptions->m_bVerboseJobStatus) {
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

  // Said once per wait, whatever state words came before it: the last word heard is the wait.
  if (awaitsOriginal && !waitsForOriginal(oldJobState, oldWord))
    Speech().SayText(Texts().FormatString(23, {M(Texts().IniString(kAwaitsOriginalWord))}), 8, 40,
                     1, true, 0);
  if (m_nJobState == 1 && status != "unknown" && status != "processing" && status != "scanning") {
    m_nJobState = 2;
    Speech().SayString(113, 4, 20, 3, true, 5);
  }

  if (ended) {
    JobEnded();
    return;
  }
  const bool oldStoppable = Speech().SetSpeechStoppable(false);
  window_.UpdateControls();
  if (m_nJobState == 4 && window_.FocusedControl() != IMainWindow::kJobDetailsButton) {
    if (window_.FocusedControl() == 0)
      window_.SetFocusTo(IMainWindow::kJobDetailsButton, true);
    else if (oldJobState != 4)
      window_.SetFocusTo(IMainWindow::kJobDetailsButton, false);
  }
  Speech().SetSpeechStoppable(oldStoppable);
}

void CTolviDlgModel::OnAnnounceTimer() {
  announceTimer_.stop();
  m_bPausePending = false;
  Speech().SayText(Texts().FormatString(23, {M(Texts().IniString(2254))}), 8, 40, 1, true, 0);
}

}  // namespace ui
