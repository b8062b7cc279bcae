// The voice: speaks texts marked up in the SAPI dialect the UI's texts use, asynchronously,
// through espeak-ng into an audio sink (PulseAudio, WAV files or nothing), or records them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace speech {

class Voice {
 public:
  virtual ~Voice() = default;
  // Queues the text behind what is being spoken; false when the voice cannot take it.
  virtual bool Speak(const std::string& sapiText) = 0;
  // Stops what is being spoken and drops what is waiting.
  virtual bool Purge() = 0;
  // True when nothing is being spoken or waiting.
  virtual bool IsDone() = 0;
  // 0-100.
  virtual bool SetVolume(int volume) = 0;
  // Called once per utterance when it has ended or was purged, on the voice's own thread: the
  // owner posts it to its thread.
  virtual void SetEndCallback(std::function<void()> onEnd) = 0;
  // A short warning tone through the same sink, before the next utterance.
  virtual bool PlayWarningTone() = 0;
};

// Where samples go: 16-bit mono at the voice's sample rate.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // The utterance's plain text, before it is opened for it (a sink that keeps a record uses it).
  virtual void Label(const std::string& /*plainText*/) {}
  virtual bool Open(int sampleRate) = 0;     // before an utterance's first samples
  virtual bool Write(const int16_t* samples, size_t count) = 0;
  virtual void Close(bool drain) = 0;       // after the utterance (drain: let it play out)
};

std::unique_ptr<AudioSink> MakeNullSink();
// One numbered file per utterance, "utt-0001.wav", ... in the folder.
std::unique_ptr<AudioSink> MakeWavSink(const std::string& folder);
// Plays nothing; writes one line per utterance that produced samples: the steady clock's time of
// its first sample in ns (comparable between the processes of a host), a tab, its plain text.
// Benchmarks time the speech of a whole run with it.
std::unique_ptr<AudioSink> MakeStampSink(const std::string& file);
// The PulseAudio simple API on the default server (PULSE_SERVER and friends apply).
std::unique_ptr<AudioSink> MakePulseSink(const std::string& appName);
// The ALSA library's default device (ALSA_CONFIG_PATH and the like apply).
std::unique_ptr<AudioSink> MakeAlsaSink();
// Whether a playback stream opens on PulseAudio's default server, or ALSA's default device, now;
// false with the library's reason.
bool PulseAvailable(const std::string& appName, std::string* why);
bool AlsaAvailable(std::string* why);
// Keeps every sample in memory (tests and benchmarks); each Write also calls the hook.
class MemorySink : public AudioSink {
 public:
  bool Open(int sampleRate) override;
  bool Write(const int16_t* samples, size_t count) override;
  void Close(bool drain) override;
  std::function<void(size_t count)> onWrite;
  int sampleRate = 0;
  std::vector<int16_t> samples;
  int utterances = 0;
};

// espeak-ng on a worker thread. The sink factory is asked for a new sink whenever the last one
// failed (the failure is logged and the utterance runs on as if into nothing).
using SinkFactory = std::function<std::unique_ptr<AudioSink>()>;
std::unique_ptr<Voice> MakeEspeakVoice(SinkFactory sinks);

// Writes one line per utterance to the file: handed, ended (or purged) times in ms since the
// voice started, the text and its plain form; the utterance is synthesised by the inner voice.
std::unique_ptr<Voice> MakeRecordingVoice(const std::string& file, std::unique_ptr<Voice> inner);

// The voice a spec names: "pulse" (default), "alsa", "null", "wav:DIR", "stamp:FILE",
// "record:FILE", "record:FILE,wav:DIR" or "record:FILE,stamp:STAMPFILE". A voice that cannot be
// opened (an unknown or malformed spec, no sound server, no device, espeak-ng not starting) gives
// the first audible output that opens, PulseAudio then ALSA (the one named skipped), else the
// null voice; then error says which voice could not be opened, why, and what speaks instead.
std::unique_ptr<Voice> CreateVoice(const std::string& spec, std::string* error = nullptr);

// The voice that TOLVI_VOICE names (pulse when unset); a voice that could not be opened is said
// on standard error, with the program's name.
std::unique_ptr<Voice> CreateVoiceFromEnvironment();

// SAPI markup to SSML for espeak-ng: EMPH -> emphasis, SPELL -> say-as characters, SILENCE
// MSEC -> break, PRON SYM -> its text (the SYM is not spoken), other tags dropped with their
// text kept; tag names case-insensitive; text escaped. False when the markup does not parse:
// then ssml holds the whole input spoken as plain text. plain (when given) gets the text alone.
bool SapiToSsml(const std::string& sapi, std::string& ssml, std::string* plain = nullptr);

// The SAPI text without its markup (what a window shows).
std::string StripSapiMarkup(const std::string& sapi);

}  // namespace speech
