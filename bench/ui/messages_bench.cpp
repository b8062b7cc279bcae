// Status messages through intake, the handler and the speech queue, beside an XML load of the
// same texts.
#include "BenchWindow.h"
#include "platform/speech.h"
#include "platform/xml.h"

namespace {

// Takes every utterance and is done at once.
struct InstantVoice : speech::Voice {
  long spoken = 0;
  bool Speak(const std::string&) override { return ++spoken > 0; }
  bool Purge() override { return true; }
  bool IsDone() override { return true; }
  bool SetVolume(int) override { return true; }
  void SetEndCallback(std::function<void()>) override {}
  bool PlayWarningTone() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qapp(argc, argv);
  uibench::Model model;
  InstantVoice voice;
  model.speech->SetVoice(&voice);
  model.dlg->m_nConnectionState = 5;
  // Set and clear of a listed code, alternately.
  std::string stream;
  const int kMessages = 4000;
  for (int i = 0; i < kMessages; ++i)
    stream += std::string("<?xml version='1.0' ?>\n<machine-message type='status-message'>\n    <status-message chain='1' "
                          "link='510' extension='0' state='") +
              (i % 2 ? "SCSclear" : "SCSset") + "' text='A door is open' />\n</machine-message>\n";

  ui::CMessageSplitter splitter;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t off = 0; off < stream.size(); off += ui::CTalkySocket::kReceiveBuffer)
    splitter.Add(stream.substr(off, ui::CTalkySocket::kReceiveBuffer),
                 [&](const std::string& m) { model.dlg->ProcessReceivedData(m); });
  double handled = uibench::Ms(std::chrono::steady_clock::now() - t0);

  t0 = std::chrono::steady_clock::now();
  size_t start = 0;
  int loaded = 0;
  while (start < stream.size()) {
    size_t next = stream.find("<?xml", start + 1);
    if (next == std::string::npos) next = stream.size();
    xml::Document d = xml::Document::Create();
    loaded += d.loadXML(std::string_view(stream).substr(start, next - start));
    start = next;
  }
  double xmlOnly = uibench::Ms(std::chrono::steady_clock::now() - t0);
  std::printf("%d status messages (%zu bytes): %.0f messages/s through intake, handler and queue "
              "(%.1f ms; %ld utterances)\n",
              kMessages, stream.size(), kMessages / (handled / 1000), handled, voice.spoken);
  std::printf("XML load of the same texts alone: %.0f messages/s (%.1f ms, %d loaded)\n",
              kMessages / (xmlOnly / 1000), xmlOnly, loaded);
  return 0;
}
