/*
 * Keeps the active status messages and one line of passing text, shows both in a disabled list,
 * and works out from the messages whether a job or tray is blocked and what is missing. Adding and
 * removing messages redraws the list but does not touch the tray flags, so UpdateTrayFlags has to
 * be called after a change. The passing line can have a deadline, which takes effect only when
 * ExpireMessage is called after it.
 */
#include "ui/MainStatusPane.h"

#include <QDateTime>

#include "common/Logger.h"
#include "ui/App.h"
#include "ui/Controls.h"
#include "ui/MainDialog.h"
#include "ui/SpeechQueue.h"

namespace ui {

namespace {
long long Now() { return QDateTime::currentMSecsSinceEpoch(); }
FormatArg M(const std::string& s) { return FormatArg::Markup(s); }
}  // namespace

CMainStatusPane::CMainStatusPane(CTolviAppData& app, QWidget* parent) : QListWidget(parent), app_(app) {
  SetControlId(this, kControlId);
  setEnabled(false);
  Redraw();
}

// Null when the status map has no such entry. Callers test for that before reading the blocking
// text.
const CStatusMap* CMainStatusPane::Row(const CStatusMessage& m) {
  return FindStatusMapEntry(app_.Machine().GetStatusMap(), m.chain, m.link, m.extension);
}

// The list has four rows: three for messages, blank when there are fewer, and the passing line
// last. With five messages only the first three are shown, but the other two are still spoken and
// still block.
void CMainStatusPane::Redraw() {
  clear();
  for (size_t i = 0; i < 3; ++i) {
    std::string text;
    if (i < messages_.size()) {
      app_.Texts().LoadIniString(messages_[i].textId, text, false);
      CStripXML(text);
    }
    addItem(QString::fromStdString(text));
  }
  addItem(QString::fromStdString(line_));
}

// Chain, link and extension identify a message. A repeat is dropped even if its flags or tray
// differ, so the first one stays in force.
void CMainStatusPane::AddMessage(const CStatusMessage& msg) {
  for (const auto& m : messages_)
    if (m.chain == msg.chain && m.link == msg.link && m.extension == msg.extension) return;
  messages_.push_back(msg);
  Redraw();
}

void CMainStatusPane::RemoveMessage(int chain, int link, int extension) {
  for (auto it = messages_.begin(); it != messages_.end(); ++it)
    if (it->chain == chain && it->link == link && it->extension == extension) {
      // The announcement reads the message, so it has to come before the erase. Erasing
      // invalidates the iterator, and the break is enough because AddMessage keeps identities
      // unique.
      if (app_.Machine().ShouldAnnounceClear(*it)) app_.m_pSpeech->SayString(it->clearTextId, 2, 40, 3, false, 5);
      messages_.erase(it);
      break;
    }
  Redraw();
}

void CMainStatusPane::RemoveAllMessages() {
  messages_.clear();
  Redraw();
}

// Rebuilt from zero because several messages can set the same flag. If two block tray 2 and one is
// removed, the other sets kTrayBlocked again.
void CMainStatusPane::UpdateTrayFlags() {
  for (auto& t : app_.m_trays) t.flags = 0;
  for (const auto& m : messages_) {
    if (m.tray < 0 || m.tray >= kTrayCount) continue;
    int& f = app_.m_trays[m.tray].flags;
    if (m.flags & kStatusTrayText2116) f |= kTrayText2116;
    if (m.flags & kStatusConfirmTray) f |= kTrayConfirm;
    if (m.flags & kStatusBlocksTray) f |= kTrayBlocked;
    if (m.flags & kStatusTrayText2117) f |= kTrayText2117;
  }
}

void CMainStatusPane::ShowMessage(const std::string& text, int seconds, bool speak, int category, int priority,
                                  int purgeMode, bool flush) {
  // Only a line without a deadline is saved for later. If a standing line is followed by a 5
  // second one and then a 3 second one, the standing line stays saved, the 5 second one is
  // dropped, and the standing line returns after the last expires.
  if (lineCategory_ != 0 && lineDeadline_ == 0) {
    suspended_ = true;
    suspendedText_ = line_;
    suspendedCategory_ = lineCategory_;
  }
  line_ = text;
  CStripXML(line_);
  if (speak) app_.m_pSpeech->SayText(text, category, priority, purgeMode, flush, 0);
  lineDeadline_ = seconds ? Now() + seconds * 1000LL : 0;
  lineCategory_ = category;
  Redraw();
}

void CMainStatusPane::ClearMessage(int category) {
  if (lineCategory_ != 0 && lineCategory_ == category) {
    line_.clear();
    lineCategory_ = 0;
    lineDeadline_ = 0;
    Redraw();
  } else if (suspended_ && suspendedCategory_ == category) {
    suspended_ = false;
  }
}

void CMainStatusPane::ExpireMessage() {
  if (lineDeadline_ == 0 || Now() < lineDeadline_) return;
  line_.clear();
  lineCategory_ = 0;
  lineDeadline_ = 0;
  Redraw();
  if (suspended_) {
    suspended_ = false;
    // The category was reset above so that ShowMessage does not save the expired line. That would
    // overwrite suspendedText_, which is also the text being passed by reference.
    ShowMessage(suspendedText_, 0, false, suspendedCategory_, 50, 3, false);
  }
}

void CMainStatusPane::SpeakMessages() {
  for (const auto& m : messages_) {
    std::string text;
    if (!app_.Texts().LoadIniString(m.textId, text, false)) {
      PostLogMessage(LOG_TYPE_ERROR, "UpdatePane - can't locate string " + std::to_string(m.textId) + " in ini");
      continue;
    }
    app_.m_pSpeech->SayText(text, 2, 40, 3, false, 5);
  }
}

// The first blocking message decides, and only its reason is spoken. Without a status map row the
// job is still blocked, just silently.
bool CMainStatusPane::IsJobBlocked(bool say) {
  for (const auto& m : messages_) {
    if (!(m.flags & kStatusBlocksJob)) continue;
    const CStatusMap* row = Row(m);
    if (say && row)
      app_.m_pSpeech->SayText(app_.Texts().FormatString(72, {M(app_.Texts().IniString(row->blockingTextId))}), 6,
                              80, 1, false, 30);
    return true;
  }
  return false;
}

bool CMainStatusPane::IsTrayBlocked(int tray, bool say, CRequiredResources& required) {
  if (tray < 0 || tray >= kTrayCount) return false;
  // Marked even when the tray turns out not to be blocked, so calls for several trays build up the
  // list of required ones.
  required.trays[tray].required = true;
  for (const auto& m : messages_) {
    if (!(m.flags & kStatusBlocksTray) || m.tray != tray) continue;
    const CStatusMap* row = Row(m);
    if (say && row) {
      std::string name;
      GetTrayName(app_, tray, name, false);
      app_.m_pSpeech->SayText(
          app_.Texts().FormatString(71, {M(name), M(app_.Texts().IniString(row->blockingTextId))}), 6, 80, 1, false,
          30);
    }
    return true;
  }
  return false;
}

bool CMainStatusPane::MarkMissingResources(const CRequiredResources& required, CRequiredResources& out) {
  out = required;
  for (const auto& m : messages_) {
    if (m.flags & kStatusNoStaples) out.staples.present = false;
    if ((m.flags & kStatusBlocksTray) && m.tray >= 0 && m.tray < kTrayCount) out.trays[m.tray].present = false;
  }
  // Something is missing only if it is both required and not present, or if media is not empty. A
  // blocked tray that is not required leaves the result false.
  bool missing = !out.media.empty() || (out.staples.required && !out.staples.present);
  for (const auto& t : out.trays) missing = missing || (t.required && !t.present);
  return missing;
}

void CMainStatusPane::SpeakResources(const CRequiredResources& r, bool onlyMissing, bool describeTrays) {
  CSpeechQueue& s = *app_.m_pSpeech;
  s.StopSpeech(4);
  s.SayString(onlyMissing ? 74 : 73, 8, 40, 1, true, 10);
  if (r.staples.required && (!onlyMissing || !r.staples.present)) s.SayString(75, 8, 40, 1, false, 10);
  for (int t = 0; t < kTrayCount; ++t) {
    if (!r.trays[t].required || (onlyMissing && r.trays[t].present)) continue;
    std::string text;
    if (describeTrays)
      GetTrayDescription(app_, t, text, 2);
    else
      GetTrayName(app_, t, text, false);
    s.SayText(text, 8, 40, 1, false, 10);
  }
}

}  // namespace ui
