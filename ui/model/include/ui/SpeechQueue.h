// The one queue of utterances: callers queue a text with a category, priority, purge mode and
// display time; the queue hands one utterance at a time to the voice.
#pragma once

#include <list>
#include <memory>
#include <string>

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

  const std::list<CSpeechElement>& Queue() const { return queue_; }
  const CSpeechElement& LastSpoken() const { return last_; }
  bool Busy() const { return busy_; }

 private:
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
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // lets a posted pump see the queue is gone
};

}  // namespace ui
