// Audio sinks: nothing, WAV files, memory, PulseAudio and ALSA.
#include <alsa/asoundlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/Logger.h"
#include "platform/speech.h"

namespace speech {

namespace {

// Takes mono 16-bit samples one utterance at a time and discards them, times them, writes them to
// a file, keeps them in memory or plays them. An utterance runs as Label, Open with the sample
// rate, Write for each chunk, then Close, whose flag chooses between playing out what is queued
// and dropping it. The playback sinks keep their stream across utterances and reopen it only for
// another rate, while the WAV sink starts a new file each time. The two availability checks open
// the same outputs briefly and pass on the reason for a failure. The sinks hold no lock, so one
// thread at a time may drive each.
constexpr unsigned kProbeRate = 22050;  // espeak-ng's

class NullSink : public AudioSink {
 public:
  bool Open(int) override { return true; }
  bool Write(const int16_t*, size_t) override { return true; }
  void Close(bool) override {}
};

class StampSink : public AudioSink {
 public:
  explicit StampSink(const std::string& file) : file_(std::fopen(file.c_str(), "a")) {
    if (!file_) PostLogMessage(LOG_TYPE_ERROR, "Speech: cannot write the stamps " + file);
  }
  ~StampSink() override {
    if (file_) std::fclose(file_);
  }
  // Must come before the utterance's first Write. Line breaks and tabs become spaces, so
  // "Copies\t2" gives "Copies 2" and the file keeps one line, with one tab, per utterance.
  void Label(const std::string& plainText) override {
    label_.clear();
    for (char c : plainText) label_ += (c == '\n' || c == '\t' || c == '\r') ? ' ' : c;
  }
  // Arms the stamp for the next utterance. After false, Write must not be called, as it uses file_
  // unchecked.
  bool Open(int) override {
    first_ = true;
    return file_ != nullptr;
  }
  bool Write(const int16_t*, size_t n) override {
    // An empty chunk does not use up the stamp; it waits for the first real sample.
    if (!first_ || n == 0) return true;
    first_ = false;
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::fprintf(file_, "%lld\t%s\n", ns, label_.c_str());
    std::fflush(file_);
    return true;
  }
  void Close(bool) override {}

 private:
  std::FILE* file_;
  std::string label_;
  bool first_ = false;
};

class WavSink : public AudioSink {
 public:
  explicit WavSink(std::string folder) : folder_(std::move(folder)) {}
  ~WavSink() override { Close(false); }

  bool Open(int rate) override {
    // Completes a file that is still open, so that its header gets the right sizes before the
    // stream is reused.
    Close(false);
    char name[32];
    // The first file is utt-0001.wav. The number also advances when the open fails, and a file of
    // the same name is overwritten.
    std::snprintf(name, sizeof name, "/utt-%04d.wav", ++count_);
    path_ = folder_ + name;
    file_.open(path_, std::ios::binary | std::ios::trunc);
    if (!file_) {
      PostLogMessage(LOG_TYPE_ERROR, "Speech: cannot write " + path_);
      return false;
    }
    rate_ = rate;
    bytes_ = 0;
    // With bytes_ at 0 this only reserves the 44 header bytes, so that samples land behind them;
    // Close writes the real sizes.
    WriteHeader();
    return bool(file_);
  }
  bool Write(const int16_t* s, size_t n) override {
    if (!file_.is_open()) return false;
    file_.write(reinterpret_cast<const char*>(s), static_cast<std::streamsize>(n * 2));
    bytes_ += static_cast<uint32_t>(n * 2);
    return bool(file_);
  }
  void Close(bool) override {
    if (!file_.is_open()) return;
    // The data length is known only now, so the header is written again over the first one.
    file_.seekp(0);
    WriteHeader();
    file_.close();
  }

 private:
  void Put32(uint32_t v) { file_.write(reinterpret_cast<const char*>(&v), 4); }
  void Put16(uint16_t v) { file_.write(reinterpret_cast<const char*>(&v), 2); }
  void WriteHeader() {
    file_.write("RIFF", 4);
    // Counts what follows this field: 36 more header bytes and the samples, so 4410 bytes of sound
    // give 4446.
    Put32(36 + bytes_);
    file_.write("WAVEfmt ", 8);
    Put32(16);
    Put16(1);
    Put16(1);
    Put32(static_cast<uint32_t>(rate_));
    // Bytes per second for one channel of two-byte samples: 44100 at 22050 Hz.
    Put32(static_cast<uint32_t>(rate_) * 2);
    Put16(2);
    Put16(16);
    file_.write("data", 4);
    Put32(bytes_);
  }

  std::string folder_, path_;
  std::ofstream file_;
  int count_ = 0;
  int rate_ = 0;
  uint32_t bytes_ = 0;
};

// One playback stream, kept open between utterances.
class PulseSink : public AudioSink {
 public:
  explicit PulseSink(std::string app) : app_(std::move(app)) {}
  ~PulseSink() override {
    if (s_) pa_simple_free(s_);
  }
  bool Open(int rate) override {
    if (s_ && rate == rate_) return true;
    // A stream's rate is fixed when it is made. The freed pointer is replaced below, by null on
    // failure, so a later Open cannot take it for a live stream.
    if (s_) pa_simple_free(s_);
    pa_sample_spec ss{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), 1};
    pa_buffer_attr attr;
    // All bits set means "server's default" to PulseAudio; only the target length is then chosen.
    std::memset(&attr, 0xff, sizeof attr);
    // Dividing first keeps whole samples: 22050 / 20 is 1102, times 2 is 2204 bytes.
    attr.tlength = static_cast<uint32_t>(rate / 20 * 2);  // 50 ms
    int err = 0;
    s_ = pa_simple_new(nullptr, app_.c_str(), PA_STREAM_PLAYBACK, nullptr, "speech", &ss, nullptr,
                       &attr, &err);
    if (!s_) {
      PostLogMessage(LOG_TYPE_ERROR, std::string("Speech: PulseAudio: ") + pa_strerror(err));
      return false;
    }
    rate_ = rate;
    return true;
  }
  bool Write(const int16_t* s, size_t n) override {
    int err = 0;
    if (!s_ || pa_simple_write(s_, s, n * 2, &err) < 0) {
      if (s_) PostLogMessage(LOG_TYPE_ERROR, std::string("Speech: PulseAudio write: ") + pa_strerror(err));
      return false;
    }
    return true;
  }
  // The stream stays open for the next utterance. Draining blocks until the queue has played;
  // flushing throws it away.
  void Close(bool drain) override {
    if (!s_) return;
    int err = 0;
    if (drain) pa_simple_drain(s_, &err);
    else pa_simple_flush(s_, &err);
  }

 private:
  std::string app_;
  pa_simple* s_ = nullptr;
  int rate_ = 0;
};

// Quiet: ALSA's own error lines would go to standard error; the reason is told by the caller.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// The default device of the ALSA library, one stream kept open between utterances.
class AlsaSink : public AudioSink {
 public:
  ~AlsaSink() override {
    if (pcm_) snd_pcm_close(pcm_);
  }
  bool Open(int rate) override {
    if (pcm_ && rate == rate_) return true;
    std::string why;
    if (pcm_) snd_pcm_close(pcm_);
    pcm_ = OpenPcm(rate, &why);
    if (!pcm_) {
      PostLogMessage(LOG_TYPE_ERROR, "Speech: ALSA: " + why);
      return false;
    }
    rate_ = rate;
    return true;
  }
  bool Write(const int16_t* s, size_t n) override {
    // ALSA may take fewer frames than offered, so the loop moves on by what was taken. With one
    // channel a frame is one sample.
    while (pcm_ && n > 0) {
      snd_pcm_sframes_t done = snd_pcm_writei(pcm_, s, n);
      // A recovered underrun or suspend gives 0, so the same samples are offered again.
      if (done < 0) done = snd_pcm_recover(pcm_, static_cast<int>(done), 1);
      if (done < 0) {
        PostLogMessage(LOG_TYPE_ERROR, std::string("Speech: ALSA write: ") + snd_strerror(static_cast<int>(done)));
        return false;
      }
      s += done;
      n -= static_cast<size_t>(done);
    }
    return pcm_ != nullptr;
  }
  void Close(bool drain) override {
    if (!pcm_) return;
    if (drain) snd_pcm_drain(pcm_);
    else snd_pcm_drop(pcm_);
    // Drain and drop both leave the stream stopped; without this the next utterance could not be
    // written.
    snd_pcm_prepare(pcm_);
  }

  static snd_pcm_t* OpenPcm(int rate, std::string* why) {
    // The handler belongs to the whole process; the static installs it once, before the first
    // open.
    static const bool quiet = snd_lib_error_set_handler(&QuietAlsa) == 0;
    (void)quiet;
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
    if (err == 0) {
      // The 1 before the latency lets ALSA resample when the device lacks this rate.
      err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                               static_cast<unsigned>(rate), 1, 100000);  // 100 ms
      // A half-configured device is closed, so callers get either a ready stream or null with the
      // reason.
      if (err != 0) {
        snd_pcm_close(pcm);
        pcm = nullptr;
      }
    }
    if (!pcm) *why = snd_strerror(err);
    return pcm;
  }

 private:
  snd_pcm_t* pcm_ = nullptr;
  int rate_ = 0;
};

}  // namespace

bool PulseAvailable(const std::string& appName, std::string* why) {
  pa_sample_spec ss{PA_SAMPLE_S16LE, kProbeRate, 1};
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, appName.c_str(), PA_STREAM_PLAYBACK, nullptr, "speech", &ss, nullptr, nullptr, &err);
  if (!s) {
    *why = pa_strerror(err);
    return false;
  }
  pa_simple_free(s);
  return true;
}

bool AlsaAvailable(std::string* why) {
  snd_pcm_t* pcm = AlsaSink::OpenPcm(kProbeRate, why);
  if (!pcm) return false;
  snd_pcm_close(pcm);
  return true;
}

// Samples of earlier utterances stay; whoever wants one utterance alone clears them first.
bool MemorySink::Open(int rate) {
  sampleRate = rate;
  ++utterances;
  return true;
}
bool MemorySink::Write(const int16_t* s, size_t n) {
  samples.insert(samples.end(), s, s + n);
  // Runs on the writing thread, after the samples are in place.
  if (onWrite) onWrite(n);
  return true;
}
void MemorySink::Close(bool) {}

std::unique_ptr<AudioSink> MakeNullSink() { return std::make_unique<NullSink>(); }
std::unique_ptr<AudioSink> MakeStampSink(const std::string& file) { return std::make_unique<StampSink>(file); }
std::unique_ptr<AudioSink> MakeWavSink(const std::string& folder) { return std::make_unique<WavSink>(folder); }
std::unique_ptr<AudioSink> MakePulseSink(const std::string& app) { return std::make_unique<PulseSink>(app); }
std::unique_ptr<AudioSink> MakeAlsaSink() { return std::make_unique<AlsaSink>(); }

}  // namespace speech
