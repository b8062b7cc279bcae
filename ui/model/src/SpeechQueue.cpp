/*
 * Queues texts by priority and hands them to the voice one at a time. QueueSpeech inserts a text
 * and PumpSpeech passes on the front one unless the voice is still busy; the voice's end event
 * pumps again, so the queue drains by itself. That event is moved to the UI thread before it
 * touches the queue. The purge mode given with each text decides which of the stop and flush calls
 * can remove it.
 */
#include "ui/SpeechQueue.h"

#include <algorithm>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include "platform/thread.h"

#include "common/Logger.h"
#include "platform/speech.h"
#include "ui/App.h"
#include "ui/MainDialog.h"
#include "ui/Views.h"

namespace ui {

void CSpeechQueue::AttachVoice(speech::Voice* voice) {
  voice_ = voice;
  if (!voice) return;
  // The posted call and the timer can both outlive the queue, so the weak pointer is checked in
  // each before a member is used.
  std::weak_ptr<int> alive = alive_;
  QObject* target = QCoreApplication::instance();
  voice->SetEndCallback([this, alive, target] {
    // On the voice's thread: hand the event to the UI thread.
    QMetaObject::invokeMethod(
        target,
        [this, alive] {
          if (!alive.lock()) return;
          QTimer::singleShot(static_cast<int>(win::ScaledTimeout(kEndOfStreamWaitMs)), [this, alive] {
            if (alive.lock()) PumpSpeech();
          });
        },
        Qt::QueuedConnection);
  });
}

void CSpeechQueue::SayText(const std::string& text, int category, int priority, int purgeMode,
                           bool flush, int seconds) {
  QueueSpeech(text, category, priority, purgeMode, flush, seconds);
  PumpSpeech();
}

int CSpeechQueue::SayString(int id, int category, int priority, int purgeMode, bool flush,
                            int seconds) {
  SayText(app_.Texts().IniString(id), category, priority, purgeMode, flush, seconds);
  return 0;
}

void CSpeechQueue::QueueSpeech(const std::string& text, int category, int priority, int purgeMode,
                               bool flush, int seconds) {
  // During a key's handling, a repeated text is refused before the flush, so it drops nothing from
  // the queue. Mode 3 texts skip this check.
  if (inKey_ && purgeMode != 3 && !TakeKeyText(text)) return;
  CSpeechElement e{priority, category, text, purgeMode, seconds};
  if (flush) DropSpeechOfCategory(category);
  auto it = queue_.begin();
  while (it != queue_.end() && it->priority >= priority) ++it;
  // Insertion is after equal priorities, keeping first come, first said: with 80, 40, 40 queued, a
  // new 40 goes last and a new 60 goes second.
  queue_.insert(it, std::move(e));
}

void CSpeechQueue::PumpSpeech() {
  // A missing or finished voice clears busy_, so a lost end event cannot block the queue once
  // another pump comes.
  if (!voice_ || voice_->IsDone()) busy_ = false;
  else if (busy_) return;
  CSpeechElement e;
  if (!PopSpeech(e)) return;
  if (e.category == 6 && app_.m_pOptions && app_.m_pOptions->m_bWarningTone && voice_)
    voice_->PlayWarningTone();
  // StopSpeech later judges the text being spoken by last_ and its running number, so both are
  // recorded before the voice starts.
  last_ = e;
  lastHanded_ = ++handed_;
  // Only the copy for the voice is translated; the window is shown the element as queued.
  std::string spoken = e.text;
  app_.Texts().TranslateParenthesized(spoken);
  busy_ = true;
  if (app_.m_pMainDlg) app_.m_pMainDlg->Window().ShowSpokenText(e);
  if (!SpeakXml(spoken)) {
    // Nothing will report this one's end: let the next pump go on.
    PostLogMessage(LOG_TYPE_ERROR, "The voice did not take the text", spoken);
    busy_ = false;
  }
}

bool CSpeechQueue::PopSpeech(CSpeechElement& out) {
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void CSpeechQueue::DropPurgeableSpeech() {
  queue_.remove_if([](const CSpeechElement& e) { return e.purgeMode == 3; });
}

void CSpeechQueue::DropSpeechOfCategory(int category) {
  queue_.remove_if([&](const CSpeechElement& e) { return e.category == category && e.purgeMode != 1; });
}

// Waiting mode 3 texts go first, whatever their category. The text last handed over is cut if it
// is mode 3, mode 2 of this category, or, with keyInterrupt_ set, numbered no higher than
// keyMark_: with a mark of 5, text 5 is cut and text 6 is not. Returns false, changing nothing,
// while speech is not stoppable.
bool CSpeechQueue::StopSpeech(int category) {
  if (!stoppable_) return false;
  DropPurgeableSpeech();
  bool ok = true;
  const bool beforeKey = keyInterrupt_ && lastHanded_ <= keyMark_;
  if (last_.purgeMode == 3 || (last_.purgeMode == 2 && last_.category == category) || beforeKey) {
    ok = voice_ ? voice_->Purge() : true;
    if (app_.m_pMainDlg)
      if (IDialogView* d = app_.m_pMainDlg->Window().CurrentDialog()) d->ClearSummary();
  }
  return ok;
}

// Cuts the current text even when speech is not stoppable, and leaves the queue alone.
bool CSpeechQueue::StopCurrentSpeech() {
  if (app_.m_pMainDlg)
    if (IDialogView* d = app_.m_pMainDlg->Window().CurrentDialog()) d->ClearSummary();
  if (voice_) voice_->Purge();
  return true;
}

// Unlike the other stops, this empties the whole queue, mode 1 texts included.
bool CSpeechQueue::SilenceSpeech() {
  queue_.clear();
  if (app_.m_pMainDlg)
    if (IDialogView* d = app_.m_pMainDlg->Window().CurrentDialog()) d->ClearSummary();
  return voice_ ? voice_->Purge() : true;
}

void CSpeechQueue::KeyPressed(bool repeat) {
  // Auto-repeat keeps the list, so a held key does not say the same text again; a fresh press may.
  if (!repeat) heldSaid_.clear();
  inKey_ = true;
}

bool CSpeechQueue::TakeKeyText(const std::string& text) {
  if (std::find(heldSaid_.begin(), heldSaid_.end(), text) != heldSaid_.end()) return false;
  if (std::any_of(queue_.begin(), queue_.end(), [&](const CSpeechElement& e) { return e.text == text; })) return false;
  // A key's handling says a few texts; the bound only keeps a long hold small.
  if (heldSaid_.size() >= kHeldTexts) heldSaid_.erase(heldSaid_.begin());
  heldSaid_.push_back(text);
  return true;
}

// Returns the old setting so that a caller can restore it, as JobEnded does around its focus
// changes.
bool CSpeechQueue::SetSpeechStoppable(bool stoppable) {
  bool old = stoppable_;
  stoppable_ = stoppable;
  return old;
}

bool CSpeechQueue::SetSpeechVolume(int volume) { return voice_ ? voice_->SetVolume(volume) : false; }

bool CSpeechQueue::SpeakXml(const std::string& text) { return voice_ && voice_->Speak(text); }

void CSpeechQueue::SpeakIniSection(const std::string& section, bool stopFirst) {
  if (stopFirst) StopSpeech(0);
  for (const auto& line : app_.Texts().ReadIniSection(section)) {
    // Mode 3 lets a later StopSpeech drop the lines still waiting.
    QueueSpeech(line, 3, 60, 3, false, 10);
    PumpSpeech();
  }
}

}  // namespace ui
