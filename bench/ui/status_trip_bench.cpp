// A status-message written by bridge-peer to its queued speech: through the socket, intake, the
// handler and the status pane (offscreen), beside the same bytes' trip to a plain socket reader
// in the same run. Goal: median below 20 ms.
#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstring>
#include <fstream>
#include <string>

#include "BenchWindow.h"
#include "ui/StatusPane.h"

namespace {

constexpr int kMessages = 200;
constexpr const char* kEnd = "</machine-message>";

long long NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct PaneWindow : uibench::NullWindow {
  ui::CStatusPane* pane = nullptr;
  ui::IStatusPane& StatusPane() override { return *pane; }
};

// A bridge-peer that sends the messages 5 ms apart; its stamps file names each write's time.
struct Peer {
  QProcess process;
  std::string stamps;
  int port = 0;
  bool Start(const QString& dir, const std::string& name) {
    const std::string script = (dir + "/" + QString::fromStdString(name) + ".script").toStdString();
    stamps = (dir + "/" + QString::fromStdString(name) + ".stamps").toStdString();
    std::ofstream s(script);
    s << "sleep 300\n";
    for (int i = 0; i < kMessages; ++i)
      s << "send <?xml version='1.0' ?>\\n<machine-message type='status-message'><status-message chain='1' "
           "link='510' extension='0' state='"
        << (i % 2 ? "SCSclear" : "SCSset") << "' text='A door is open' />" << kEnd << "\\n\nsleep 5\n";
    s.close();
    process.start(BRIDGE_PEER, {"--port", "0", "--script", QString::fromStdString(script), "--stamps",
                                QString::fromStdString(stamps)});
    if (!process.waitForReadyRead(30000)) return false;
    port = std::atoi(process.readLine().mid(10).constData());
    return port > 0;
  }
  std::vector<long long> Stamps() {
    std::vector<long long> v;
    std::ifstream in(stamps);
    long long t;
    while (in >> t) v.push_back(t);
    return v;
  }
};

bool Run(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

void Report(const char* what, const std::vector<long long>& sent, const std::vector<long long>& got) {
  std::vector<double> ms;
  for (size_t i = 0; i < std::min(sent.size(), got.size()); ++i) ms.push_back(static_cast<double>(got[i] - sent[i]) / 1000);
  uibench::PrintLatency(what, ms, "messages");
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  QTemporaryDir dir;

  // The floor: the same bytes to a plain reader.
  Peer floorPeer;
  if (!floorPeer.Start(dir.path(), "floor")) return 1;
  QTcpSocket plain;
  std::vector<long long> plainAt;
  std::string buffer;
  QObject::connect(&plain, &QTcpSocket::readyRead, [&] {
    buffer += plain.readAll().toStdString();
    size_t p;
    while ((p = buffer.find(kEnd)) != std::string::npos) {
      plainAt.push_back(NowUs());
      buffer.erase(0, p + std::strlen(kEnd));
    }
  });
  plain.connectToHost("127.0.0.1", static_cast<quint16>(floorPeer.port));
  if (!Run([&] { return plainAt.size() >= static_cast<size_t>(kMessages); })) return 1;
  plain.close();
  floorPeer.process.waitForFinished(30000);

  // The UI: model, socket and the status pane.
  uibench::Model model;
  PaneWindow window;
  window.speech = model.speech.get();
  ui::CStatusPane pane(model.app);
  window.pane = &pane;
  ui::CTolviDlgModel dlg(model.app, window);
  model.app.m_pMainDlg = &dlg;
  uibench::CallbackVoice voice;
  std::vector<long long> spokenAt;
  voice.onSpeak = [&] { spokenAt.push_back(NowUs()); };
  model.speech->SetVoice(&voice);
  Peer uiPeer;
  if (!uiPeer.Start(dir.path(), "ui")) return 1;
  // The connection's own announcement is not one of the trips.
  dlg.ConnectToBridge("127.0.0.1", uiPeer.port, [&](bool) { spokenAt.clear(); });
  if (!Run([&] { return spokenAt.size() >= static_cast<size_t>(kMessages); })) {
    std::fprintf(stderr, "only %zu utterances\n", spokenAt.size());
    return 1;
  }
  dlg.DropSocket();
  uiPeer.process.waitForFinished(30000);

  Report("status-message to its queued speech (goal: median < 20 ms):", uiPeer.Stamps(), spokenAt);
  Report("the same bytes to a plain socket reader:", floorPeer.Stamps(), plainAt);
  model.app.m_pMainDlg = nullptr;
  return 0;
}
