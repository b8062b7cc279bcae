// The one queue of utterances: callers queue a text with a category, priority, purge mode and
// display time; the queue hands one utterance at a time to the voice.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace speech {
class Voice;
}

namespace ui {

class CTolviAppData;

struct CSpeechElement {
  int priority = -1;
  int category = 0;
  std::string text;
  int purgeMode = 3;
  int displaySeconds = 0;
};

class CSpeechQueue {
 public:
  explicit CSpeechQueue(CTolviAppData& app) : app_(app) {}

  static constexpr int kEndOfStreamWaitMs = 30;

  void SetVoice(speech::Voice* voice) { voice_ = voice; }
  // Sets the voice and has its end-of-utterance events run PumpSpeech on this thread's event
  // loop, 30 ms after each end.
  void AttachVoice(speech::Voice* voice);
  speech::Voice* GetVoice() { return voice_; }

  void SayText(const std::string& text, int category, int priority, int purgeMode, bool flush,
               int seconds);
  int SayString(int id, int category, int priority, int purgeMode, bool flush, int seconds);
  void QueueSpeech(const std::string& text, int category, int priority, int purgeMode, bool flush,
                   int seconds);
  void PumpSpeech();
  bool PopSpeech(CSpeechElement& out);
  void DropPurgeableSpeech();
  void DropSpeechOfCategory(int category);
  bool StopSpeech(int category);
  bool StopCurrentSpeech();
  // Silences the voice and drops every waiting utterance, whatever its purge mode (F12, Ctrl).
  bool SilenceSpeech();
  bool SetSpeechStoppable(bool stoppable);
  bool SetSpeechVolume(int volume);
  bool SpeakXml(const std::string& text);
  // Speaks every line of a help or shortcut section.
  void SpeakIniSection(const std::string& section, bool stopFirst);

  // Set while the user works the keyboard: a stop then cuts what the voice was given before the
  // key (at each set), never what the key's own handling said since.
  void SetKeyInterrupt(bool on) {
    keyInterrupt_ = on;
    if (on) keyMark_ = handed_;
  }

  // The keyboard model tells of each key press (repeat: an auto-repeat of the key held), of the
  // end of its handling, and of the release of the key held. What a key's handling says that no
  // stop drops (purge modes 1 and 2) is not queued again while the same text waits, nor while the
  // key is held and its repeats say it again.
  void KeyPressed(bool repeat);
  void KeyHandled() { inKey_ = false; }
  void KeyReleased() { heldSaid_.clear(); }

  const std::list<CSpeechElement>& Queue() const { return queue_; }
  const CSpeechElement& LastSpoken() const { return last_; }
  bool Busy() const { return busy_; }

 private:
  static constexpr size_t kHeldTexts = 32;
  // False when a key's text is not to be queued again (see KeyPressed); otherwise notes it.
  bool TakeKeyText(const std::string& text);

  CTolviAppData& app_;
  speech::Voice* voice_ = nullptr;
  std::list<CSpeechElement> queue_;
  CSpeechElement last_;
  bool busy_ = false;
  bool stoppable_ = true;
  bool keyInterrupt_ = false;
  unsigned long long handed_ = 0;     // utterances handed to the voice
  unsigned long long lastHanded_ = 0; // the number of the last one
  unsigned long long keyMark_ = 0;    // handed_ at the last key
  bool inKey_ = false;                // a key press is being handled
  std::vector<std::string> heldSaid_; // what the key held said that no stop drops
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // lets a posted pump see the queue is gone
};

}  // namespace ui
