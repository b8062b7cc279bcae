// Audio sinks: nothing, WAV files, memory and PulseAudio.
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
  void Label(const std::string& plainText) override {
    label_.clear();
    for (char c : plainText) label_ += (c == '\n' || c == '\t' || c == '\r') ? ' ' : c;
  }
  bool Open(int) override {
    first_ = true;
    return file_ != nullptr;
  }
  bool Write(const int16_t*, size_t n) override {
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
    Close(false);
    char name[32];
    std::snprintf(name, sizeof name, "/utt-%04d.wav", ++count_);
    path_ = folder_ + name;
    file_.open(path_, std::ios::binary | std::ios::trunc);
    if (!file_) {
      PostLogMessage(LOG_TYPE_ERROR, "Speech: cannot write " + path_);
      return false;
    }
    rate_ = rate;
    bytes_ = 0;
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
    file_.seekp(0);
    WriteHeader();
    file_.close();
  }

 private:
  void Put32(uint32_t v) { file_.write(reinterpret_cast<const char*>(&v), 4); }
  void Put16(uint16_t v) { file_.write(reinterpret_cast<const char*>(&v), 2); }
  void WriteHeader() {
    file_.write("RIFF", 4);
    Put32(36 + bytes_);
    file_.write("WAVEfmt ", 8);
    Put32(16);
    Put16(1);
    Put16(1);
    Put32(static_cast<uint32_t>(rate_));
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
    if (s_) pa_simple_free(s_);
    pa_sample_spec ss{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), 1};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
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

}  // namespace

bool MemorySink::Open(int rate) {
  sampleRate = rate;
  ++utterances;
  return true;
}
bool MemorySink::Write(const int16_t* s, size_t n) {
  samples.insert(samples.end(), s, s + n);
  if (onWrite) onWrite(n);
  return true;
}
void MemorySink::Close(bool) {}

std::unique_ptr<AudioSink> MakeNullSink() { return std::make_unique<NullSink>(); }
std::unique_ptr<AudioSink> MakeStampSink(const std::string& file) { return std::make_unique<StampSink>(file); }
std::unique_ptr<AudioSink> MakeWavSink(const std::string& folder) { return std::make_unique<WavSink>(folder); }
std::unique_ptr<AudioSink> MakePulseSink(const std::string& app) { return std::make_unique<PulseSink>(app); }

}  // namespace speech
