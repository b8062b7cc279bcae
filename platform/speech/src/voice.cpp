// Voices: espeak-ng on a worker thread, the null voice, the recording voice.
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/Logger.h"
#include "platform/speech.h"

namespace speech {

namespace {

// Speaks queued text on a worker thread: Speak queues it, the worker translates the markup, opens
// a sink and runs espeak-ng, whose callback hands chunks to the sink until a purge or volume 0
// stops it. The end callback runs once for each utterance spoken or purged, on the worker or, for
// those dropped from the queue, on the purging thread. The recording voice wraps another voice and
// logs each utterance as it ends. A voice's name is turned into these objects after a check that
// its output can be used; failing that, the audible outputs are tried in order, then a mute voice
// stands in.
constexpr int kChunkMs = 20;  // espeak-ng hands samples over in chunks this long

// Ends every utterance at once.
class NullVoice : public Voice {
 public:
  bool Speak(const std::string&) override {
    std::function<void()> cb;
    {
      // The callback is copied under the lock and called outside it, so that it may itself call
      // SetEndCallback without a deadlock.
      std::lock_guard<std::mutex> l(m_);
      cb = onEnd_;
    }
    if (cb) cb();
    return true;
  }
  bool Purge() override { return true; }
  bool IsDone() override { return true; }
  bool SetVolume(int) override { return true; }
  void SetEndCallback(std::function<void()> f) override {
    std::lock_guard<std::mutex> l(m_);
    onEnd_ = std::move(f);
  }
  bool PlayWarningTone() override { return true; }

 private:
  std::mutex m_;
  std::function<void()> onEnd_;
};

class EspeakVoice;
// The static Callback finds its voice here. Run sets it and clears it at its end, so the lifetimes
// of two such voices must not overlap.
EspeakVoice* g_active = nullptr;  // espeak-ng keeps one synthesiser per process

class EspeakVoice : public Voice {
 public:
  explicit EspeakVoice(SinkFactory sinks) : sinks_(std::move(sinks)) {
    // Started in the body, when every member exists; worker_ is declared before the mutex and the
    // queue that Run uses.
    worker_ = std::thread([this] { Run(); });
  }
  // The new generation cuts the utterance being spoken, whose end callback may still run before
  // join returns. Utterances still waiting are dropped without one.
  ~EspeakVoice() override {
    {
      std::lock_guard<std::mutex> l(m_);
      quit_ = true;
      ++purgeGen_;
    }
    cv_.notify_all();
    worker_.join();
  }

  // False when espeak-ng could not start (reported by Start).
  bool Start() {
    std::unique_lock<std::mutex> l(m_);
    // Blocks until the worker has published the result of starting espeak-ng.
    cv_.wait(l, [this] { return started_; });
    return rate_ > 0;
  }

  bool Speak(const std::string& text) override {
    {
      std::lock_guard<std::mutex> l(m_);
      if (rate_ <= 0) return false;
      waiting_.push_back(text);
      // Counts the waiting utterances and the one being spoken, so IsDone stays false after the
      // worker has taken the last text off the queue.
      ++pending_;
    }
    cv_.notify_all();
    return true;
  }
  // Does not wait for the utterance being spoken: the new generation makes Callback stop it, and
  // the worker reports its end later. IsDone can therefore still be false on return.
  bool Purge() override {
    size_t dropped;
    {
      std::lock_guard<std::mutex> l(m_);
      ++purgeGen_;
      dropped = waiting_.size();
      waiting_.clear();
      pending_ -= static_cast<int>(dropped);
    }
    // Called without the lock, because Ended takes it and the callback may call back into the
    // voice.
    for (size_t i = 0; i < dropped; ++i) Ended();
    return true;
  }
  bool IsDone() override {
    std::lock_guard<std::mutex> l(m_);
    return pending_ == 0;
  }
  // Takes effect at once, also within the utterance being spoken: the samples are scaled here,
  // since espeak-ng plays emphasis at a loudness of its own whatever its volume setting.
  bool SetVolume(int volume) override {
    volume_ = volume < 0 ? 0 : volume > 100 ? 100 : volume;
    return true;
  }
  void SetEndCallback(std::function<void()> f) override {
    std::lock_guard<std::mutex> l(m_);
    onEnd_ = std::move(f);
  }
  bool PlayWarningTone() override {
    std::lock_guard<std::mutex> l(m_);
    // Does not wake the worker: the tone precedes the next utterance. A silenced utterance uses up
    // the request without sounding it.
    tone_ = true;
    return true;
  }

 private:
  // Runs on the worker, inside espeak_Synth. Returning 1 stops the synthesis, 0 lets it go on.
  static int Callback(short* wav, int n, espeak_EVENT*) {
    EspeakVoice* v = g_active;
    if (!v) return 1;
    if (v->purgeGen_.load() != v->currentGen_) return 1;
    // Silenced: the rest of the utterance is not made.
    if (v->volume_.load() == 0) return 1;
    // espeak-ng marks the end of synthesis with a null buffer, which holds nothing to write.
    if (wav && n > 0) v->Write(wav, static_cast<size_t>(n));
    return 0;
  }

  // Writes the samples at the volume; at volume 0 nothing reaches the sink.
  void Write(const int16_t* s, size_t n) {
    // Read once, so that one chunk is scaled evenly even if the volume changes meanwhile.
    const int volume = volume_.load();
    if (volume == 0 || !sinkOk_) return;
    if (volume < 100) {
      scaled_.assign(s, s + n);
      // Works in int, where the product fits, and on a copy: a sample of 8000 at volume 50 becomes
      // 4000.
      for (int16_t& x : scaled_) x = static_cast<int16_t>(x * volume / 100);
      s = scaled_.data();
    }
    if (!sink_->Write(s, n)) sinkOk_ = false;  // logged by the sink; runs on silent
  }

  void Ended() {
    std::function<void()> cb;
    {
      std::lock_guard<std::mutex> l(m_);
      cb = onEnd_;
    }
    if (cb) cb();
  }

  void Tone() {
    // 120 ms at 880 Hz, soft.
    const int n = rate_ * 120 / 1000;
    // 2646 samples at 22050 Hz. They go through Write, so the volume applies to the tone as well.
    std::vector<int16_t> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      s[static_cast<size_t>(i)] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 880.0 * i / rate_));
    Write(s.data(), s.size());
  }

  void Run() {
    // espeak-ng starts once per process and is not stopped: it does not start again cleanly.
    static int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kChunkMs, nullptr, espeakINITIALIZE_DONT_EXIT);
    // The static keeps the first result, so a later voice in this process gets the same rate, or
    // the same failure, without a new start.
    if (rate <= 0) {
      PostLogMessage(LOG_TYPE_ERROR, "Speech: espeak-ng did not start");
    } else {
      espeak_SetSynthCallback(&EspeakVoice::Callback);
      g_active = this;
    }
    {
      // Start and Speak read these under the lock. A rate of 0 or less makes both return false.
      std::lock_guard<std::mutex> l(m_);
      rate_ = rate;
      started_ = true;
    }
    cv_.notify_all();
    if (rate <= 0) return;
    for (;;) {
      std::string text;
      bool tone = false;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return quit_ || !waiting_.empty(); });
        // Checked before the queue is used, so quitting does not wait for texts still in it.
        if (quit_) break;
        text = std::move(waiting_.front());
        waiting_.pop_front();
        // Read under the same lock as the pop, so a Purge either finds the text still queued or
        // raises the generation afterwards. With 3 noted here and 4 after the purge, Callback sees
        // the difference and stops; a text queued after the purge notes 4 and is spoken.
        currentGen_ = purgeGen_.load();
        tone = tone_;
        tone_ = false;
      }
      // A silenced voice ends each utterance at once and opens no sink for it.
      if (volume_.load() != 0) {
        // The sink is made by the first utterance that needs it and then kept. One that failed is
        // replaced here, so each new utterance gets another try.
        if (!sink_ || !sinkOk_) {
          sink_ = sinks_ ? sinks_() : MakeNullSink();
          sinkOk_ = true;
        }
        std::string ssml, plain;
        SapiToSsml(text, ssml, &plain);
        sink_->Label(plain);
        // A failed open does not stop the synthesis; Write drops the chunks and the utterance
        // still ends.
        if (!sink_->Open(rate_)) sinkOk_ = false;
        if (tone) Tone();
        // The size includes the closing zero. In this synchronous mode the call returns when the
        // text is done or Callback has stopped it.
        espeak_Synth(ssml.c_str(), ssml.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | espeakSSML,
                     nullptr, nullptr);
        // Cut short (purged or silenced): what the sink still holds is dropped, not played out.
        const bool cut = purgeGen_.load() != currentGen_ || volume_.load() == 0;
        // For an uncut utterance this waits until a playback sink has played everything, so the
        // end callback comes after the sound and not just after the synthesis.
        if (sinkOk_) sink_->Close(!cut);
      }
      {
        // Lowered before Ended, so that a callback asking IsDone no longer counts this utterance.
        std::lock_guard<std::mutex> l(m_);
        --pending_;
      }
      Ended();
    }
    g_active = nullptr;
  }

  SinkFactory sinks_;
  std::unique_ptr<AudioSink> sink_;
  bool sinkOk_ = true;
  std::thread worker_;
  // Guards the queue, pending_, the flags and onEnd_. The sink, sinkOk_, scaled_ and currentGen_
  // are used by the worker alone and need no lock.
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> waiting_;
  int pending_ = 0;
  bool quit_ = false, started_ = false, tone_ = false;
  std::atomic<int> volume_{100};
  std::vector<int16_t> scaled_;  // the worker's samples at a volume below 100
  int rate_ = 0;
  std::atomic<unsigned> purgeGen_{0};
  unsigned currentGen_ = 0;
  std::function<void()> onEnd_;
};

// Writes one line per utterance: handed ms, "ended" or "purged", ended ms, text, plain text.
class RecordingVoice : public Voice {
 public:
  RecordingVoice(const std::string& file, std::unique_ptr<Voice> inner)
      : out_(file, std::ios::app), inner_(std::move(inner)), start_(std::chrono::steady_clock::now()) {
    if (!out_) PostLogMessage(LOG_TYPE_ERROR, "Speech: cannot write the record " + file);
    // Takes the inner voice's only callback slot; OnEnd logs and then calls the one set on this
    // voice.
    inner_->SetEndCallback([this] { OnEnd(); });
  }
  // The inner voice goes first: an espeak-ng voice joins its worker there, so no OnEnd can run
  // once the members it uses are being destroyed.
  ~RecordingVoice() override { inner_.reset(); }

  bool Speak(const std::string& text) override {
    {
      std::lock_guard<std::mutex> l(m_);
      // Entered before the text is handed on, because the end can come before the inner Speak
      // returns; a refusal takes the entry out again.
      open_.push_back({Now(), text, false});
    }
    if (inner_->Speak(text)) return true;
    std::lock_guard<std::mutex> l(m_);
    // The last entry is this call's own only while calls of Speak do not overlap.
    open_.pop_back();
    return false;
  }
  bool Purge() override {
    {
      std::lock_guard<std::mutex> l(m_);
      // Marked first, since the inner Purge may call OnEnd for the queued utterances before it
      // returns.
      for (auto& u : open_) u.purged = true;
    }
    return inner_->Purge();
  }
  bool IsDone() override { return inner_->IsDone(); }
  bool SetVolume(int v) override { return inner_->SetVolume(v); }
  void SetEndCallback(std::function<void()> f) override {
    std::lock_guard<std::mutex> l(m_);
    onEnd_ = std::move(f);
  }
  bool PlayWarningTone() override {
    {
      std::lock_guard<std::mutex> l(m_);
      out_ << Now() << "\ttone\t" << Now() << "\t\t\n";
      out_.flush();
    }
    return inner_->PlayWarningTone();
  }

 private:
  struct Utterance {
    long long handed;
    std::string text;
    bool purged;
  };
  long long Now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
        .count();
  }
  static std::string OneLine(const std::string& s) {
    std::string o;
    for (char c : s) o += (c == '\n' || c == '\t' || c == '\r') ? ' ' : c;
    return o;
  }
  void OnEnd() {
    std::function<void()> cb;
    {
      std::lock_guard<std::mutex> l(m_);
      if (!open_.empty()) {
        // Takes the oldest entry, so the lines keep the order of Speak even when a purge ends
        // queued utterances before the one being spoken.
        Utterance u = std::move(open_.front());
        open_.pop_front();
        // For example: 12, ended, 840, "Tray <EMPH>one</EMPH>", "Tray one", with tabs between.
        // OneLine keeps tabs and line breaks in the text from adding fields or lines.
        out_ << u.handed << '\t' << (u.purged ? "purged" : "ended") << '\t' << Now() << '\t'
             << OneLine(u.text) << '\t' << OneLine(StripSapiMarkup(u.text)) << '\n';
        out_.flush();
      }
      cb = onEnd_;
    }
    if (cb) cb();
  }

  std::mutex m_;
  std::ofstream out_;
  std::deque<Utterance> open_;
  std::unique_ptr<Voice> inner_;
  std::chrono::steady_clock::time_point start_;
  std::function<void()> onEnd_;
};

// espeak-ng into the sinks; null, with the reason, when it did not start.
std::unique_ptr<Voice> StartEspeak(SinkFactory sinks, std::string* why) {
  auto v = std::make_unique<EspeakVoice>(std::move(sinks));
  if (v->Start()) return v;
  *why = "espeak-ng did not start";
  return nullptr;
}

// The outputs a listener hears, in the order a voice that cannot be opened falls back to them.
struct Audible {
  const char* spec;
  const char* name;
  bool (*available)(std::string* why);
  SinkFactory sinks;
};
const Audible kAudible[] = {
    {"pulse", "PulseAudio", [](std::string* why) { return PulseAvailable("Tolvi", why); },
     [] { return MakePulseSink("Tolvi"); }},
    {"alsa", "ALSA", &AlsaAvailable, [] { return MakeAlsaSink(); }},
};

std::unique_ptr<Voice> OpenAudible(const Audible& a, std::string* why) {
  std::string reason;
  // Tried now because the worker opens its sink only with the first utterance, too late to choose
  // another output.
  if (!a.available(&reason)) {
    *why = std::string(a.name) + ": " + reason;
    return nullptr;
  }
  return StartEspeak(a.sinks, why);
}

// Whether a file can be appended to (made if missing); otherwise why not.
bool CanAppendTo(const std::string& file, std::string* why) {
  // Creates a missing file and leaves it there, empty; without O_TRUNC the content of an existing
  // one is kept.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = file + " cannot be written: " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

// Whether a file can be made in the folder; otherwise why not.
bool CanWriteIn(const std::string& folder, std::string* why) {
  std::string probe = folder + "/.voice-XXXXXX";
  // mkstemp fills in the X's with a name not yet taken, so no existing file is touched. It makes
  // no missing folder.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    *why = "the folder " + folder + " cannot be written: " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// The voice a TOLVI_VOICE value names, or null with the reason it cannot be opened.
std::unique_ptr<Voice> OpenVoice(const std::string& spec, std::string* why) {
  for (const Audible& a : kAudible) {
    if (spec == a.spec) return OpenAudible(a, why);
  }
  // Unlike NullVoice this still synthesises, and it fails when espeak-ng does not start.
  if (spec == "null") return StartEspeak([] { return MakeNullSink(); }, why);
  auto fail = [&](const std::string& reason) -> std::unique_ptr<Voice> {
    *why = reason;
    return nullptr;
  };
  if (spec.rfind("wav:", 0) == 0) {
    std::string dir = spec.substr(4);
    if (dir.empty()) return fail("wav: needs a folder");
    if (!CanWriteIn(dir, why)) return nullptr;
    // The folder is captured by value, as the factory runs later, on the worker.
    return StartEspeak([dir] { return MakeWavSink(dir); }, why);
  }
  if (spec.rfind("stamp:", 0) == 0) {
    std::string file = spec.substr(6);
    if (file.empty()) return fail("stamp: needs a file");
    if (!CanAppendTo(file, why)) return fail("the stamps " + *why);
    return StartEspeak([file] { return MakeStampSink(file); }, why);
  }
  if (spec.rfind("record:", 0) == 0) {
    std::string rest = spec.substr(7);
    // Without a comma the inner voice is "null": texts are recorded and nothing is heard.
    std::string file = rest, inner = "null";
    // The first comma splits: "record:a.txt,wav:out" gives a.txt and "wav:out". A record path can
    // therefore hold no comma.
    size_t comma = rest.find(',');
    if (comma != std::string::npos) {
      file = rest.substr(0, comma);
      inner = rest.substr(comma + 1);
      if (inner.rfind("wav:", 0) != 0 && inner.rfind("stamp:", 0) != 0)
        return fail("record: takes only wav: or stamp: after the comma");
    }
    if (file.empty()) return fail("record: needs a file");
    if (!CanAppendTo(file, why)) return fail("the record " + *why);
    // Goes one level deep at most, since inner is "null" or begins with wav: or stamp: here.
    auto v = OpenVoice(inner, why);
    if (!v) return nullptr;
    return MakeRecordingVoice(file, std::move(v));
  }
  return fail("no such voice; there are pulse, alsa, null, wav:DIR, stamp:FILE, record:FILE, "
              "record:FILE,wav:DIR and record:FILE,stamp:FILE");
}

}  // namespace

std::unique_ptr<Voice> MakeEspeakVoice(SinkFactory sinks) {
  std::string why;
  auto v = StartEspeak(std::move(sinks), &why);
  if (v) return v;
  // The caller gets a voice in any case: this one accepts each text and ends it at once. Run has
  // already logged the failure.
  return std::make_unique<NullVoice>();
}

std::unique_ptr<Voice> MakeRecordingVoice(const std::string& file, std::unique_ptr<Voice> inner) {
  return std::make_unique<RecordingVoice>(file, std::move(inner));
}

// Does not return null. The error is written only when the named voice fails, so a caller passes
// in an empty string and tests whether it still is.
std::unique_ptr<Voice> CreateVoice(const std::string& spec, std::string* error) {
  const std::string named = spec.empty() ? "pulse" : spec;
  std::string why;
  if (auto v = OpenVoice(named, &why)) return v;
  std::string text = "the voice \"" + named + "\" cannot be opened (" + why + ")";
  std::unique_ptr<Voice> v;
  std::string others;
  for (const Audible& a : kAudible) {
    // This output has just failed, and its reason is already in the text.
    if (named == a.spec) continue;
    std::string reason;
    if ((v = OpenAudible(a, &reason))) {
      text += "; speaking through " + std::string(a.name) + " instead";
      break;
    }
    others += (others.empty() ? "" : "; ") + reason;
  }
  if (!v) {
    text += "; no other output opens (" + others + "): the voice is mute";
    v = std::make_unique<NullVoice>();
  }
  PostLogMessage(LOG_TYPE_ERROR, "Speech: " + text);
  if (error) *error = text;
  return v;
}

std::unique_ptr<Voice> CreateVoiceFromEnvironment() {
  const char* spec = std::getenv("TOLVI_VOICE");
  std::string error;
  auto v = CreateVoice(spec ? spec : "pulse", &error);
  if (!error.empty()) std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, error.c_str());
  return v;
}

}  // namespace speech
